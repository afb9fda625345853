#include "config.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "wire.h"

namespace mvsim {
namespace {

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

std::vector<std::string> words(const std::string& s) {
    std::istringstream in(s);
    std::vector<std::string> out;
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

[[noreturn]] void fail(int line, const std::string& what) {
    throw ConfigError("line " + std::to_string(line) + ": " + what);
}

uint64_t number(int line, const std::string& text, uint64_t max, const std::string& key) {
    if (text.empty()) fail(line, key + ": missing number");
    size_t used = 0;
    unsigned long long v = 0;
    try {
        if (text[0] == '-') throw std::invalid_argument("negative");
        v = std::stoull(text, &used, 0);
    } catch (const std::exception&) {
        fail(line, key + ": not a number: " + text);
    }
    if (used != text.size()) fail(line, key + ": not a number: " + text);
    if (v > max) fail(line, key + ": out of range: " + text);
    return v;
}

bool boolean(int line, const std::string& text, const std::string& key) {
    if (text == "on" || text == "yes" || text == "true" || text == "1") return true;
    if (text == "off" || text == "no" || text == "false" || text == "0") return false;
    fail(line, key + ": expected on or off: " + text);
}

uint8_t evenAddress(int line, const std::string& text, const std::string& key) {
    auto v = static_cast<uint8_t>(number(line, text, 254, key));
    if (v == 0 || (v & 1)) fail(line, key + ": a module address is even and not 0");
    return v;
}

uint32_t version(int line, const std::string& text) {
    unsigned a = 0, b = 0, c = 0;
    char tail = 0;
    if (std::sscanf(text.c_str(), "%u.%u.%u%c", &a, &b, &c, &tail) == 3) {
        if (a > 255 || b > 255 || c > 0xFFFFFF) fail(line, "version: out of range: " + text);
        return packVersion(a, b, c);
    }
    return static_cast<uint32_t>(number(line, text, 0xFFFFFFFF, "version"));
}

std::vector<uint8_t> hexData(int line, const std::vector<std::string>& parts, size_t from) {
    std::vector<uint8_t> out;
    for (size_t i = from; i < parts.size(); ++i) {
        std::string h = parts[i];
        if (h.size() % 2) fail(line, "factory: odd number of hex digits");
        for (size_t k = 0; k < h.size(); k += 2)
            out.push_back(static_cast<uint8_t>(number(line, "0x" + h.substr(k, 2), 255, "factory")));
    }
    return out;
}

void moduleKey(ModuleConfig& m, int line, const std::string& key, const std::string& value) {
    auto parts = words(value);
    if (key == "serial") {
        m.serial = static_cast<uint32_t>(number(line, value.rfind("0x", 0) == 0 ? value : "0x" + value, 0xFFFFFFFF, key));
    } else if (key == "model") {
        m.model = static_cast<uint8_t>(number(line, value, 255, key));
    } else if (key == "address") {
        m.address = evenAddress(line, value, key);
    } else if (key == "router_address") {
        m.routerAddress = evenAddress(line, value, key);
    } else if (key == "version") {
        m.version = version(line, value);
    } else if (key == "build") {
        m.build = static_cast<uint32_t>(number(line, value, 0xFFFFFFFF, key));
    } else if (key == "features") {
        m.features = static_cast<uint32_t>(number(line, value, 0xFFFFFFFF, key));
    } else if (key == "uid") {
        if (parts.size() != 4) fail(line, "uid: expected four 32-bit words");
        for (int i = 0; i < 4; ++i) m.uid[i] = static_cast<uint32_t>(number(line, parts[i], 0xFFFFFFFF, key));
    } else if (key == "name") {
        std::string n = value;
        if (n.size() >= 2 && n.front() == '"' && n.back() == '"') n = n.substr(1, n.size() - 2);
        if (n.size() > 32) fail(line, "name: at most 32 bytes");
        m.name = n;
    } else if (key == "heartbeat") {
        m.heartbeat = static_cast<uint8_t>(number(line, value, 255, key));
    } else if (key == "led") {
        m.led = static_cast<uint8_t>(number(line, value, 255, key));
    } else if (key == "tcp") {
        m.tcpPort = static_cast<int>(number(line, value, 65535, key));
    } else if (key == "listen") {
        m.listen = value;
    } else if (key == "pty") {
        m.pty = true;
        if (value != "on") m.ptyLink = value;
    } else if (key == "usb") {
        m.usb = value;
    } else if (key == "usb_serial") {
        m.usbSerial = value;
    } else if (key == "router") {
        m.router = value;
    } else if (key == "i2c") {
        m.i2c = boolean(line, value, key);
    } else if (key == "store") {
        if (parts.size() != 3) fail(line, "store: expected: store slots capacity");
        StoreConfig s;
        s.store = static_cast<unsigned>(number(line, parts[0], 254, key));
        s.slots = static_cast<unsigned>(number(line, parts[1], 254, key));
        s.capacity = static_cast<unsigned>(number(line, parts[2], 65535, key));
        for (auto& o : m.stores)
            if (o.store == s.store) fail(line, "store: store " + parts[0] + " given twice");
        m.stores.push_back(s);
    } else if (key == "factory") {
        if (parts.empty()) fail(line, "factory: expected: selector hex-bytes");
        auto sel = static_cast<unsigned>(number(line, parts[0], 15, key));
        auto data = hexData(line, parts, 1);
        if (data.size() > 1024) fail(line, "factory: at most 1024 bytes");
        m.factory[sel] = data;
    } else if (key == "value") {
        if (parts.size() < 4) fail(line, "value: expected: command option index u8|u16|u32 [sub=N] [start=V] [step=S]");
        ValueConfig v;
        v.command = static_cast<uint8_t>(number(line, parts[0], 254, key));
        v.option = static_cast<uint8_t>(number(line, parts[1], 63, key));
        v.index = static_cast<uint8_t>(number(line, parts[2], 31, key));
        if (isSystemCommand(v.command) || v.command == 93)
            fail(line, "value: command " + parts[0] + " is not an entity with values");
        if (parts[3] == "u8") v.width = 8;
        else if (parts[3] == "u16") v.width = 16;
        else if (parts[3] == "u32") v.width = 32;
        else fail(line, "value: width must be u8, u16 or u32");
        for (size_t i = 4; i < parts.size(); ++i) {
            auto eq = parts[i].find('=');
            std::string k = parts[i].substr(0, eq), val = eq == std::string::npos ? "" : parts[i].substr(eq + 1);
            if (k == "sub") v.subindex = static_cast<uint8_t>(number(line, val, 255, "sub"));
            else if (k == "start") v.start = static_cast<uint32_t>(number(line, val, 0xFFFFFFFF, "start"));
            else if (k == "step") v.step = static_cast<uint32_t>(number(line, val, 0xFFFFFFFF, "step"));
            else fail(line, "value: unknown item " + parts[i]);
        }
        m.values.push_back(v);
    } else if (key == "drop_every") {
        m.faults.dropEvery = static_cast<unsigned>(number(line, value, 1000000, key));
    } else if (key == "delay") {
        m.faults.delayMs = static_cast<unsigned>(number(line, value, 600000, key));
    } else if (key == "corrupt_every") {
        m.faults.corruptEvery = static_cast<unsigned>(number(line, value, 1000000, key));
    } else if (key == "corrupt_byte") {
        bool neg = !value.empty() && value[0] == '-';
        auto v = static_cast<int>(number(line, neg ? value.substr(1) : value, 40, key));
        m.faults.corruptByte = neg ? -v : v;
        if (m.faults.corruptByte == 0 && neg) fail(line, "corrupt_byte: -0 is not a byte");
    } else if (key == "close_after") {
        m.faults.closeAfter = static_cast<unsigned>(number(line, value, 100000000, key));
    } else if (key == "refuse_for") {
        m.faults.refuseMs = static_cast<unsigned>(number(line, value, 600000, key));
    } else if (key == "single_client") {
        m.faults.singleClient = boolean(line, value, key);
    } else if (key == "no_magic") {
        m.faults.noMagic = boolean(line, value, key);
    } else {
        fail(line, "unknown module key: " + key);
    }
}

void simKey(Config& c, int line, const std::string& key, const std::string& value) {
    if (key == "listen") c.listen = value;
    else if (key == "discovery") c.discovery = boolean(line, value, key);
    else if (key == "discovery_interface") c.discoveryInterfaces = words(value);
    else if (key == "stream_period") c.streamPeriodMs = static_cast<unsigned>(number(line, value, 60000, key));
    else if (key == "log") c.logPath = value;
    else fail(line, "unknown key in [sim]: " + key);
    if (c.streamPeriodMs == 0) fail(line, "stream_period: must be above 0");
}

void check(Config& c) {
    if (c.modules.empty()) throw ConfigError("no [module] section");
    std::set<uint32_t> serials;
    std::map<std::string, ModuleConfig*> byId;
    for (auto& m : c.modules) {
        if (m.serial == 0) fail(m.line, "module " + m.id + ": serial is missing or 0");
        if (!serials.insert(m.serial).second) fail(m.line, "module " + m.id + ": serial number used twice");
        if (!byId.emplace(m.id, &m).second) fail(m.line, "module name used twice: " + m.id);
        if (m.version == 0) m.version = packVersion(2, 15, 0);
    }
    for (auto& m : c.modules) {
        if (m.router.empty()) {
            if (!m.tcpPort && !m.pty && !m.usb) fail(m.line, "module " + m.id + ": needs tcp, pty, usb or router");
            continue;
        }
        if (m.tcpPort || m.pty || m.usb) fail(m.line, "module " + m.id + ": a module on a router's network has no tcp, pty or usb of its own");
        auto r = byId.find(m.router);
        if (r == byId.end()) fail(m.line, "module " + m.id + ": no router named " + m.router);
        if (!r->second->router.empty()) fail(m.line, "module " + m.id + ": router " + m.router + " is itself on a network");
        if (m.address == r->second->address) fail(m.line, "module " + m.id + ": address taken by its router");
        for (auto& o : c.modules)
            if (&o != &m && o.router == m.router && o.address == m.address)
                fail(m.line, "module " + m.id + ": address used twice on network " + m.router);
    }
}

}  // namespace

Config parseConfig(const std::string& text) {
    Config c;
    std::istringstream in(text);
    std::string raw;
    int line = 0;
    enum { None, Sim, Module } section = None;
    while (std::getline(in, raw)) {
        ++line;
        std::string l = raw;
        // A '#' starts a comment, except inside a quoted name.
        bool quoted = false;
        for (size_t i = 0; i < l.size(); ++i) {
            if (l[i] == '"') quoted = !quoted;
            if (l[i] == '#' && !quoted) {
                l.resize(i);
                break;
            }
        }
        l = trim(l);
        if (l.empty()) continue;
        if (l.front() == '[') {
            if (l.back() != ']') fail(line, "section header without ]");
            auto parts = words(l.substr(1, l.size() - 2));
            if (parts.size() == 1 && parts[0] == "sim") {
                section = Sim;
            } else if (parts.size() == 2 && parts[0] == "module") {
                section = Module;
                ModuleConfig m;
                m.id = parts[1];
                m.line = line;
                c.modules.push_back(m);
            } else {
                fail(line, "unknown section: " + l);
            }
            continue;
        }
        auto eq = l.find('=');
        if (eq == std::string::npos) fail(line, "expected key = value");
        std::string key = trim(l.substr(0, eq)), value = trim(l.substr(eq + 1));
        if (section == Sim) simKey(c, line, key, value);
        else if (section == Module) moduleKey(c.modules.back(), line, key, value);
        else fail(line, "key outside a section: " + key);
    }
    check(c);
    return c;
}

Config loadConfig(const std::string& path) {
    std::ifstream f(path);
    if (!f) throw ConfigError("cannot read " + path);
    std::stringstream ss;
    ss << f.rdbuf();
    return parseConfig(ss.str());
}

Config defaultConfig() {
    return parseConfig(
        "[module virtual]\n"
        "serial = 0x4D560001\n"
        "model = 17\n"
        "version = 2.15.3\n"
        "build = 1001\n"
        "name = Virtual Module\n"
        "tcp = 0\n"
        "store = 0 8 1024\n"
        "value = 18 1 0 u16 start=1000 step=1\n");
}

}  // namespace mvsim
