// A chip's ROM boot loader as the firmware state of a virtual module ([lpc NAME] and [sdp NAME]
// sections): the protocol engines of sim/rom/ served as the "boot-rom" personality on the
// module's pseudo-terminal, or (i.MX) on USB as the ROM's HID device. When an i.MX ROM jumps,
// the chip runs a recovery loader: the module restarts in stage Loader under serial number
// 0xB007C0DE, a device-protocol module on USB (and on TCP when asked), until firmware it is
// given takes over or a reset brings the ROM back. See sim/README.md.
#pragma once
#include <memory>
#include <string>

#include "channel.h"
#include "firmware.h"
#include "imx_sdp.h"
#include "link.h"
#include "lpc_isp.h"
#include "personality.h"

namespace mvsim {

struct ModuleConfig;

// The serial number a freshly started recovery loader shows.
constexpr uint32_t kLoaderSerial = 0xB007C0DE;

// What a chip runs at start: its ROM (no Moravenix firmware); an i.MX ROM configured on USB
// shows the ROM's identity there (vendor 0x1FC9, product 0x0130).
Firmware bootRomFirmware(const ModuleConfig& config);
// The recovery loader an i.MX chip runs after the jump: stage Loader, the device protocol,
// serial number 0xB007C0DE, the configured loader model, version and build.
Firmware recoveryLoaderFirmware(const ModuleConfig& config);

// The engine of a chip's ROM and its memory, which last across the host's sessions.
class BootRom {
public:
    explicit BootRom(const ModuleConfig& config);
    rom::Engine& engine() { return *engine_; }
    // Writes the flash or the memory written to the configured dump file, if any, and notes it.
    void dump(Link& link, const Module& module) const;

    rom::LpcIsp* lpc;  // the engine as what it is; one of the two is null
    rom::SdpEngine* sdp;

private:
    std::string dumpPath_;
    std::unique_ptr<rom::Engine> engine_;
};

// The personality of a module whose firmware is a ROM: bytes (or HID reports) to the engine,
// its answers to the link, its dialogue in the traffic log, the line paced at the configured
// rate (and the rate the LPC ROM is told to use).
std::unique_ptr<Personality> makeBootRomPersonality(Link& link, Module& module, PortContext& context);

// The USB port of a chip whose ROM is on USB (sim/ports.cpp opens it in place of a module's).
void openBootRomUsb(Module& module, PortContext& context);

}  // namespace mvsim
