// The firmware update of a running module: chooses the BIRD file, writes the device's serial
// number into a generic build, connects to the module directly or through a router module,
// checks the file against it, transfers the loader and then the firmware through the upgrade
// entity, and records the transfer in the device's settings.
#include <atomic>
#include <cstdio>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "BirdFile.h"
#include "Entity.h"
#include "KeyValueStore.h"
#include "Log.h"
#include "Module.h"
#include "RecoveryChip.h"
#include "UpdateServerRequest.h"
#include "Updater.h"
#include "UpdaterEntity.h"
#include "UpdaterInternal.h"
#include "UpdaterStore.h"
#include "aDefs.h"
#include "aTime.h"

namespace {

constexpr uint8_t kAnyModel = 0;
constexpr int kFirmwareAttempts = 5;
const char* const kVerifyLabel = "Verifying Update";

// What to print when the program is interrupted while the module runs its loader, or null;
// read by the program's signal handler.
std::atomic<const char*> sInterruptNotice{nullptr};
static_assert(std::atomic<const char*>::is_always_lock_free);
char sInterruptText[256];

// Holds the interrupt notice for the module while its loader runs, until the reboot is sent.
class LoaderNotice {
public:
    explicit LoaderNotice(uint32_t serialNumber) {
        std::snprintf(sInterruptText, sizeof sInterruptText,
                      "Update interrupted: module [%08X] is left in its loader\n"
                      "Run the same command again to complete the update\n",
                      serialNumber);
        sInterruptNotice = sInterruptText;
    }
    ~LoaderNotice() { sInterruptNotice = nullptr; }
    LoaderNotice(const LoaderNotice&) = delete;
    LoaderNotice& operator=(const LoaderNotice&) = delete;
};

// The build to update with when the caller named none: the server's newest when the store
// holds it, else the device's latest download, else its latest transfer; 0 when none.
uint32_t sChooseBuild(Updater& updater, uint32_t serialNumber, UpdaterStoreItem& device) {
    UpdaterDisplayInterface& display = updater.display;
    std::string newest, firmwareId;
    // A failed request leaves the text empty, which does not convert.
    UpdateServerRequest::QueryBuild(serialNumber, newest, firmwareId, updater.serverUrl.c_str());
    uint32_t build = 0;
    if (!_convert_build(newest, build)) {
        Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", newest.c_str());
        build = 0;
    }
    if (build != 0) {
        // A device without a store entry holds no builds.
        bool held = false;
        if (device.IsValid()) {
            try {
                device.ReadBirdFile(UpdaterStore::BuildFileName(build));
                held = true;
            } catch (const std::runtime_error&) {}
        }
        if (!held) {
            display.message(INFO,
                            "New firmware is available.  Updater will proceed if valid firmware is found locally.");
            build = 0;
        }
    }
    // The history keys name files ("1234.bird"); their leading number is the build.
    if (build == 0) {
        int32_t latest = device.settings.GetInt(UpdaterStore::KEY_LATEST_DOWNLOAD, 0);
        if (latest > 0) {
            display.message(INFO, "Updating with the Latest Download");
            build = uint32_t(latest);
        }
    }
    if (build == 0) {
        int32_t latest = device.settings.GetInt(UpdaterStore::KEY_LATEST_TRANSFER, 0);
        if (latest > 0) {
            display.message(INFO, "Updating with the Latest Transfer");
            build = uint32_t(latest);
        }
    }
    return build;
}

// Connects the device module to a module directly attached by USB, else by TCP/IP.
aErr sConnectDirect(Module& module, uint32_t serialNumber) {
    aErr err = module.connect(USB, serialNumber);
    if (err == aErrNotFound) err = module.connect(TCPIP, serialNumber);
    return err;
}

// Reaches the device through the router: finds its network address by a scan of the
// router's network unless given, connects a link module to the router and the device
// through it. False, after its ERROR line, when the update cannot go on; else err holds
// the result of the device's connection.
bool sConnectThroughRouter(Updater& updater, Module& device, uint32_t serialNumber, uint8_t moduleAddress,
                           uint32_t routerSerialNumber, aErr& err) {
    UpdaterDisplayInterface& display = updater.display;
    if (moduleAddress == 0) {
        std::vector<DeviceInfo> network = updater.Discover_MVNetwork_Devices(routerSerialNumber, 0);
        if (network.empty()) {
            display.message(ERROR, "Unable to find modules on Network");
            return false;
        }
        uint16_t address = 0;
        for (const DeviceInfo& entry : network)
            if (entry.spec.serialNumber == serialNumber) address = entry.networkAddress;
        if (address == 0) {
            display.message(ERROR,
                            "Module address required for indirect firmware update, could not find serial number "
                            "[0x%08X] on network",
                            serialNumber);
            return false;
        }
        device.setModuleAddress(uint8_t(address));
    }
    // The device keeps its own use of the router's link once the link module is dropped.
    Module link(0, kAnyModel);
    err = _disableEther(link, display);
    if (err != aErrNone) return true;
    err = sConnectDirect(link, routerSerialNumber);
    if (err != aErrNone) {
        display.message(ERROR, "Failed to connect to link module [%08X]", routerSerialNumber);
        return false;
    }
    err = device.connectThroughLinkModule(&link);
    if (err != aErrNone) display.message(ERROR, "Failed to connect to module [%08X]", serialNumber);
    return true;
}

// A module that went away (its loader started, or it rebooted) is looked for again over the
// transport it was connected by; through a router, over the router's link again.
FindAgain sReturnSearch(bool indirect) {
    FindAgain how;
    how.ways = {indirect ? FindAgain::STORED : FindAgain::DISCOVERED};
    return how;
}

// What the module answers after its reboot: whether its loader runs, and the build it reports.
struct RunningState {
    bool loader = false;
    uint32_t build = 0;
};

bool sAskWhatRuns(Module& device, RunningState& state) {
    uint32_t build = 0;
    if (device.getBuild(&build) != aErrNone) return false;
    UpdaterEntity entity;
    entity.init(&device, 0, false, false);
    bool loader = false;
    if (entity.AskLoaderRuns(&loader) != aErrNone) return false;
    state = {loader, build};
    return true;
}

// After the reboot: finds the module again and checks that it runs the file's firmware, its
// build when the file names one. False, after ERROR lines that say what state the module is
// in and what to do, when it does not.
bool sVerifyReboot(UpdaterDisplayInterface& display, Module& device, uint32_t serialNumber, bool indirect,
                   const BirdFile& file) {
    RunningState state;
    FindAgain wait = sReturnSearch(indirect);
    wait.tries = std::numeric_limits<int>::max();
    wait.withinMs = kRebootReturnMs;
    wait.display = &display;
    wait.spinner = kVerifyLabel;
    wait.found = [&] { return sAskWhatRuns(device, state); };
    if (!_find_module_again(device, serialNumber, wait)) {
        display.message(ERROR, "Firmware update failed: module [%08X] did not come back within %u s after its reboot",
                        serialNumber, unsigned(kRebootReturnMs / 1000));
        display.message(ERROR, "Check the module's power and connection, then run the same command again");
        return false;
    }
    if (state.loader) {
        display.message(ERROR,
                        "Firmware update failed: module [%08X] is still in its loader: it did not start the new "
                        "firmware",
                        serialNumber);
        display.message(ERROR,
                        "Run the same command again; if the module stays in its loader, update it with "
                        "firmware made for this module");
        return false;
    }
    const uint32_t build = file.GetBuild();
    Log::log(DEBUG_Updater, "The device runs its firmware, build %u.\n", state.build);
    if (build != 0 && state.build != build) {
        display.message(ERROR, "Firmware update failed: module [%08X] runs build %u, not the file's build %u",
                        serialNumber, state.build, build);
        display.message(ERROR, "Run the same command again");
        return false;
    }
    return true;
}

// Checks the file against the connected device: a build made for one device must name its
// serial number, the device must answer with that serial number, and its model must be the
// file's.
bool _validate_birdfile(UpdaterDisplayInterface& display, BirdFile& file, Module& module, uint32_t serialNumber) {
    if (file.blockCount == 0) return false;
    if (!file.hasSerialOffsets && !file.ValidateSerialNumber(serialNumber)) return false;
    Log::log(DEBUG_Updater, "UpdateFirmware() Connecting to device\n");
    SystemClass system;
    system.init(&module, 0);
    uint32_t deviceSerial = 0;
    aErr err = system.getSerialNumber(&deviceSerial);
    if (deviceSerial != serialNumber) {
        Log::log(DEBUG_Updater, "Bird serial number and connected device don't match (%d).\n", int(err));
        return false;
    }
    uint8_t model = 0;
    err = system.getModel(&model);
    const char* name = aDefs_GetModelName(model);
    if (!file.ValidateModel(name)) {
        display.message(ERROR, "Connected device model and Bird file model do not match [%s] (%d)", name, int(err));
        return false;
    }
    return true;
}

}  // namespace

