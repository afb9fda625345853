// A chip whose ROM boot loader brings back a module whose firmware no longer runs: one
// implementation per boot loader, each in a source of its own, and one table of them
// (UpdaterRecovery.cpp) in the order their boot loaders are looked for on a port.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "BirdFile.h"
#include "Updater.h"
#include "aError.h"

// The port name that chooses a ROM's USB HID device instead of a serial port.
inline constexpr const char* kRecoveryUsbPort = "USB";

enum class ChipProbe : uint8_t {
    Answers,  // the chip's boot loader is on the port
    Silent,   // the port opened, but the boot loader did not answer
    NoPort,   // the port could not be opened
};

class RecoveryChip {
public:
    virtual ~RecoveryChip() = default;

    // Whether this chip's boot loader is on the port (a serial device path, or "USB"); for
    // NoPort, portError is the port's error.
    virtual ChipProbe Probe(const std::string& serialPort, uint32_t baudRate, aErr& portError) = 0;
    // The chip's identifier, once Probe found its boot loader. serialNumber is 0 when not known
    // and birdFile empty when none was named; resetAfter leaves the chip as identification
    // found it instead of ready for a recovery.
    virtual bool ReadFingerprint(Updater& updater, const std::string& serialPort, uint32_t serialNumber,
                                 const std::string& birdFile, bool resetAfter, Fingerprint& fingerprint) = 0;
    // Why the chip's boot loader cannot write a recovery build that the file's own check for
    // the chip's use took (naming the block and the reason); empty when it can.
    virtual std::string Refusal(const BirdFile&) const { return {}; }
    // Writes the recovery build's firmware into the chip identified as fingerprint and starts
    // it; true when the firmware is in place.
    virtual bool Recover(Updater& updater, BirdFile& file, const std::string& serialPort, uint32_t baudRate,
                         uint32_t serialNumber, const Fingerprint& fingerprint) = 0;
};

// One row of the chip table: the chipType the chip sets, the use its recovery builds are
// downloaded and checked for (each chip's own, through which its Refusal is found), and its
// maker.
struct RecoveryChipRow {
    ChipType type;
    BirdUse use;
    std::unique_ptr<RecoveryChip> (*make)();
};

// The use a recovery build for the chip of that chipType is downloaded and checked for.
BirdUse _recovery_use(uint8_t chipType);

// The chips, each defined in its own source.
std::unique_ptr<RecoveryChip> MakeLpcIspChip();  // NXP LPC serial ISP (RecoveryLpc.cpp)
std::unique_ptr<RecoveryChip> MakeImxSdpChip();  // i.MX Serial Download Protocol (RecoveryImx.cpp)
