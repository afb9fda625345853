#include "Updater.h"

namespace {

// Operations whose machinery this build does not carry say so and fail.
void sUnavailable(UpdaterDisplayInterface& display, const char* operation) {
    display.message(ERROR, "ERROR: %s is not available in this build", operation);
}

}  // namespace

Updater::Updater(const std::string& serverUrl, const std::string& storeDirectory, UpdaterDisplayInterface& display)
    : serverUrl(serverUrl), storeDirectory(storeDirectory), display(display) {}

Updater::~Updater() = default;

std::vector<DeviceInfo> Updater::Discover_Devices(uint32_t) {
    sUnavailable(display, "Discover_Devices");
    return {};
}

std::vector<DeviceInfo> Updater::Discover_MVNetwork_Devices(uint32_t, uint32_t) {
    sUnavailable(display, "Discover_MVNetwork_Devices");
    return {};
}

bool Updater::Update_Firmware(uint32_t, uint32_t, const std::string&, uint8_t, uint32_t, bool) {
    sUnavailable(display, "Update_Firmware");
    return false;
}

uint32_t Updater::Download_Firmware(uint32_t, const std::string&, bool, bool) {
    sUnavailable(display, "Download_Firmware");
    return 0;
}

BuildMap Updater::Get_BuildList(uint32_t) {
    sUnavailable(display, "Get_BuildList");
    return {};
}

BuildMap Updater::Get_BuildListLocal(uint32_t) {
    sUnavailable(display, "Get_BuildListLocal");
    return {};
}

std::string Updater::Get_JWT(uint32_t) {
    sUnavailable(display, "Get_JWT");
    return {};
}

bool Updater::Recover_Firmware(const std::string&, uint32_t, uint32_t, uint32_t, const std::string&, bool) {
    sUnavailable(display, "Recover_Firmware");
    return false;
}

bool Updater::Get_Fingerprint(Fingerprint&, const std::string&, uint32_t, const std::string&, uint32_t, bool) {
    sUnavailable(display, "Get_Fingerprint");
    return false;
}

void _display_device_list(UpdaterDisplayInterface& display, const std::vector<DeviceInfo>&, uint32_t) {
    sUnavailable(display, "_display_device_list");
}

void _display_builds(UpdaterDisplayInterface& display, const BuildMap&, uint32_t) {
    sUnavailable(display, "_display_builds");
}