aErr _transfer_loader(UpdaterDisplayInterface& display, Module& module, BirdFile& file) {
    UpdaterEntity entity;
    entity.init(&module, 0, true, false);
    aErr err = entity.LoaderInit();
    if (err != aErrNone) {
        Log::log(DEBUG_Updater, "Error starting loader [%d, %s].\n", int(err), aError_GetErrorText(err));
        return err;
    }
    display.message(INFO, "Transferring loader to device");
    const std::vector<BirdBlock> blocks = file.FindBlocks(BirdFile::BLOCK_LOADER);
    const int count = int(blocks.size());
    display.display_progress(true);
    int k = 1;
    uint32_t total = 0;
    bool running = false;
    for (const BirdBlock& block : blocks) {
        display.message(INFO, "Transferring loader block %d of %d, %d bytes", k, count, int(block.length));
        uint16_t blockSize = 0;
        err = entity.TransferPrepare(block.data, block.length, block.flags, &blockSize);
        if (err != aErrNone && err != aErrTimeout) {
            // A module that refuses the first loader block may run its loader already: an
            // update cut off in its firmware phase leaves it so, and the firmware phase can
            // take up from there.
            if (err == aErrInvalidOption && total == 0 && entity.LoaderRunning() == aErrNone) {
                running = true;
                err = aErrNone;
            } else {
                Log::log(DEBUG_Updater, "Error Preparing transfer [%d, %s].\n", int(err), aError_GetErrorText(err));
            }
            break;
        }
        err = entity.LoaderTransfer(block.data, block.length);
        if (err != aErrNone) {
            // A loader with a hole in it is never started: the phase ends here.
            Log::log(DEBUG_Updater, "Error loader transfer [%d, %s].\n", int(err), aError_GetErrorText(err));
            break;
        }
        total += block.length;
        ++k;
    }
    display.message(INFO, "Transferred %d blocks, %d total bytes", k - 1, int(total));
    display.display_progress(false);
    if (running) {
        display.message(INFO, "Loader already running on device");
        return aErrNone;
    }
    if (err != aErrNone) return err;

    display.message(INFO, "Starting Load on Device");
    err = entity.LoaderStart();
    if (err == aErrTimeout) {
        Log::log(DEBUG_Updater, "Timeout on LoaderStart. Usually indicates this is an iMX Load ignore err.\n");
        err = aErrNone;
    } else if (err != aErrNone) {
        display.message(ERROR, "Error starting loader [%d, %s]", int(err), aError_GetErrorText(err));
    }
    return err;
}

