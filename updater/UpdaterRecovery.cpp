// Recovery through a chip's ROM boot loader: identifying the chip (its four-word fingerprint)
// and writing its firmware back. An NXP LPC chip is identified and programmed entirely
// through its serial ISP boot loader; an i.MX chip is given a recovery loader through the
// Serial Download Protocol, which then behaves as a module on USB: the chip's identifier is
// read through its system entity and the firmware goes over the ordinary upgrade sequence.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "BirdFile.h"
#include "Entity.h"
#include "HID_SDPLoader.h"
#include "Log.h"
#include "Module.h"
#include "NXPSerialClass.h"
#include "SDPLoader.h"
#include "Serial_SDPLoader.h"
#include "UpdateServerRequest.h"
#include "Updater.h"
#include "UpdaterInternal.h"
#include "UpdaterStore.h"
#include "aTime.h"

namespace {

// The port name that chooses the i.MX ROM's USB HID device instead of a serial port.
const char* const kUsbPort = "USB";
constexpr uint16_t kSdpVendorId = 0x1FC9;
constexpr uint16_t kSdpProductId = 0x0130;
constexpr uint32_t kDefaultLoaderEntry = 0x20000400;
// Identification always talks to an LPC boot loader at this rate.
constexpr uint32_t kIdentificationBaud = 115200;
constexpr uint8_t kOptionUniqueId = 39;
constexpr int kLpcLastSector = 29;
constexpr uint32_t kLpcChunk = 4096;
// Every copy into flash starts on a boundary of this many bytes.
constexpr uint32_t kLpcCopyBoundary = 256;
// A firmware image of this many bytes ends the list of blocks written into flash.
constexpr uint32_t kLpcEndMarkerLength = 4;
// Flash that a copy covers beyond the image is given the erased value.
constexpr uint8_t kErasedByte = 0xFF;

// The USB search for a recovery loader: a freshly started one is there under the placeholder
// serial number.
bool sConnectLoader(Module& module, uint32_t serialNumber) {
    FindAgain how;
    if (serialNumber != PLACEHOLDER_SERIAL_NUMBER) how.ways = {FindAgain::DISCOVERED, FindAgain::PLACEHOLDER};
    return _find_module_again(module, serialNumber, how);
}

// Opens the LPC boot loader's port at the rate; *openError receives the port's error.
bool _get_fingerprint_lpc(const std::string& serialPort, uint32_t baudRate, Fingerprint& fingerprint,
                          aErr* openError) {
    NXPSerialClass isp;
    aErr err = isp.Connect(serialPort.c_str(), baudRate);
    *openError = err;
    if (err != aErrNone) {
        Log::log(DEBUG_APP, "ERROR %d ==> Could not open serial port\n", static_cast<int>(err));
        return false;
    }
    Log::log(DEBUG_APP, "\n\tSync to Device:\n");
    err = isp.Sync();
    if (err != aErrNone) {
        Log::log(DEBUG_APP, "ERROR %d ==> Could not communicate with device over serial port\n", static_cast<int>(err));
        return false;
    }
    Log::log(DEBUG_APP, "\n\tGet Info from Device:\n");
    if (isp.GetDeviceID() != aErrNone) {
        Log::log(DEBUG_APP, "\tERROR ==> Got no response from chip\n");
        return false;
    }
    std::copy(std::begin(isp.deviceId), std::end(isp.deviceId), std::begin(fingerprint.words));
    return true;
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

// "block 2 (firmware): flash 0x00001300-0x000013FF ..." for the flash from start up to end.
std::string sFlashText(size_t index, uint32_t start, uint64_t end, const char* what) {
    char range[48];
    const uint64_t last = std::min<uint64_t>(end, uint64_t(1) << 32) - 1;
    std::snprintf(range, sizeof range, ": flash 0x%08X-0x%08X ", start, uint32_t(last));
    return BirdFile::BlockName(index, BirdFile::BLOCK_FIRMWARE) + range + what;
}

// Why an LPC chip's ROM cannot write the file's firmware where it belongs. Each block goes
// into flash in copies of up to 4096 image bytes, each copy a whole copy length from a
// 256-byte boundary, so that a block writes more flash than its image holds: all of it must
// lie inside the chip's flash, and no flash may be written for two blocks.
std::string sLpcFlashRefusal(const BirdFile& file) {
    NXPSerialClass isp;  // for its copy lengths: it opens nothing
    struct Written {
        size_t index;
        uint32_t start;
        uint64_t end;
    };
    std::vector<Written> written;
    for (size_t i = 0; i < file.blocks.size(); ++i) {
        const BirdBlock& block = file.blocks[i];
        if (block.type != BirdFile::BLOCK_FIRMWARE) continue;
        const uint32_t length = block.ImageLength();
        if (length == kLpcEndMarkerLength) break;
        if (block.address % kLpcCopyBoundary != 0) {
            char text[80];
            std::snprintf(text, sizeof text, ": address 0x%08X is not on a %u-byte boundary", block.address,
                          kLpcCopyBoundary);
            return BirdFile::BlockName(i, block.type) + text;
        }
        const uint32_t rest = length % kLpcChunk;
        const uint64_t end = uint64_t(block.address) + (length - rest) + (rest ? isp.CopyLength(rest) : 0);
        if (NXPSerialClass::SectorFromAddress(block.address) == NXPSerialClass::SECTOR_COUNT ||
            end > (uint64_t(1) << 32) ||
            NXPSerialClass::SectorFromAddress(uint32_t(end - 1)) == NXPSerialClass::SECTOR_COUNT) {
            return sFlashText(i, block.address, end, "lies outside the chip's flash");
        }
        for (const Written& other : written) {
            if (block.address < other.end && other.start < end) {
                const std::string also = "is written for block " + std::to_string(other.index + 1) + " too";
                return sFlashText(i, std::max(block.address, other.start), std::min(end, other.end), also.c_str());
            }
        }
        written.push_back({i, block.address, end});
    }
    return {};
}

// Says on the console why the programming stopped; the details are in the log.
bool sLpcFailed(UpdaterDisplayInterface& display, aErr err) {
    display.message(ERROR, "Recovery Error transfering data to device ==> [%d, %s]", static_cast<int>(err),
                    aError_GetErrorText(err));
    return false;
}

bool _recover_firmware_lpc(UpdaterDisplayInterface& display, BirdFile& file, const std::string& serialPort,
                           uint32_t baudRate, const Fingerprint&) {
    NXPSerialClass isp;
    aErr err = isp.Connect(serialPort.c_str(), baudRate);
    if (err != aErrNone) {
        Log::log(DEBUG_Network, "Could not connect to %s\n", serialPort.c_str());
        return sLpcFailed(display, err);
    }
    Log::log(DEBUG_Updater, "\n\tUnlock Memory:\n");
    if ((err = isp.Unlock()) != aErrNone) {
        Log::log(DEBUG_Network, "Could not unlock\n");
        return sLpcFailed(display, err);
    }
    Log::log(DEBUG_Updater, "\n\tPrepare ALL memory for update:\n");
    if ((err = isp.Prepare(0, kLpcLastSector)) != aErrNone) {
        Log::log(DEBUG_Network, "Could not prepare\n");
        return sLpcFailed(display, err);
    }
    Log::log(DEBUG_Updater, "\n\tErase all memory before update:\n");
    if ((err = isp.Erase(0, kLpcLastSector)) != aErrNone) {
        Log::log(DEBUG_Network, "Could not erase\n");
        return sLpcFailed(display, err);
    }
    isp.SetEcho(false);
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    Log::log(DEBUG_Updater, "Transferring firmware to device from [%s]\n", file.filePath.c_str());

    const std::vector<BirdBlock> blocks = file.FindBlocks(BirdFile::BLOCK_FIRMWARE);
    const int count = static_cast<int>(blocks.size()) - 1;
    // Every chunk goes to RAM as a whole copy length: the copy then takes erased bytes past
    // the image instead of whatever the RAM buffer held before (which would be programmed
    // into flash), and the write's count is always a multiple of four.
    std::vector<uint8_t> chunkBuffer(kLpcChunk);
    uint32_t total = 0;
    int k = 1;
    for (const BirdBlock& block : blocks) {
        const uint32_t length = block.ImageLength();
        // Deliberate: an image of exactly four bytes ends the list; it and the blocks after
        // it are not flash content and are not written.
        if (length == kLpcEndMarkerLength) break;
        uint32_t address = block.address;
        const uint8_t* image = block.Image();
        display.message(INFO, "Transferring firmware block %d of %d, %d bytes", k, count, static_cast<int>(length));
        display.display_progress(true);
        Log::log(DEBUG_Updater, "Transferring firmware block: %d bytes to address 0x%08X\n", static_cast<int>(length),
                 address);
        uint32_t offset = 0;
        while (offset < length) {
            const uint32_t chunk = std::min(kLpcChunk, length - offset);
            const uint32_t copyLength = isp.CopyLength(chunk);
            std::fill(std::copy(image + offset, image + offset + chunk, chunkBuffer.begin()),
                      chunkBuffer.begin() + copyLength, kErasedByte);
            Log::log(DEBUG_Updater, "Transferring firmware %d bytes to address 0x%08X\n", static_cast<int>(chunk),
                     address);
            Log::log(DEBUG_Updater, "\t Write %d bytes to address 0x%08X\n", static_cast<int>(copyLength),
                     NXPSerialClass::WRITE_ADDRESS);
            if ((err = isp.Write(NXPSerialClass::WRITE_ADDRESS, copyLength, chunkBuffer.data())) != aErrNone) {
                Log::log(DEBUG_Updater, "\t Write to RAM failed\n");
                display.display_progress(false);
                return sLpcFailed(display, err);
            }
            // The copy covers the whole copy length, which may reach into the next sector.
            const int first = NXPSerialClass::SectorFromAddress(address);
            const int last = NXPSerialClass::SectorFromAddress(address + copyLength - 1);
            Log::log(DEBUG_Updater, "\t Prepare to copy to sector(s) %d to %d\n", first, last);
            if ((err = isp.Prepare(first, last)) != aErrNone) {
                Log::log(DEBUG_Updater, "\t Prepare failed\n");
                display.display_progress(false);
                return sLpcFailed(display, err);
            }
            Log::log(DEBUG_Updater, "\t Copy %d bytes from %08X to %08X\n", static_cast<int>(copyLength),
                     NXPSerialClass::WRITE_ADDRESS, address);
            if ((err = isp.CopyToFlash(address, NXPSerialClass::WRITE_ADDRESS, copyLength)) != aErrNone) {
                Log::log(DEBUG_Updater, "\t Transfer to flash failed\n");
                display.display_progress(false);
                return sLpcFailed(display, err);
            }
            address += chunk;
            offset += chunk;
            display.update_progress(static_cast<double>(offset) / length, nullptr);
        }
        display.display_progress(false);
        total += offset;
        ++k;
    }
    display.message(INFO, "Transferred %d blocks, %d total bytes", count, static_cast<int>(total));

    err = isp.SetEcho(true);
    if (err != aErrNone) {
        display.message(ERROR, "Recovery Error transfering data to device ==> [%d, %s]", static_cast<int>(err),
                        aError_GetErrorText(err));
    } else {
        display.message(INFO, "Rebooting Device");
        isp.ExecuteFrom(0);
    }
    // Every chunk reached flash: the recovery is done whatever the restart reported.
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

}  // namespace

std::string _bird_refusal(const BirdFile& file, BirdUse use) {
    std::string refusal = file.Refusal(use);
    if (refusal.empty() && use == BirdUse::RecoveryLpc) refusal = sLpcFlashRefusal(file);
    return refusal;
}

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
    if (serialPort == kUsbPort) {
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

bool Updater::Get_Fingerprint(Fingerprint& fingerprint, const std::string& serialPort, uint32_t serialNumber,
                              const std::string& birdFile, uint32_t baudRate, bool resetAfter) {
    aErr openError = aErrNone;
    if (_get_fingerprint_lpc(serialPort, baudRate, fingerprint, &openError)) {
        chipType = CHIP_LPC;
        return true;
    }
    chipType = CHIP_IMX;
    // A serial port that cannot be opened for the LPC boot loader cannot be for the i.MX
    // one either: say so instead of fetching a recovery image for nothing.
    if (openError != aErrNone && serialPort != kUsbPort) {
        display.message(ERROR, "Could not open serial port %s (%s)", serialPort.c_str(),
                        aError_GetErrorDescription(openError));
        return false;
    }
    return _get_fingerprint_imx(display, *this, serialPort, serialNumber, birdFile, fingerprint, resetAfter);
}

bool Updater::Recover_Firmware(const std::string& serialPort, uint32_t buildNumber, uint32_t baudRate,
                               uint32_t serialNumber, const std::string& birdFile, bool) {
    const uint64_t start = aTime_GetMSTicks();
    Fingerprint fingerprint;
    // The i.MX recovery loader is left running to take the firmware.
    if (!Get_Fingerprint(fingerprint, serialPort, serialNumber, birdFile, kIdentificationBaud, false)) {
        display.message(ERROR, "Could not get Device Identifier");
        return false;
    }
    uint32_t serial = serialNumber;
    uint32_t build = 0;
    if (birdFile.empty()) {
        serial = 0;
        // A reply without a serial number or a build names nothing that could be loaded.
        if (!UpdateServerRequest::GetRecoveryInfo(fingerprint.words, serial, build, serverUrl.c_str()) ||
            serial == 0 || (build == 0 && buildNumber == 0)) {
            display.message(ERROR, "Failed to retrieve recovery information from Telvarin server");
            return false;
        }
        if (buildNumber != 0) build = buildNumber;
    }

    BirdFile file;
    try {
        file = load_bird("Recovering", birdFile, serial, build, true);
    } catch (const std::runtime_error& e) {
        Log::log(DEBUG_Updater, "%s\n", e.what());
        display.message(ERROR, "Failed to load bird file");
        return false;
    }
    if (file.hasSerialOffsets) {
        display.message(ERROR, "Updater does not support offline recovery");
        return false;
    }
    // Checked before an LPC chip is erased or an i.MX chip is given the firmware.
    const std::string refusal = _bird_refusal(file, chipType == CHIP_LPC ? BirdUse::RecoveryLpc : BirdUse::Recovery);
    if (!refusal.empty()) {
        display.message(ERROR, "Failed to load bird file");
        display.message(ERROR, "%s", refusal.c_str());
        return false;
    }

    bool result = false;
    if (chipType == CHIP_IMX) {
        result = _recover_firmware_imx(display, file, serial, ueiBytesLoad);
    } else {
        file.DecodeFirmwareBlocks(fingerprint.words);
        result = _recover_firmware_lpc(display, file, serialPort, baudRate, fingerprint);
    }
    display.message(INFO, "Update time: %.4f sec", double(aTime_GetMSTicks() - start) / 1000.0);
    return result;
}
