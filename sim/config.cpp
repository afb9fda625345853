/*
 * Turns the simulator's configuration text into a Config: each line loses its comment and
 * surrounding blanks, a bracketed header picks a Section whose begin step appends a fresh
 * ModuleConfig (except for [sim]), and each "key = value" line becomes an Entry handed to that
 * section's key function. The key functions search tables of Key records and write the value into
 * c.modules.back(), so keys always land in the most recent section. Every mistake throws
 * ConfigError naming the line. After the last line, check enforces the rules between modules and
 * fills defaults such as versions.
 */
#include "config.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "wire.h"

namespace mvsim {
namespace {

// Strips spaces, tabs and carriage returns from both ends, so files with CRLF line ends read the
// same; an all-blank string gives "".
std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Splits on any whitespace by stream extraction; blank input gives an empty vector.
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

// Base 0 lets the text choose: "0x1F" is hex, "010" is octal (8), "10" decimal. A leading '-' is
// refused by hand because stoull would otherwise accept it and wrap the value around.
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
    // Trailing characters fail: "12ms" parses 12 with used = 2, which is not the size 4.
    if (used != text.size()) fail(line, key + ": not a number: " + text);
    if (v > max) fail(line, key + ": out of range: " + text);
    return v;
}

// One "key = value" line, with the readings the keys share; mistakes name the line and key.
struct Entry {
    int line;
    std::string key, value;

