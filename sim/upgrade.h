// The upgrade target: the module's side of the upgrade command (command 95). The firmware a
// module runs takes a loader into RAM and starts it; the loader takes firmware blocks in pieces,
// confirmed by count and byte sum, and writes them into the module's flash image; a reboot boots
// what the image holds when its header and serial-number word check out. sim/README.md,
// "Upgrading a virtual module", describes it from the outside.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "firmware.h"
#include "port.h"
#include "wire.h"

namespace mvsim {

class Module;
class Sink;
struct ModuleConfig;

constexpr uint8_t cmdUpgrade = 95;

// The header at the start of the flash image that says what the image is (little-endian words,
// as every word of an image): "MVFW", packed version, build, model, and the address of the
// serial-number word (0: the image carries none). tools/birdtool.py writes it (image-header=).
constexpr size_t kImageHeaderSize = 20;

// A loader that never comes back stays away this long (a day).
constexpr unsigned kAwayForGoodMs = 24u * 3600u * 1000u;

// The upgrade faults, in the order of their counters.
enum class UpgradeFaultKind {
    DropDataAck,
    WrongDataCount,
    WrongSum,
    RefusePrepare,
    ZeroBlockSize,
    RefuseWrite,
    Stall,
    Count
};

// What the target of one module keeps between packets, across links and restarts.
class UpgradeState {
public:
    // The flash image: flash-size bytes, 0xFF where nothing was written; empty until the first
    // write (or the flash file) fills it.
    std::vector<uint8_t> flash;
    bool flashWritten = false;

    // What the module booted at the start, for the traffic log (firmwareAtStart).
    std::string startNote;

    // A restart forgets the block in progress and the loader in RAM.
    void restarted();
    bool announcing() const { return announce_; }
    const std::vector<std::pair<uint32_t, uint64_t>>& writtenBlocks() const { return blocks_; }

private:
    friend struct UpgradeTarget;
    void newBlock();
    bool prepared_ = false;
    uint32_t writeAt_ = 0;        // where the next write goes
    unsigned dataPackets_ = 0;    // data packets since the prepare
    std::vector<uint8_t> piece_;  // bytes taken since the prepare or the last write
    size_t loaderBytes_ = 0;      // loader bytes taken since the last init
    // A byte array of option 10 in progress.
    bool arrayActive_ = false, arrayFailed_ = false, arrayUnacknowledged_ = false;
    uint8_t arrayNext_ = 0;
    std::vector<uint8_t> array_;
    // The firmware blocks written since the loader started: the first address of each and one
    // past the last byte written. A block prepared again at the same address (a retry) replaces
    // its earlier attempt.
    std::vector<std::pair<uint32_t, uint64_t>> blocks_;
    bool announce_ = false;  // a loader started by the load request, not yet spoken to
    std::array<unsigned, static_cast<size_t>(UpgradeFaultKind::Count)> fired_{};
};

// The loader started from firmware `from`: it speaks the device protocol and answers as that
// firmware did (version, build, model, features), on USB under the configured loader serial
// number if there is one; it is away for the loader's start time when it starts. A boot loader
// that hands over to a running loader boots into this (Module::bootNext, then a restart).
Firmware loaderFirmware(const ModuleConfig& config, const Firmware& from);

// Handles a request of the upgrade command for module m.
void handleUpgrade(Module& m, const Packet& p, Sink& sink);

// The answer to "is this request of the upgrade command implemented": the byte-array set of
// option 10 on index 0 is.
uint8_t upgradeImplements(uint8_t option, uint8_t index, uint8_t flags);

// The firmware a module starts with: its loader with `stage = loader`; else what the flash file
// holds when there is one (the loader when that does not boot); else the configured firmware.
// The state's startNote receives a line for the traffic log, or stays empty.
Firmware firmwareAtStart(const ModuleConfig& config, UpgradeState& state, const Firmware& configured);

constexpr auto kLoaderAnnouncePeriod = std::chrono::milliseconds(200);

// A loader started by the load request says [95, 2, 0] on a link every 200 ms, from one period
// after the host's first address query there (its synchronisation is over by then) until the
// host sends it an upgrade request: the host that reconnects after the start learns from it that
// the loader runs. For the modules reached through `endpoint`; `due` is the link's next time to
// say it. Returns when to be called next.
Clock::time_point announceLoaders(Module& endpoint, Clock::time_point now, Clock::time_point& due, Sink& sink);

}  // namespace mvsim
