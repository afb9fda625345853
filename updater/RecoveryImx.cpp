// An i.MX chip, brought back through its ROM's Serial Download Protocol boot loader (over USB
// HID or a serial port): the ROM is given a recovery loader, which then behaves as a module on
// USB: the chip's identifier is read through its system entity and the firmware goes over the
// ordinary upgrade sequence.
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "BirdFile.h"
#include "Entity.h"
#include "HID_SDPLoader.h"
#include "Log.h"
#include "Module.h"
#include "RecoveryChip.h"
#include "SDPLoader.h"
#include "Serial_SDPLoader.h"
#include "Updater.h"
#include "UpdaterInternal.h"
#include "UpdaterStore.h"
#include "aTime.h"

namespace {

constexpr uint16_t kSdpVendorId = 0x1FC9;
constexpr uint16_t kSdpProductId = 0x0130;
constexpr uint32_t kDefaultLoaderEntry = 0x20000400;
constexpr uint8_t kOptionUniqueId = 39;

// The USB search for a recovery loader: a freshly started one is there under the placeholder
// serial number.
bool sConnectLoader(Module& module, uint32_t serialNumber) {
    FindAgain how;
    if (serialNumber != PLACEHOLDER_SERIAL_NUMBER) how.ways = {FindAgain::DISCOVERED, FindAgain::PLACEHOLDER};
    return _find_module_again(module, serialNumber, how);
}

// The recovery loader's BIRD file: the named one, the device's latest download, or the
// default recovery image fetched from the server. Throws std::runtime_error when none loads.
BirdFile sRecoveryLoaderFile(UpdaterDisplayInterface& display, Updater& updater, UpdaterStore& store,
                             uint32_t serialNumber, const std::string& birdFile) {
    if (!birdFile.empty()) return BirdFile(birdFile);
    UpdaterStoreItem device;
    std::string name;
    if (store.FindDevice(serialNumber, &device) && device.IsValid())
        name = device.settings.GetString(UpdaterStore::KEY_LATEST_DOWNLOAD);
    // An entry without a download (one left by a download that failed) is fetched again
    // too: otherwise the missing file would block every later identification.
    if (name.empty()) {
        display.mute_messages(true);
        Log::log(DEBUG_APP, "Existing loader device not found. Downloading.\n");
        const uint32_t build = updater.Download_Firmware(serialNumber, "", false, false, BirdUse::RecoveryLoader);
        display.mute_messages(false);
        if (build == 0) {
            display.message(ERROR, "Could not download the recovery image for %08X", serialNumber);
            throw std::runtime_error("no recovery image");
        }
        name = UpdaterStore::BuildFileName(build);
        store.FindDevice(serialNumber, &device);
    }
    return device.ReadBirdFile(name);
}

bool _get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater, const std::string& serialPort,
                          uint32_t serialNumber, const std::string& birdFile, Fingerprint& fingerprint,
                          bool resetAfter) {
    std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, updater.storeDirectory, "_get_fingerprint_imx");
    if (!store) return false;
    if (serialNumber == 0) serialNumber = PLACEHOLDER_SERIAL_NUMBER;
    if (!birdFile.empty() && serialNumber == PLACEHOLDER_SERIAL_NUMBER) {
        display.message(ERROR, "Add serial number or remove the bird filename to use a default recovery image.");
        return false;
    }
    BirdFile file;
    try {
        file = sRecoveryLoaderFile(display, updater, *store, serialNumber, birdFile);
    } catch (const std::runtime_error& e) {
        Log::log(DEBUG_APP, "%s\n", e.what());
        return false;
    }
    store.reset();

    if (_transfer_recovery_loader(display, file, serialPort) != aErrNone) {
        Log::log(DEBUG_APP, "Error loading liveloader.\n");
        return false;
    }

    Module module(0, uint8_t(0));
    if (_disableEther(module, display) != aErrNone) return false;
    if (!sConnectLoader(module, serialNumber)) {
        Log::log(DEBUG_APP, "Could not connect to device.\n");
        return false;
    }
    SystemClass system;
    system.init(&module, 0);
    // The loader gives the words last first: subindex s carries word 3 - s.
    Fingerprint read;
    for (uint8_t subindex = 0; subindex < 4; ++subindex) {
        if (system.getUEI32(kOptionUniqueId, subindex, &read.words[3 - subindex]) != aErrNone) {
            Log::log(DEBUG_APP, "Error getting Identifier %d.\n", subindex);
            return false;
        }
    }
    fingerprint = read;
    if (resetAfter) system.reset();
    return true;
}

