// An NXP LPC chip, identified and programmed entirely through its ROM's serial ISP boot
// loader: the fingerprint is the chip's unique identifier, the firmware is written into flash
// through a RAM buffer after the whole flash was erased.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "BirdFile.h"
#include "Log.h"
#include "NXPSerialClass.h"
#include "RecoveryChip.h"
#include "Updater.h"
#include "UpdaterInternal.h"

namespace {

constexpr int kLpcLastSector = 29;
constexpr uint32_t kLpcChunk = 4096;
// Every copy into flash starts on a boundary of this many bytes.
constexpr uint32_t kLpcCopyBoundary = 256;
// A firmware image of this many bytes ends the list of blocks written into flash.
constexpr uint32_t kLpcEndMarkerLength = 4;
// Flash that a copy covers beyond the image is given the erased value.
constexpr uint8_t kErasedByte = 0xFF;

// Opens the LPC boot loader's port at the rate; *openError receives the port's error.
bool _get_fingerprint_lpc(const std::string& serialPort, uint32_t baudRate, Fingerprint& fingerprint, aErr* openError) {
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

class LpcIspChip final : public RecoveryChip {
public:
    // The boot loader counts as found only when it gives the chip's identifier: a port on
    // which it opens but does not answer is left to the next chip's boot loader.
    ChipProbe Probe(const std::string& serialPort, uint32_t baudRate, aErr& portError) override {
        portError = aErrNone;
        if (_get_fingerprint_lpc(serialPort, baudRate, identifier, &portError)) return ChipProbe::Answers;
        return portError != aErrNone ? ChipProbe::NoPort : ChipProbe::Silent;
    }

    bool ReadFingerprint(Updater&, const std::string&, uint32_t, const std::string&, bool,
                         Fingerprint& fingerprint) override {
        fingerprint = identifier;
        return true;
    }

    std::string Refusal(const BirdFile& file) const override { return sLpcFlashRefusal(file); }

    // The build is enciphered for the chip: its identifier deciphers the firmware.
    bool Recover(Updater& updater, BirdFile& file, const std::string& serialPort, uint32_t baudRate, uint32_t,
                 const Fingerprint& fingerprint) override {
        file.DecodeFirmwareBlocks(fingerprint.words);
        return _recover_firmware_lpc(updater.display, file, serialPort, baudRate, fingerprint);
    }

private:
    Fingerprint identifier;  // read by Probe
};

}  // namespace

std::unique_ptr<RecoveryChip> MakeLpcIspChip() { return std::make_unique<LpcIspChip>(); }