namespace {

// The firmware phase; `rebooted` tells whether the reboot was asked for.
aErr sTransferFirmware(UpdaterDisplayInterface& display, Module& module, BirdFile& file, bool indirect, bool useUEIData,
                       bool& rebooted) {
    rebooted = false;
    UpdaterEntity entity;
    entity.init(&module, 0, true, indirect);
    // Neither check stops the phase: without them the blocks go in data packets.
    if (useUEIData && entity.CheckUEIDataSupport() == aErrNone) entity.CheckPooledPacketsSupport();
    Log::log(DEBUG_Updater, "Transferring firmware to device %s\n", file.filePath.c_str());
    const std::vector<BirdBlock> blocks = file.FindBlocks(BirdFile::BLOCK_FIRMWARE);
    const unsigned count = unsigned(blocks.size());
    linkSpec spec{};
    module.getLinkSpecifier(&spec);
    FindAgain relink = sReturnSearch(indirect);
    relink.tries = kRelinkTries;
    unsigned k = 1;
    uint32_t total = 0;
    aErr err = aErrNone;
    for (const BirdBlock& block : blocks) {
        for (int attempt = 0; attempt < kFirmwareAttempts; ++attempt) {
            display.message(INFO, "Transferring firmware block %u of %u, %d bytes", k, count, int(block.length));
            if (attempt > 0) display.message(INFO, "  Retry %d", attempt);
            // A link that dropped in the last attempt is found again first.
            if (attempt > 0 && !module.isConnected()) _find_module_again(module, spec.serialNumber, relink);
            uint16_t blockSize = 0;
            err = entity.TransferPrepare(block.data, block.length, block.flags, &blockSize);
            if (err != aErrNone) {
                Log::log(DEBUG_Updater, "Error firmware transfer init: [%d, %s].\n", int(err),
                         aError_GetErrorText(err));
                // Only the module's refusal of the block ends the attempts; a prepare that went
                // unanswered (the link dropped) is tried again as a failed transfer is.
                if (err == aErrInvalidOption) break;
                continue;
            }
            err = entity.FirmwareTransfer(block.data, block.length, blockSize, display);
            if (err == aErrNone) break;
            Log::log(DEBUG_Updater, "Error firmware transfer [%d, %s].\n", int(err), aError_GetErrorText(err));
        }
        if (err != aErrNone) {
            Log::log(DEBUG_Updater, "Error firmware transfer block failed.\n");
            break;
        }
        total += block.length;
        ++k;
    }
    display.message(INFO, "Transferred %d blocks, %d total bytes", int(k - 1), int(total));
    if (err != aErrNone) return err;
    // From here on the module leaves its loader.
    sInterruptNotice = nullptr;
    rebooted = true;
    return entity.LoaderReboot(display);
}

}  // namespace