bool _recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile& file, uint32_t serialNumber, bool useUEIData) {
    Module module(0, uint8_t(0));
    aErr err = _disableEther(module, display);
    if (err == aErrNone) {
        if (!sConnectLoader(module, serialNumber)) {
            display.message(ERROR, "Could not connect to device");
            return false;
        }
        err = _transfer_firmware(display, module, file, false, useUEIData);
    }
    if (err != aErrNone) {
        display.message(ERROR, "Failed to transfer firmware");
        return false;
    }
    return true;
}

class ImxSdpChip final : public RecoveryChip {
public:
    // The ROM's boot loader cannot be asked without being given the recovery loader: it is
    // taken to be on any port that the chips looked for before it left, and so comes last.
    ChipProbe Probe(const std::string&, uint32_t, aErr& portError) override {
        portError = aErrNone;
        return ChipProbe::Answers;
    }

    bool ReadFingerprint(Updater& updater, const std::string& serialPort, uint32_t serialNumber,
                         const std::string& birdFile, bool resetAfter, Fingerprint& fingerprint) override {
        return _get_fingerprint_imx(updater.display, updater, serialPort, serialNumber, birdFile, fingerprint,
                                    resetAfter);
    }

    // The recovery loader that identification started takes the firmware.
    bool Recover(Updater& updater, BirdFile& file, const std::string&, uint32_t, uint32_t serialNumber,
                 const Fingerprint&) override {
        return _recover_firmware_imx(updater.display, file, serialNumber, updater.ueiBytesLoad);
    }
};

}  // namespace

std::unique_ptr<RecoveryChip> MakeImxSdpChip() { return std::make_unique<ImxSdpChip>(); }

aErr _transfer_recovery_loader(UpdaterDisplayInterface& display, const BirdFile& file, const std::string& serialPort) {
    Log::log(DEBUG_Updater, "Transfer Loader via Serial Interface (iMX):\n");
    // Checked before anything reaches the chip: the ROM would jump into whatever a loader
    // missing or sent in part left in its memory.
    const std::string refusal = _bird_refusal(file, BirdUse::RecoveryLoader);
    if (!refusal.empty()) {
        display.message(ERROR, "Recovery loader %s: %s", file.filePath.c_str(), refusal.c_str());
        return aErrParam;
    }
    const std::vector<BirdBlock> blocks = file.FindBlocks(BirdFile::BLOCK_LOADER);
    SDPLoader sdp;
    if (serialPort == kRecoveryUsbPort) {
        sdp.setLoader(std::make_unique<HID_SDPLoader>(kSdpVendorId, kSdpProductId));
    } else {
        sdp.setLoader(std::make_unique<Serial_SDPLoader>(serialPort.c_str()));
    }
    if (sdp.init() != 0) return aErrNotReady;

    uint8_t counter = 0;
    for (const BirdBlock& block : blocks) {
        const uint32_t address = GetInt(block.data);
        Log::log(DEBUG_Updater, "Writting Block: %d, size %zu, address: %u\b", counter, size_t(block.ImageLength()),
                 address);
        if (sdp.writeLoader(block.Image(), block.ImageLength(), address) != SDPLoader::LOADER_OK) return aErrConnection;
        ++counter;
    }
    uint32_t entry = kDefaultLoaderEntry;
    const std::vector<BirdBlock> entries = file.FindBlocks(BirdFile::BLOCK_ENTRY_ADDRESS);
    if (!entries.empty() && entries.front().length >= 4) entry = GetInt(entries.front().data);
    sdp.startLoader(entry);
    return aErrNone;
}
