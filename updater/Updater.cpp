#include "Updater.h"

#include <cstdio>

#include "aDefs.h"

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

void _display_device_list(UpdaterDisplayInterface& display, const std::vector<DeviceInfo>& list, uint32_t type) {
    const char* title = type == USB ? "USB" : type == TCPIP ? "TCPIP" : "Unknown";
    display.message(INFO, "Discovered Devices: (%s)", title);
    if (list.empty()) {
        display.message(INFO, "    No devices found.");
        return;
    }
    if (type == USB) {
        display.message(INFO, "    Device    Module   Router  Model          Firmware Version (Build)    Device Name");
    } else {
        display.message(INFO, "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]"
                              "       Device Name");
    }
    // The header follows the requested type; each row follows its own entry's transport.
    for (const DeviceInfo& info : list) {
        const linkSpec& spec = info.spec;
        const char* model = aDefs_GetModelName(spec.model);
        if (spec.type == TCPIP) {
            const auto* ip = reinterpret_cast<const uint8_t*>(&spec.ipAddress);
            char address[20];
            std::snprintf(address, sizeof address, "[%d.%d.%d.%d]", ip[0], ip[1], ip[2], ip[3]);
            display.message(INFO, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)        %-17s  %s",
                            spec.serialNumber, spec.module, spec.router, model, info.major, info.minor,
                            static_cast<int>(info.patch), info.build, address, info.deviceName.c_str());
        } else if (info.error != aErrNone) {
            display.message(INFO,
                            "    %08X  [Error (%d): Device in use. Close all other Telvarin associated applications.]",
                            spec.serialNumber, static_cast<int>(info.error));
        } else {
            display.message(INFO, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)         %s",
                            spec.serialNumber, spec.module, spec.router, model, info.major, info.minor,
                            static_cast<int>(info.patch), info.build, info.deviceName.c_str());
        }
    }
}

void _display_builds(UpdaterDisplayInterface& display, const BuildMap&, uint32_t) {
    sUnavailable(display, "_display_builds");
}