aErr _transfer_firmware(UpdaterDisplayInterface& display, Module& module, BirdFile& file, bool indirect,
                        bool useUEIData) {
    bool rebooted = false;
    return sTransferFirmware(display, module, file, indirect, useUEIData, rebooted);
}

const char* Updater::InterruptNotice() { return sInterruptNotice.load(); }

BirdFile Updater::load_bird(const char* verb, const std::string& birdFile, uint32_t serialNumber, uint32_t buildNumber,
                            bool downloadIfMissing) {
    std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, storeDirectory, "load_bird");
    if (!store) return BirdFile();
    BirdFile file;
    if (!birdFile.empty()) {
        display.message(INFO, "%s from Birdfile: %s", verb, birdFile.c_str());
        file = BirdFile(birdFile);
    } else {
        UpdaterStoreItem device = store->AddDevice(serialNumber);
        display.message(INFO, "%s firmware with build: %u", verb, buildNumber);
        const std::string name = UpdaterStore::BuildFileName(buildNumber);
        try {
            file = device.ReadBirdFile(name);
        } catch (const std::runtime_error&) {
            if (!downloadIfMissing) throw std::runtime_error("Error reading birdfile");
            display.message(INFO, "Downloading firmware build %u", buildNumber);
            // Only a recovery downloads here, for the chip it identified.
            Download_Firmware(serialNumber, std::to_string(buildNumber), false, false, _recovery_use(chipType));
            file = device.ReadBirdFile(name);
        }
    }
    return file;
}