    [[noreturn]] void fail(const std::string& what) const { mvsim::fail(line, what); }
    uint64_t number(uint64_t max) const { return mvsim::number(line, value, max, key); }
    uint64_t number(const std::string& text, uint64_t max) const { return mvsim::number(line, text, max, key); }
    uint8_t u8() const { return static_cast<uint8_t>(number(255)); }
    uint32_t u32() const { return static_cast<uint32_t>(number(0xFFFFFFFF)); }
    unsigned count(unsigned max) const { return static_cast<unsigned>(number(max)); }
    std::vector<std::string> parts() const { return words(value); }
    // Only these eight spellings are accepted; anything else, including an empty value, fails, so
    // no return is needed after the call.
    bool boolean() const {
        if (value == "on" || value == "yes" || value == "true" || value == "1") return true;
        if (value == "off" || value == "no" || value == "false" || value == "0") return false;
        fail(key + ": expected on or off: " + value);
    }
    // Accepts 2 through 254 in steps of 2: 254 is the cap, and 0 or any odd number fails.
    uint8_t evenAddress() const {
        auto v = static_cast<uint8_t>(number(254));
        if (v == 0 || (v & 1)) fail(key + ": a module address is even and not 0");
        return v;
    }
};

// A table of keys: each reads its value into the record of its section.
template <typename Record>
struct Key {
    const char* name;
    // Captureless lambdas in the tables convert to this plain function pointer.
    void (*read)(Record&, const Entry&);
};

// Linear search by exact name; false when the table lacks the key, so callers can try the next
// table.
template <typename Record, size_t N>
bool readKey(const Key<Record> (&table)[N], Record& record, const Entry& e) {
    for (const auto& k : table)
        if (e.key == k.name) {
            k.read(record, e);
            return true;
        }
    return false;
}

// "a.b.c" with nothing after is packed; the trailing %c makes "2.15.3x" scan four fields, and
// "2.15" scans two, so both fall through to a plain 32-bit number and fail unless the text is one.
uint32_t version(const Entry& e) {
    unsigned a = 0, b = 0, c = 0;
    char tail = 0;
    if (std::sscanf(e.value.c_str(), "%u.%u.%u%c", &a, &b, &c, &tail) == 3) {
        if (a > 255 || b > 255 || c > 0xFFFFFF) e.fail("version: out of range: " + e.value);
        return packVersion(a, b, c);
    }
    return e.u32();
}

// Exactly three numbers: store and slots up to 254, capacity up to 65535; a store number given
// twice in one module fails.
void store(ModuleConfig& m, const Entry& e) {
    auto parts = e.parts();
    if (parts.size() != 3) e.fail("store: expected: store slots capacity");
    StoreConfig s;
    s.store = static_cast<unsigned>(e.number(parts[0], 254));
    s.slots = static_cast<unsigned>(e.number(parts[1], 254));
    s.capacity = static_cast<unsigned>(e.number(parts[2], 65535));
    for (auto& o : m.stores)
        if (o.store == s.store) e.fail("store: store " + parts[0] + " given twice");
    m.stores.push_back(s);
}

// A selector from 0 to 15, then hex tokens of even length split into byte pairs: "factory = 3 DEAD
// BE" gives selector 3 with bytes DE AD BE. A selector alone stores no bytes.
void factory(ModuleConfig& m, const Entry& e) {
    auto parts = e.parts();
    if (parts.empty()) e.fail("factory: expected: selector hex-bytes");
    auto sel = static_cast<unsigned>(e.number(parts[0], 15));
    std::vector<uint8_t> data;
    for (size_t i = 1; i < parts.size(); ++i) {
        const std::string& h = parts[i];
        if (h.size() % 2) e.fail("factory: odd number of hex digits");
        for (size_t k = 0; k < h.size(); k += 2)
            data.push_back(static_cast<uint8_t>(e.number("0x" + h.substr(k, 2), 255)));
    }
    // The limit is checked on all tokens together, and a later line for the same selector replaces
    // the earlier data.
    if (data.size() > 1024) e.fail("factory: at most 1024 bytes");
    m.factory[sel] = data;
}

// Command up to 254, option up to 63, index up to 31, then a width; system commands and command 93
// are refused. Optional items follow as key=value, and a repeated item keeps its last value.
void value(ModuleConfig& m, const Entry& e) {
    auto parts = e.parts();
    if (parts.size() < 4) e.fail("value: expected: command option index u8|u16|u32 [sub=N] [start=V] [step=S]");
    ValueConfig v;
    v.command = static_cast<uint8_t>(e.number(parts[0], 254));
    v.option = static_cast<uint8_t>(e.number(parts[1], 63));
    v.index = static_cast<uint8_t>(e.number(parts[2], 31));
    if (isSystemCommand(v.command) || v.command == 93)
        e.fail("value: command " + parts[0] + " is not an entity with values");
    if (parts[3] == "u8")
        v.width = 8;
    else if (parts[3] == "u16")
        v.width = 16;
    else if (parts[3] == "u32")
        v.width = 32;
    else
        e.fail("value: width must be u8, u16 or u32");
    for (size_t i = 4; i < parts.size(); ++i) {
        auto eq = parts[i].find('=');
        // Without '=' the whole token is the key and the value is empty, so "sub" alone fails as a
        // missing number.
        std::string k = parts[i].substr(0, eq), val = eq == std::string::npos ? "" : parts[i].substr(eq + 1);
        if (k == "sub")
            v.subindex = static_cast<uint8_t>(mvsim::number(e.line, val, 255, "sub"));
        else if (k == "start")
            v.start = static_cast<uint32_t>(mvsim::number(e.line, val, 0xFFFFFFFF, "start"));
        else if (k == "step")
            v.step = static_cast<uint32_t>(mvsim::number(e.line, val, 0xFFFFFFFF, "step"));
        else
            e.fail("value: unknown item " + parts[i]);
    }
    m.values.push_back(v);
}

// [sim]
const Key<Config> kSimKeys[] = {
    {"listen", [](Config& c, const Entry& e) { c.listen = e.value; }},
    {"discovery", [](Config& c, const Entry& e) { c.discovery = e.boolean(); }},
    {"discovery_interface", [](Config& c, const Entry& e) { c.discoveryInterfaces = e.parts(); }},
    {"stream_period",
     [](Config& c, const Entry& e) {
         // Period in milliseconds, from 1 to 60000.
         c.streamPeriodMs = e.count(60000);
         if (c.streamPeriodMs == 0) e.fail("stream_period: must be above 0");
     }},
    {"log", [](Config& c, const Entry& e) { c.logPath = e.value; }},
};

// [module NAME], by concern. What identifies the module and where it sits:
const Key<ModuleConfig> kIdentityKeys[] = {
    {"serial",
     [](ModuleConfig& m, const Entry& e) {
         // Always read as hex: "4D560001" and "0x4D560001" give the same serial, since "0x" is
         // prefixed when the value does not start with it.
         m.serial = static_cast<uint32_t>(e.number(e.value.rfind("0x", 0) == 0 ? e.value : "0x" + e.value, 0xFFFFFFFF));
     }},
    {"address", [](ModuleConfig& m, const Entry& e) { m.address = e.evenAddress(); }},
    {"router_address", [](ModuleConfig& m, const Entry& e) { m.routerAddress = e.evenAddress(); }},
    {"router", [](ModuleConfig& m, const Entry& e) { m.router = e.value; }},
    {"uid",
     [](ModuleConfig& m, const Entry& e) {
         // Commas count as blanks, so "1,2,3,4" and "1 2 3 4" both give four words; each word may
         // use any base that number accepts.
         std::string text = e.value;
         std::replace(text.begin(), text.end(), ',', ' ');
         auto parts = words(text);
         if (parts.size() != 4) e.fail("uid: expected four 32-bit words");
         for (int i = 0; i < 4; ++i) m.uid[i] = static_cast<uint32_t>(e.number(parts[i], 0xFFFFFFFF));
     }},
    {"name",
     [](ModuleConfig& m, const Entry& e) {
         std::string n = e.value;
         // Surrounding quotes are removed before the 32-byte limit is checked.
         if (n.size() >= 2 && n.front() == '"' && n.back() == '"') n = n.substr(1, n.size() - 2);
         if (n.size() > 32) e.fail("name: at most 32 bytes");
         m.name = n;
     }},
};

// The firmware it starts with (sim/firmware.h):
const Key<ModuleConfig> kFirmwareKeys[] = {
    {"model", [](ModuleConfig& m, const Entry& e) { m.model = e.u8(); }},
    {"version", [](ModuleConfig& m, const Entry& e) { m.version = version(e); }},
    {"build", [](ModuleConfig& m, const Entry& e) { m.build = e.u32(); }},
    {"features", [](ModuleConfig& m, const Entry& e) { m.features = e.u32(); }},
    {"usb_serial", [](ModuleConfig& m, const Entry& e) { m.usbSerial = e.value; }},
    {"stage",
     [](ModuleConfig& m, const Entry& e) {
         if (e.value != "application" && e.value != "loader") e.fail("stage: expected application or loader");
         m.loaderAtStart = e.value == "loader";
     }},
};

// Its ports (sim/ports.cpp):
const Key<ModuleConfig> kPortKeys[] = {
    {"tcp", [](ModuleConfig& m, const Entry& e) { m.tcpPort = static_cast<int>(e.number(65535)); }},
    {"listen", [](ModuleConfig& m, const Entry& e) { m.listen = e.value; }},
    {"pty",
     [](ModuleConfig& m, const Entry& e) {
         // Any value other than "on" is kept as the path of the symbolic link to make.
         m.pty = true;
         if (e.value != "on") m.ptyLink = e.value;
     }},
    {"usb", [](ModuleConfig& m, const Entry& e) { m.usb = e.value; }},
};

// The device protocol's personality (sim/deviceprotocol.h): settings, entities, and the
// fault switches of its links.
const Key<ModuleConfig> kDeviceKeys[] = {
    {"heartbeat", [](ModuleConfig& m, const Entry& e) { m.heartbeat = e.u8(); }},
    {"led", [](ModuleConfig& m, const Entry& e) { m.led = e.u8(); }},
    {"i2c", [](ModuleConfig& m, const Entry& e) { m.i2c = e.boolean(); }},
    {"store", store},
    {"factory", factory},
    {"value", value},
    {"drop_every", [](ModuleConfig& m, const Entry& e) { m.faults.dropEvery = e.count(1000000); }},
    {"delay", [](ModuleConfig& m, const Entry& e) { m.faults.delayMs = e.count(600000); }},
    {"delay_command", [](ModuleConfig& m, const Entry& e) { m.faults.delayCommand = e.u8(); }},
    {"corrupt_every", [](ModuleConfig& m, const Entry& e) { m.faults.corruptEvery = e.count(1000000); }},
    {"corrupt_byte",
     [](ModuleConfig& m, const Entry& e) {
         // The sign is stripped before number, which refuses '-', and put back afterwards, giving
         // -40 to 40: "-3" becomes -3.
         bool neg = !e.value.empty() && e.value[0] == '-';
         auto v = static_cast<int>(e.number(neg ? e.value.substr(1) : e.value, 40));
         m.faults.corruptByte = neg ? -v : v;
         if (m.faults.corruptByte == 0 && neg) e.fail("corrupt_byte: -0 is not a byte");
     }},
    {"close_after", [](ModuleConfig& m, const Entry& e) { m.faults.closeAfter = e.count(100000000); }},
    {"refuse_for", [](ModuleConfig& m, const Entry& e) { m.faults.refuseMs = e.count(600000); }},
    {"single_client", [](ModuleConfig& m, const Entry& e) { m.faults.singleClient = e.boolean(); }},
    {"no_magic", [](ModuleConfig& m, const Entry& e) { m.faults.noMagic = e.boolean(); }},
    {"reboot_ends",
     [](ModuleConfig& m, const Entry& e) {
         // The three spellings map one to one onto RebootEnds; anything else fails.
         if (e.value == "reset")
             m.faults.rebootEnds = RebootEnds::Reset;
         else if (e.value == "close")
             m.faults.rebootEnds = RebootEnds::Close;
         else if (e.value == "silent")
             m.faults.rebootEnds = RebootEnds::Silent;
         else
             e.fail("reboot_ends: expected reset, close or silent");
     }},
};

// [lpc NAME] and [sdp NAME]: a chip whose ROM boot loader runs at start (sim/bootrom.h). Besides
// these keys: serial, name and uid, pty (and usb for [sdp]), the device's firmware once
// recovered ([sdp]: model, version, build), and the engine's own settings and fault switches.
const Key<ModuleConfig> kBootRomKeys[] = {
    {"baud", [](ModuleConfig& m, const Entry& e) { m.bootRom->baud = e.count(4000000); }},
    {"dump", [](ModuleConfig& m, const Entry& e) { m.bootRom->dump = e.value; }},
};

// The recovery loader an [sdp] chip runs after the jump:
const Key<ModuleConfig> kLoaderKeys[] = {
    {"loader_model", [](ModuleConfig& m, const Entry& e) { m.bootRom->loaderModel = e.u8(); }},
    {"loader_version", [](ModuleConfig& m, const Entry& e) { m.bootRom->loaderVersion = version(e); }},
    {"loader_build", [](ModuleConfig& m, const Entry& e) { m.bootRom->loaderBuild = e.u32(); }},
    {"loader_usb", [](ModuleConfig& m, const Entry& e) { m.bootRom->loaderUsb = e.value; }},
    {"loader_tcp", [](ModuleConfig& m, const Entry& e) { m.bootRom->loaderTcp = static_cast<int>(e.number(65535)); }},
};

// Limits a table to the listed names, so a chip section can take only some of a module's keys; a
// name must also be in the table to be read.
template <typename Record, size_t N>
bool readKeyOf(const Key<Record> (&table)[N], std::initializer_list<const char*> names, Record& record,
               const Entry& e) {
    for (const char* n : names)
        if (e.key == n) return readKey(table, record, e);
    return false;
}

// Tries the shared keys first, in order: identity subset, ROM keys, then for [sdp] the firmware
// subset, pty and usb, and loader keys, while [lpc] takes only pty. What is left goes to the
// engine's own option setter; its "unknown setting" errors are reworded to name the section, other
// errors are reported as they stand.
void bootRomKey(Config& c, const Entry& e) {
    ModuleConfig& m = c.modules.back();
    BootRomConfig& r = *m.bootRom;
    bool sdp = r.kind == BootRomConfig::Kind::Sdp;
    if (readKeyOf(kIdentityKeys, {"serial", "name", "uid"}, m, e) || readKey(kBootRomKeys, m, e) ||
        (sdp && (readKeyOf(kFirmwareKeys, {"model", "version", "build"}, m, e) ||
                 readKeyOf(kPortKeys, {"pty", "usb"}, m, e) || readKey(kLoaderKeys, m, e))) ||
        (!sdp && readKeyOf(kPortKeys, {"pty"}, m, e)))
        return;
    std::string error;
    if (sdp ? rom::setSdpOption(r.sdp, e.key, e.value, error) : rom::setLpcOption(r.lpc, e.key, e.value, error)) return;
    if (error.rfind("unknown setting", 0) == 0)
        e.fail(std::string("unknown key in [") + (sdp ? "sdp" : "lpc") + "]: " + e.key);
    e.fail(error);
}

// The default LPC identifier is copied into the module's uid here; checkBootRom copies the
// module's uid back into the engine, so a uid key overrides both.
void beginBootRom(Config& c, const std::string& name, int line, BootRomConfig::Kind kind) {
    ModuleConfig m;
    m.id = name;
    m.line = line;
    m.bootRom.emplace();
    m.bootRom->kind = kind;
    // The chip's identifier as the LPC engine knows it by default, so that a chip always has one.
    std::copy(m.bootRom->lpc.uid.begin(), m.bootRom->lpc.uid.end(), m.uid);
    c.modules.push_back(m);
}

// An upgrade fault: "N" or "always", then optionally "at=K" (faults of data packets only) and
// "blocks=firmware|loader|any".
UpgradeFault upgradeFault(const Entry& e, bool dataPackets) {
    auto parts = e.parts();
    if (parts.empty()) e.fail(e.key + ": expected: N|always [at=K] [blocks=firmware|loader|any]");
    UpgradeFault f;
    f.times = parts[0] == "always" ? UpgradeFault::kAlways : static_cast<unsigned>(e.number(parts[0], 1000000));
    for (size_t i = 1; i < parts.size(); ++i) {
        auto eq = parts[i].find('=');
        std::string k = parts[i].substr(0, eq), v = eq == std::string::npos ? "" : parts[i].substr(eq + 1);
        if (k == "at" && !v.empty() && dataPackets) {
            f.at = static_cast<unsigned>(e.number(v, 1000000));
        } else if (k == "blocks" && (v == "firmware" || v == "loader" || v == "any")) {
            f.blocks = v == "firmware" ? UpgradeFault::Blocks::Firmware
                       : v == "loader" ? UpgradeFault::Blocks::Loader
                                       : UpgradeFault::Blocks::Any;
        } else {
            e.fail(e.key + ": unknown item " + parts[i]);
        }
    }
    return f;
}

// The upgrade target (sim/upgrade.h): its memory, timing and fault switches.
const Key<ModuleConfig> kUpgradeKeys[] = {
    {"load_base", [](ModuleConfig& m, const Entry& e) { m.upgrade.loadBase = e.u32(); }},
    {"block_size",
     [](ModuleConfig& m, const Entry& e) { m.upgrade.blockSize = static_cast<uint16_t>(e.number(65535)); }},
    {"flash",
     [](ModuleConfig& m, const Entry& e) {
         auto parts = e.parts();
         if (parts.size() != 2) e.fail("flash: expected: base size");
         m.upgrade.flashBase = static_cast<uint32_t>(e.number(parts[0], 0xFFFFFFFF));
         m.upgrade.flashSize = static_cast<uint32_t>(e.number(parts[1], 64u << 20));
         if (m.upgrade.flashSize == 0) e.fail("flash: size must be above 0");
         if (uint64_t(m.upgrade.flashBase) + m.upgrade.flashSize > 0x100000000ull) e.fail("flash: ends above 4 GiB");
     }},
    {"flash_file", [](ModuleConfig& m, const Entry& e) { m.upgrade.flashFile = e.value; }},
    {"loader_start_ms", [](ModuleConfig& m, const Entry& e) { m.upgrade.loaderStartMs = e.count(600000); }},
    {"boot_ms", [](ModuleConfig& m, const Entry& e) { m.upgrade.bootMs = e.count(600000); }},
    {"loader_usb_serial", [](ModuleConfig& m, const Entry& e) { m.upgrade.loaderUsbSerial = e.value; }},
    {"loader_never_returns", [](ModuleConfig& m, const Entry& e) { m.upgrade.loaderNeverReturns = e.boolean(); }},
    {"reboot_keeps_link", [](ModuleConfig& m, const Entry& e) { m.upgrade.rebootKeepsLink = e.boolean(); }},
    {"stall_ms", [](ModuleConfig& m, const Entry& e) { m.upgrade.stallMs = e.count(600000); }},
    {"drop_data_ack", [](ModuleConfig& m, const Entry& e) { m.upgrade.dropDataAck = upgradeFault(e, true); }},
    {"wrong_data_count", [](ModuleConfig& m, const Entry& e) { m.upgrade.wrongDataCount = upgradeFault(e, true); }},
    {"wrong_sum", [](ModuleConfig& m, const Entry& e) { m.upgrade.wrongSum = upgradeFault(e, false); }},
    {"refuse_prepare", [](ModuleConfig& m, const Entry& e) { m.upgrade.refusePrepare = upgradeFault(e, false); }},
    {"zero_block_size", [](ModuleConfig& m, const Entry& e) { m.upgrade.zeroBlockSize = upgradeFault(e, false); }},
    {"refuse_write", [](ModuleConfig& m, const Entry& e) { m.upgrade.refuseWrite = upgradeFault(e, false); }},
    {"stall", [](ModuleConfig& m, const Entry& e) { m.upgrade.stall = upgradeFault(e, true); }},
};

void simKey(Config& c, const Entry& e) {
    if (!readKey(kSimKeys, c, e)) e.fail("unknown key in [sim]: " + e.key);
}

// Tables are searched in this order and the first one holding the key reads it; a key found in
// none fails.
void moduleKey(Config& c, const Entry& e) {
    ModuleConfig& m = c.modules.back();
    if (!readKey(kIdentityKeys, m, e) && !readKey(kFirmwareKeys, m, e) && !readKey(kPortKeys, m, e) &&
        !readKey(kDeviceKeys, m, e) && !readKey(kUpgradeKeys, m, e))
        e.fail("unknown module key: " + e.key);
}

// The kinds of section: a header of one word ([sim]) or of a word and a name ([module NAME]).
struct Section {
    const char* name;
    bool named;
    void (*begin)(Config&, const std::string& name, int line);
    void (*key)(Config&, const Entry&);
};

// [sim] begins nothing, so its keys write straight into Config and a repeated [sim] overwrites
// earlier values; each other header appends a new ModuleConfig.
const Section kSections[] = {
    {"sim", false, [](Config&, const std::string&, int) {}, simKey},
    {"module", true,
     [](Config& c, const std::string& name, int line) {
         ModuleConfig m;
         m.id = name;
         m.line = line;
         c.modules.push_back(m);
     },
     moduleKey},
    {"lpc", true,
     [](Config& c, const std::string& name, int line) { beginBootRom(c, name, line, BootRomConfig::Kind::Lpc); },
     bootRomKey},
    {"sdp", true,
     [](Config& c, const std::string& name, int line) { beginBootRom(c, name, line, BootRomConfig::Kind::Sdp); },
     bootRomKey},
};

// What a chip's section must say: where its ROM is reached, and where the loader of a chip on a
// serial line shows up (USB unless it says otherwise).
void checkBootRom(ModuleConfig& m) {
    // A chip on both a pty and usb fails for [sdp], as does an [sdp] chip on usb given loader_usb,
    // and baud with usb. An [sdp] chip on a pty with neither loader port gets loader_usb "on"; the
    // loader version defaults to 1.0.0.
    BootRomConfig& r = *m.bootRom;
    if (r.kind == BootRomConfig::Kind::Sdp && m.pty && m.usb)
        fail(m.line,
             "chip " + m.id + ": its ROM is on a pty or on usb, not both (the loader's USB port is loader_usb)");
    if (r.kind == BootRomConfig::Kind::Sdp && m.usb && r.loaderUsb)
        fail(m.line, "chip " + m.id + ": the loader of a chip on usb comes back on the same device controller");
    if (m.usb && r.baud) fail(m.line, "chip " + m.id + ": baud paces a serial line, not usb");
    if (r.kind == BootRomConfig::Kind::Sdp && m.pty && !r.loaderUsb && !r.loaderTcp) r.loaderUsb = "on";
    if (r.loaderVersion == 0) r.loaderVersion = packVersion(1, 0, 0);
    r.lpc.uid = {m.uid[0], m.uid[1], m.uid[2], m.uid[3]};
}

// First pass over every module: a nonzero, unique serial and unique name, version defaulting to
// 2.15.0, and the chip checks; byId then lets the second pass find routers by name.
void check(Config& c) {
    if (c.modules.empty()) throw ConfigError("no [module] section");
    std::set<uint32_t> serials;
    std::map<std::string, ModuleConfig*> byId;
    for (auto& m : c.modules) {
        if (m.serial == 0) fail(m.line, "module " + m.id + ": serial is missing or 0");
        if (!serials.insert(m.serial).second) fail(m.line, "module " + m.id + ": serial number used twice");
        if (!byId.emplace(m.id, &m).second) fail(m.line, "module name used twice: " + m.id);
        if (m.version == 0) m.version = packVersion(2, 15, 0);
        if (m.bootRom) checkBootRom(m);
    }
    // A module without a router needs tcp, pty or usb; one with a router must have none, and its
    // router must exist, not sit on a network itself, and own a different address from it and from
    // every other module on that network.
    for (auto& m : c.modules) {
        if (m.router.empty()) {
            if (!m.tcpPort && !m.pty && !m.usb) fail(m.line, "module " + m.id + ": needs tcp, pty, usb or router");
            continue;
        }
        if (m.tcpPort || m.pty || m.usb)
            fail(m.line, "module " + m.id + ": a module on a router's network has no tcp, pty or usb of its own");
        auto r = byId.find(m.router);
        if (r == byId.end()) fail(m.line, "module " + m.id + ": no router named " + m.router);
        if (!r->second->router.empty())
            fail(m.line, "module " + m.id + ": router " + m.router + " is itself on a network");
        if (m.address == r->second->address) fail(m.line, "module " + m.id + ": address taken by its router");
        for (auto& o : c.modules)
            if (&o != &m && o.router == m.router && o.address == m.address)
                fail(m.line, "module " + m.id + ": address used twice on network " + m.router);
    }
}

}  // namespace

