// What a module runs: its firmware state. The protocol handlers, discovery and the USB gadget
// read it here rather than from the configuration, so that a module which starts its loader or
// reboots into a new build changes in one place, all at once (Module::bootNext, then a restart).
#pragma once
#include <cstdint>
#include <string>

namespace mvsim {

struct ModuleConfig;

// What the host reads from a USB device: the device descriptor's IDs and its strings.
struct UsbIdentity {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    std::string serial;  // serial-number string, presented as it stands
    std::string manufacturer;
    std::string product;
    bool operator==(const UsbIdentity&) const = default;
};

struct Firmware {
    // BootRom: the chip's ROM boot loader runs, no Moravenix firmware (sim/bootrom.h).
    enum class Stage { Application, Loader, BootRom };
    Stage stage = Stage::Application;
    // The personality that serves the module's links (sim/personality.cpp): "device" is the
    // device protocol, which firmware and loader both speak; "boot-rom" a ROM boot loader.
    std::string personality = "device";
    // The serial number the module reports (system entity, discovery, traffic log): its own,
    // or 0xB007C0DE while a freshly started recovery loader runs.
    uint32_t serial = 0;
    uint32_t version = 0;  // packed version word
    uint32_t build = 0;
    uint8_t model = 0;
    uint32_t features = 0;  // protocol feature bits
    UsbIdentity usb;
    // How long the module is away when it restarts into this firmware: a TCP port refuses
    // connections, a USB device stays off the bus, a serial line goes deaf. 0: as a reset.
    unsigned startMs = 0;
    bool operator==(const Firmware&) const = default;
};

// The firmware a module runs when the simulator starts: its configured version, build, model
// and features, shown on USB with vendor 0x24FF, the model as product ID and the serial number
// as eight upper-case hexadecimal digits (or the configured text).
Firmware startingFirmware(const ModuleConfig& config);

}  // namespace mvsim