bool Updater::Update_Firmware(uint32_t serialNumber, uint32_t buildNumber, const std::string& birdFile,
                              uint8_t moduleAddress, uint32_t routerSerialNumber, bool override) {
    if (serialNumber == 0) {
        display.message(ERROR, "Update command must specify the specific device");
        return false;
    }
    std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, storeDirectory, "Update_Firmware");
    if (!store) return false;
    UpdaterStoreItem device;
    store->FindDevice(serialNumber, &device);
    const uint64_t start = aTime_GetMSTicks();

    uint32_t build = buildNumber;
    if (birdFile.empty() && build == 0) {
        build = sChooseBuild(*this, serialNumber, device);
        if (build == 0) {
            display.message(ERROR, "Could not find valid build for this device.");
            return false;
        }
    }

    BirdFile file;
    try {
        file = load_bird("Updating", birdFile, serialNumber, build, false);
    } catch (const std::runtime_error&) {
        display.message(ERROR, "Failed to load bird file");
        return false;
    }
    // Everything the file alone tells is checked before anything reaches the module.
    const std::string refusal = _bird_refusal(file, BirdUse::Update);
    if (!refusal.empty()) {
        display.message(ERROR, "Failed to load bird file");
        display.message(ERROR, "%s", refusal.c_str());
        return false;
    }
    if (file.hasSerialOffsets) {
        Log::log(DEBUG_Updater, "Setting serial number into firmware... ");
        if (!file.ReplaceSerialNumber(serialNumber)) {
            Log::log(DEBUG_Updater, "Error: Unable to modify serial number in bird.\n");
            display.message(ERROR, "Could not write the serial number into the firmware");
            return false;
        }
        Log::log(DEBUG_Updater, " Serial Number inserted into firmware.\n");
    }

    Module module(moduleAddress, kAnyModel);
    aErr err = _disableEther(module, display);
    if (err == aErrNone) {
        if (routerSerialNumber == 0) {
            err = sConnectDirect(module, serialNumber);
            if (err != aErrNone) display.message(ERROR, "Failed to connect to module [%08X]", serialNumber);
        } else if (!sConnectThroughRouter(*this, module, serialNumber, moduleAddress, routerSerialNumber, err)) {
            return false;
        }
    }
    if (err == aErrNone && !override && !_validate_birdfile(display, file, module, serialNumber)) {
        display.message(ERROR, "Birdfile failed validation");
        return false;
    }
    // Errors of the transfer phases are mostly only logged; the console says that they ended it.
    const bool transferring = err == aErrNone;
    const bool indirect = routerSerialNumber != 0;
    if (err == aErrNone) err = _transfer_loader(display, module, file);
    // From here until the reboot is sent the module runs its loader, which an interrupt leaves
    // it in; the same command run again takes it from there.
    std::unique_ptr<LoaderNotice> notice;
    if (err == aErrNone) notice = std::make_unique<LoaderNotice>(serialNumber);
    if (err == aErrNone && !module.isConnected()) _find_module_again(module, serialNumber, sReturnSearch(indirect));
    bool rebooted = false;
    if (err == aErrNone) err = sTransferFirmware(display, module, file, indirect, ueiBytesLoad, rebooted);
    notice.reset();
    // Once the reboot was asked for, what the module runs then decides, whatever the wait for
    // it to go away saw.
    bool verified = false;
    if (rebooted) {
        if (err != aErrNone)
            Log::log(DEBUG_Updater, "The reboot ended with [%d, %s].\n", int(err), aError_GetErrorText(err));
        verified = sVerifyReboot(display, module, serialNumber, indirect, file);
    }

    if (verified) {
        // A device that was never in the store (a file named by path) gets its entry now,
        // so that its history records the transfer.
        try {
            if (!device.IsValid()) device = store->AddDevice(serialNumber);
            device.settings.Add(UpdaterStore::KEY_LATEST_TRANSFER,
                                birdFile.empty() ? UpdaterStore::BuildFileName(build) : birdFile);
            device.settings.Add(UpdaterStore::KEY_LAST_TRANSFER_DATE, KeyValueStore::CurrentTime());
            device.settings.Save(nullptr);
        } catch (const std::runtime_error& e) {
            Log::log(DEBUG_Updater, "Could not record the transfer in the store: %s\n", e.what());
        }
        Log::log(DEBUG_Updater, "Updating device firmware: \n");
        display.message(INFO, "Update time: %.4f sec", double(aTime_GetMSTicks() - start) / 1000.0);
    } else if (!rebooted) {
        Log::log(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", int(err));
        if (transferring) display.message(ERROR, "Firmware update failed [%d, %s]", int(err), aError_GetErrorText(err));
    }
    return verified;
}