// Lines are counted from 1 so errors can name them, and section stays null until the first header.
Config parseConfig(const std::string& text) {
    Config c;
    std::istringstream in(text);
    std::string raw;
    int line = 0;
    const Section* section = nullptr;
    while (std::getline(in, raw)) {
        ++line;
        std::string l = raw;
        // A '#' starts a comment, except inside a quoted name.
        bool quoted = false;
        // Each '"' flips the quoted state, so a '#' between quotes is kept and an unmatched quote
        // keeps the rest of the line.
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
            section = nullptr;
            for (const auto& s : kSections)
                if (!parts.empty() && parts[0] == s.name && parts.size() == (s.named ? 2u : 1u)) section = &s;
            if (!section) fail(line, "unknown section: " + l);
            // The last word is the section's name; for [sim] it is "sim" itself, which the begin
            // step ignores.
            section->begin(c, parts.back(), line);
            continue;
        }
        auto eq = l.find('=');
        if (eq == std::string::npos) fail(line, "expected key = value");
        // Split at the first '=', so a value may contain further '=' signs.
        Entry e{line, trim(l.substr(0, eq)), trim(l.substr(eq + 1))};
        if (!section) fail(line, "key outside a section: " + e.key);
        section->key(c, e);
    }
    // Runs only after all lines are read, since router names may refer to later sections.
    check(c);
    return c;
}

Config loadConfig(const std::string& path) {
    std::ifstream f(path);
    // Failure to open throws; the whole file is read before parsing.
    if (!f) throw ConfigError("cannot read " + path);
    std::stringstream ss;
    ss << f.rdbuf();
    return parseConfig(ss.str());
}

Config defaultConfig() {
    // The built-in configuration goes through the same parser and check, so it obeys every rule
    // above.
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
