/*
 * Builds each module's state from its configuration; buildModules then links modules to the router
 * their configuration names and decides which endpoints offer I2C. restart brings in the firmware
 * given to bootNext and returns settings to the saved copy that save refreshes.
 */
#include "module.h"

#include "bootrom.h"

namespace mvsim {

uint32_t Value::masked() const {
    // Widths 8 and 16 cut the value, so 0x1234 at width 8 reads 0x34. Any other width keeps all 32
    // bits.
    if (config.width == 8) return current & 0xFF;
    if (config.width == 16) return current & 0xFFFF;
    return current;
}

Module::Module(const ModuleConfig& c)
    : config_(c), firmware_(c.bootRom ? bootRomFirmware(c) : firmwareAtStart(c, upgrade, startingFirmware(c))) {
    current.name = c.name;
    current.heartbeat = c.heartbeat;
    current.led = c.led;
    current.router = c.routerAddress.value_or(c.address);
    saved = current;
    for (const auto& s : c.stores) {
        Store st;
        st.capacity = s.capacity;
        st.slots.resize(s.slots);
        stores[s.store] = st;
    }
    for (const auto& [sel, data] : c.factory) factory[sel] = data;
    for (const auto& v : c.values) values.push_back(Value{v, v.start});
}

Module* Module::onNetwork(uint8_t address) {
    for (Module* m : network)
        if (m->address() == address) return m;
    return nullptr;
}

void Module::restart() {
    if (next_) {
        firmware_ = std::move(*next_);
        next_.reset();
    }
    current = saved;
    routeToMe = 0;
    for (auto& h : handles) h = SlotHandle();
    upgrade.restarted();
}

void Module::releaseHandles(const void* owner) {
    for (auto& h : handles)
        if (h.open && h.owner == owner) h = SlotHandle();
}

void Module::tickValues() {
    // The sum wraps modulo 2^32; masked() cuts it to the item's width when it is read.
    for (auto& v : values) v.current += v.config.step;
}

std::vector<std::unique_ptr<Module>> buildModules(const Config& config) {
    std::vector<std::unique_ptr<Module>> out;
    for (const auto& mc : config.modules) out.push_back(std::make_unique<Module>(mc));
    for (auto& m : out) {
        if (m->isEndpoint()) continue;
        for (auto& r : out) {
            if (r->config().id != m->config().router) continue;
            m->router = r.get();
            r->network.push_back(m.get());
            // Without an explicit router address, both the current and the saved setting take the
            // router's address, so a restart keeps it.
            if (!m->config().routerAddress) m->current.router = m->saved.router = r->address();
        }
    }
    // Only endpoints get I2C. The configured i2c switch decides when it is given; otherwise the
    // endpoint has I2C when any module sits on its network.
    for (auto& m : out) m->i2c_ = m->isEndpoint() && (m->config().i2c.value_or(!m->network.empty()));
    return out;
}

}  // namespace mvsim
