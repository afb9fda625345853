// The state of one virtual module: identity, firmware, settings (current and saved), stores,
// factory data, values, and the modules on its I2C network when it is a router. No I/O here:
// the protocol handlers read and change this state, the ports carry the packets.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "firmware.h"
#include "upgrade.h"

namespace mvsim {

struct Settings {
    std::string name;
    uint8_t heartbeat = 0;  // units of 100 ms; 0 = none
    uint8_t led = 0;
    uint8_t router = 0;
};

struct Store {
    unsigned capacity = 0;
    std::vector<std::vector<uint8_t>> slots;
};

// An open store slot. Writes collect in `pending` and replace the slot's contents on close,
// so a transfer cut short leaves the old contents in place.
struct SlotHandle {
    bool open = false;
    bool writing = false;
    unsigned store = 0, slot = 0;
    size_t position = 0;
    std::vector<uint8_t> pending;
    const void* owner = nullptr;  // the link session that opened it
};

struct Value {
    ValueConfig config;
    uint32_t current = 0;
    uint32_t masked() const;  // current value cut to the configured width
};

class BootRom;

class Module {
public:
    static constexpr size_t kHandles = 8;
    static constexpr size_t kNameCapacity = 32;
    static constexpr size_t kFactoryCapacity = 1024;

    explicit Module(const ModuleConfig& config);

    const ModuleConfig& config() const { return config_; }
    // The serial number the module reports now (its firmware's).
    uint32_t serial() const { return firmware_.serial; }
    uint8_t address() const { return config_.address; }
    bool isEndpoint() const { return config_.router.empty(); }
    bool hasI2C() const { return i2c_; }

    // What the module runs now.
    const Firmware& firmware() const { return firmware_; }
    // Makes the next restart boot into this firmware (a loader started, new firmware written).
    void bootNext(Firmware next) { next_ = std::move(next); }

    // The router this module sits behind, and the modules on this module's network.
    Module* router = nullptr;
    std::vector<Module*> network;
    Module* onNetwork(uint8_t address);

    Settings current, saved;
    uint8_t routeToMe = 0;
    uint8_t pullup = 0;
    std::map<unsigned, Store> stores;
    std::array<SlotHandle, kHandles> handles;
    std::array<std::vector<uint8_t>, 16> factory;
    std::vector<Value> values;
    std::vector<uint8_t> i2cMemory;  // last bytes written to this module as an I2C target
    // A chip's ROM boot loader with its memory ([lpc]/[sdp] sections): made by the first link
    // the ROM serves, kept across the host's sessions.
    std::shared_ptr<BootRom> bootRom;
    // Its flash image and the upgrade in progress. Declared before the firmware, which it
    // decides at start when there is a flash file.
    UpgradeState upgrade;

    void save() { saved = current; }
    // A restart: the firmware given to bootNext, if any, takes over; settings return to the
    // saved ones, open slots are closed and an upgrade in progress is forgotten.
    void restart();
    void releaseHandles(const void* owner);
    // Advances every value by its step (one stream tick).
    void tickValues();

private:
    ModuleConfig config_;
    Firmware firmware_;
    std::optional<Firmware> next_;
    bool i2c_ = false;
    friend std::vector<std::unique_ptr<Module>> buildModules(const Config& config);
};

// Creates the modules of a configuration and wires routers to their networks.
std::vector<std::unique_ptr<Module>> buildModules(const Config& config);

}  // namespace mvsim
