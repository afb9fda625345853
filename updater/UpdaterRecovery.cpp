// Recovery through a chip's ROM boot loader: identifying the chip (its four-word fingerprint)
// and writing its firmware back. The chips are looked for on the port in the order of their
// table; the one whose boot loader answers identifies itself and takes its recovery build.
#include <cstddef>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>

#include "BirdFile.h"
#include "Log.h"
#include "RecoveryChip.h"
#include "UpdateServerRequest.h"
#include "Updater.h"
#include "UpdaterInternal.h"
#include "aTime.h"

namespace {

// A recovery identifies the chip at this rate, whatever rate it writes the firmware at.
constexpr uint32_t kIdentificationBaud = 115200;

// The chips, in the order their boot loaders are looked for on a port. A chip whose boot
// loader cannot be asked without being sent something comes last.
constexpr RecoveryChipRow kChips[] = {
    {CHIP_LPC, BirdUse::RecoveryLpc, MakeLpcIspChip},
    {CHIP_IMX, BirdUse::Recovery, MakeImxSdpChip},
};

// Each row's type and use are its own: the use is how a download or a check of a recovery
// build finds the chip's own check, and an update's or a recovery loader's is no chip's.
constexpr bool sRowsApart() {
    for (size_t i = 0; i < std::size(kChips); ++i) {
        if (kChips[i].use == BirdUse::Update || kChips[i].use == BirdUse::RecoveryLoader) return false;
        for (size_t j = i + 1; j < std::size(kChips); ++j)
            if (kChips[i].type == kChips[j].type || kChips[i].use == kChips[j].use) return false;
    }
    return true;
}
static_assert(sRowsApart(), "every chip's row has a chipType and a recovery use of its own");

const RecoveryChipRow* sRowOfType(uint8_t chipType) {
    for (const RecoveryChipRow& row : kChips)
        if (row.type == chipType) return &row;
    return nullptr;
}

}  // namespace

BirdUse _recovery_use(uint8_t chipType) {
    const RecoveryChipRow* row = sRowOfType(chipType);
    return row ? row->use : BirdUse::Recovery;
}

// The file's own check for the use, then, for a chip's recovery build, the chip's.
std::string _bird_refusal(const BirdFile& file, BirdUse use) {
    std::string refusal = file.Refusal(use);
    if (!refusal.empty()) return refusal;
    for (const RecoveryChipRow& row : kChips)
        if (row.use == use) return row.make()->Refusal(file);
    return refusal;
}

bool Updater::Get_Fingerprint(Fingerprint& fingerprint, const std::string& serialPort, uint32_t serialNumber,
                              const std::string& birdFile, uint32_t baudRate, bool resetAfter) {
    for (const RecoveryChipRow& row : kChips) {
        std::unique_ptr<RecoveryChip> chip = row.make();
        aErr portError = aErrNone;
        const ChipProbe probe = chip->Probe(serialPort, baudRate, portError);
        if (probe == ChipProbe::Answers) {
            chipType = row.type;
            return chip->ReadFingerprint(*this, serialPort, serialNumber, birdFile, resetAfter, fingerprint);
        }
        // A serial port that cannot be opened for one boot loader cannot be for another
        // either: say so instead of fetching a recovery image for nothing. "USB" names no
        // serial port but a ROM's USB device, which only a later chip may open.
        if (probe == ChipProbe::NoPort && serialPort != kRecoveryUsbPort) {
            display.message(ERROR, "Could not open serial port %s (%s)", serialPort.c_str(),
                            aError_GetErrorDescription(portError));
            return false;
        }
    }
    return false;
}

bool Updater::Recover_Firmware(const std::string& serialPort, uint32_t buildNumber, uint32_t baudRate,
                               uint32_t serialNumber, const std::string& birdFile, bool) {
    const uint64_t start = aTime_GetMSTicks();
    Fingerprint fingerprint;
    // Whatever identification started on the chip (the i.MX recovery loader) is left
    // running to take the firmware.
    if (!Get_Fingerprint(fingerprint, serialPort, serialNumber, birdFile, kIdentificationBaud, false)) {
        display.message(ERROR, "Could not get Device Identifier");
        return false;
    }
    uint32_t serial = serialNumber;
    uint32_t build = 0;
    if (birdFile.empty()) {
        serial = 0;
        // A reply without a serial number or a build names nothing that could be loaded.
        if (!UpdateServerRequest::GetRecoveryInfo(fingerprint.words, serial, build, serverUrl.c_str()) || serial == 0 ||
            (build == 0 && buildNumber == 0)) {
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
    // Identification set chipType to the type of the row whose chip answered.
    const RecoveryChipRow& row = *sRowOfType(chipType);
    // Checked before anything reaches the chip: an LPC chip is erased first.
    const std::string refusal = _bird_refusal(file, row.use);
    if (!refusal.empty()) {
        display.message(ERROR, "Failed to load bird file");
        display.message(ERROR, "%s", refusal.c_str());
        return false;
    }

    const bool result = row.make()->Recover(*this, file, serialPort, baudRate, serial, fingerprint);
    display.message(INFO, "Update time: %.4f sec", double(aTime_GetMSTicks() - start) / 1000.0);
    return result;
}
