// The workflow object through which main runs every operation: discovery, update,
// download and build queries, recovery and chip identification.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BirdFile.h"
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

// Build-number text to version text.
using BuildMap = std::map<std::string, std::string>;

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

    bool Recover_Firmware(const std::string& serialPort, uint32_t buildNumber, uint32_t baudRate,
                          uint32_t serialNumber, const std::string& birdFile, bool override);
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

class Module;
class UpdaterStore;

// Switches link sharing off on a module before it connects, so that every connection of the
// workflow is a plain, exclusive link. Prints an ERROR line and returns the error on failure.
aErr _disableEther(Module& module, UpdaterDisplayInterface& display);
// Opens the local store; none, after an ERROR line naming the caller, when it cannot.
std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display, const std::string& storeDirectory,
                                                  const char* callerName);

// A build number as decimal text: its leading digits, of which the low 32 bits count. False
// when the text does not begin with a number or the number exceeds 64 bits.
bool _convert_build(const std::string& text, uint32_t& build);

// The two transfer phases of an update, each with an upgrade entity of its own: the loader
// blocks, then the start of the loader; the firmware blocks, each tried up to five times, then
// the reboot.
aErr _transfer_loader(UpdaterDisplayInterface& display, Module& module, BirdFile& file);
aErr _transfer_firmware(UpdaterDisplayInterface& display, Module& module, BirdFile& file, bool indirect,
                        bool useUEIData);

// Sends the loader blocks of a BIRD file to an i.MX ROM boot loader through the Serial
// Download Protocol and starts the loader: over USB HID when serialPort is "USB", else over
// that serial port. aErrNotReady when the boot loader cannot be opened, aErrConnection when a
// block is not taken, aErrParam (nothing sent, an ERROR line naming the block and the reason)
// for a file that _bird_refusal refuses as a recovery loader.
aErr _transfer_recovery_loader(UpdaterDisplayInterface& display, const BirdFile& file, const std::string& serialPort);

// Why the file may not be put on a device for that use, naming the block and the reason; empty
// when it may. For an LPC recovery also whether the chip's ROM can write every firmware block
// where it belongs in its flash, each copy whole and no flash written twice.
std::string _bird_refusal(const BirdFile& file, BirdUse use);

// Prints a discovered device list as a table.
void _display_device_list(UpdaterDisplayInterface& display, const std::vector<DeviceInfo>& list, uint32_t type);
// Prints a build list, newest version first.
void _display_builds(UpdaterDisplayInterface& display, const BuildMap& builds, uint32_t serialNumber);
