// The workflow object through which main runs every operation: discovery, update,
// download and build queries, recovery and chip identification.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "BirdFile.h"
#include "UpdateServerRequest.h"
#include "UpdaterDisplayInterface.h"
#include "aError.h"
#include "aLinkSpec.h"

// Stands in for a missing serial number (i.MX recovery, a freshly started recovery loader).
constexpr uint32_t PLACEHOLDER_SERIAL_NUMBER = 0xB007C0DE;

enum ChipType : uint8_t {
    CHIP_NONE = 0,
    CHIP_IMX = 1,
    CHIP_LPC = 2,
};

// A chip's unique identifier, all zero until read.
struct Fingerprint {
    uint32_t words[4] = {0, 0, 0, 0};
};

// What discovery learns about one module.
struct DeviceInfo {
    linkSpec spec{};              // how to reach the module
    uint16_t networkAddress = 0;  // I2C address behind a router, 0 when attached directly
    uint32_t build = 0;
    uint8_t major = 0;
    uint8_t minor = 0;
    uint32_t patch = 0;
    std::string modelName;
    std::string deviceName;
    aErr error = aErrNone;
};

class Updater {
public:
    Updater(const std::string& serverUrl, const std::string& storeDirectory, UpdaterDisplayInterface& display);
    ~Updater();

    void Set_UEIBytes_Load(bool on) { ueiBytesLoad = on; }

    // type: 0 lists USB and then TCP/IP modules; any other link type is enumerated alone.
    std::vector<DeviceInfo> Discover_Devices(uint32_t type);
    std::vector<DeviceInfo> Discover_MVNetwork_Devices(uint32_t routerSerialNumber, uint32_t type);

    // True when the firmware was transferred, the module rebooted and was found again running
    // it (the file's build, when the file names one). buildNumber 0 lets the update choose; an
    // empty birdFile takes the build from the store.
    bool Update_Firmware(uint32_t serialNumber, uint32_t buildNumber, const std::string& birdFile,
                         uint8_t moduleAddress, uint32_t routerSerialNumber, bool override);
    // The named file, else the build from the device's store entry (downloaded first when
    // missing and downloadIfMissing). verb ("Updating", "Recovering") starts its messages.
    // Throws std::runtime_error when no file loads; an unloaded file (no blocks) when the
    // store cannot be opened. Whether the file may be used is _bird_refusal's to say.
    BirdFile load_bird(const char* verb, const std::string& birdFile, uint32_t serialNumber, uint32_t buildNumber,
                       bool downloadIfMissing);

    // The build number that was fetched and stored, 0 on failure. An empty buildText asks
    // for the server's newest build. Only a file that _bird_refusal takes for the use it is
    // fetched for is stored.
    uint32_t Download_Firmware(uint32_t serialNumber, const std::string& buildText, bool override, bool noCal,
                               BirdUse use = BirdUse::Update);
    BuildMap Get_BuildList(uint32_t serialNumber);
    BuildMap Get_BuildListLocal(uint32_t serialNumber);
    // The device's feature token, empty on failure.
    std::string Get_JWT(uint32_t serialNumber);

    bool Recover_Firmware(const std::string& serialPort, uint32_t buildNumber, uint32_t baudRate, uint32_t serialNumber,
                          const std::string& birdFile, bool override);
    // Fills fingerprint and sets chipType.
    bool Get_Fingerprint(Fingerprint& fingerprint, const std::string& serialPort, uint32_t serialNumber,
                         const std::string& birdFile, uint32_t baudRate, bool resetAfter);

    // While an update leaves the module in its loader if the program ends: the lines that say so
    // and what to do, ready for a signal handler to write; null otherwise. Safe in a handler.
    static const char* InterruptNotice();

    std::string serverUrl;
    std::string storeDirectory;
    UpdaterDisplayInterface& display;
    uint8_t chipType = CHIP_NONE;
    bool ueiBytesLoad = false;
};

// Prints a discovered device list as a table.
void _display_device_list(UpdaterDisplayInterface& display, const std::vector<DeviceInfo>& list, uint32_t type);
// Prints a build list, newest version first.
void _display_builds(UpdaterDisplayInterface& display, const BuildMap& builds, uint32_t serialNumber);
