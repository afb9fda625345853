// The virtual module's configuration: a small text file of sections and "key = value" lines
// (format in sim/README.md). Parsing reports the first mistake with its line number.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "imx_sdp.h"
#include "lpc_isp.h"

namespace mvsim {

struct ConfigError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// How a restart of the module (its loader starting, a reboot, a reset) ends its TCP connections:
// with a reset, with an orderly close, or not at all: the connection stays open and silent
// until the host's next bytes meet a reset, as a module whose network stack forgot it does.
enum class RebootEnds { Reset, Close, Silent };

struct FaultConfig {
    unsigned dropEvery = 0;     // drop every Nth reply (0: never)
    unsigned delayMs = 0;       // hold every reply this long before sending it
    int delayCommand = -1;      // ... only the replies of this command (-1: all)
    unsigned corruptEvery = 0;  // alter one byte of every Nth reply on the wire
    int corruptByte = -1;       // which byte of the wire bytes; negative counts from the end
    unsigned closeAfter = 0;    // drop the connection when its Nth packet arrives
    unsigned refuseMs = 0;      // refuse connections this long after start and after a reset
    bool singleClient = false;  // turn away a second connection while one is open
    bool noMagic = false;       // never answer the address query
    RebootEnds rebootEnds = RebootEnds::Reset;
};

// When an upgrade fault strikes: on the first `times` occasions (kAlways: on every one), at the
// `at`th data packet after a prepare only when `at` is set, and only while the module takes
// the kind of block named (firmware blocks are taken by its loader, loader blocks by the
// firmware it runs).
struct UpgradeFault {
    static constexpr unsigned kAlways = ~0u;
    enum class Blocks { Firmware, Loader, Any };
    unsigned times = 0;
    unsigned at = 0;
    Blocks blocks = Blocks::Firmware;
};

// The module's side of the upgrade command (sim/upgrade.h): where it loads and writes, how long
// it is away when its loader starts and when it reboots, and its fault switches.
struct UpgradeConfig {
    uint32_t loadBase = 0x20000000;  // the loader's load base, answered to init
    uint16_t blockSize = 512;        // answered to prepare
    uint32_t flashBase = 0x08000000;
    uint32_t flashSize = 0x100000;
    std::string flashFile;                       // keeps the flash image; empty: in memory only
    unsigned loaderStartMs = 1000;               // away after the loader starts
    unsigned bootMs = 1000;                      // away after a reboot into the firmware in flash
    std::optional<std::string> loaderUsbSerial;  // the loader's serial-number string on USB
    bool loaderNeverReturns = false;
    bool rebootKeepsLink = false;
    unsigned stallMs = 3000;
    UpgradeFault dropDataAck, wrongDataCount, wrongSum, refusePrepare, zeroBlockSize, refuseWrite, stall;
};

struct StoreConfig {
    unsigned store = 0, slots = 0, capacity = 0;
};

// A value of some entity that can be read, written and streamed: a stand-in for a sensor.
struct ValueConfig {
    uint8_t command = 0, option = 0, index = 0;
    unsigned width = 32;              // 8, 16 or 32 bits
    std::optional<uint8_t> subindex;  // addressed with a subindex byte when set
    uint32_t start = 0;
    uint32_t step = 0;  // added at every stream tick
};

// A chip whose ROM boot loader runs at start instead of Moravenix firmware: an [lpc NAME] or an
// [sdp NAME] section (sim/bootrom.h). Its serial line or USB device is the module's pty or usb.
struct BootRomConfig {
    enum class Kind { Lpc, Sdp };
    Kind kind = Kind::Lpc;
    unsigned baud = 0;   // bits per second the serial line carries; 0: as fast as it goes
    std::string dump;    // file that receives the flash or the memory written
    rom::LpcConfig lpc;  // the engines' settings and fault switches
    rom::SdpConfig sdp;
    // The recovery loader that an i.MX chip runs after the ROM's jump (sim/bootrom.h).
    uint8_t loaderModel = 17;
    uint32_t loaderVersion = 0;  // packed; 0: 1.0.0
    uint32_t loaderBuild = 1;
    std::optional<std::string> loaderUsb;  // device controller, "on" or "off"
    std::optional<int> loaderTcp;          // TCP port (0: any free one)
};

// A [module NAME] section, by concern as its keys are read (sim/config.cpp).
struct ModuleConfig {
    std::string id;  // section name
    int line = 0;    // where the section starts, for messages
    // Identity and place.
    uint32_t serial = 0;
    uint8_t address = 2;
    std::optional<uint8_t> routerAddress;  // what the module reports as its router
    std::string router;                    // id of the router whose network the module is on
    uint32_t uid[4] = {0, 0, 0, 0};
    std::string name;
    // The firmware it starts with (sim/firmware.h).
    uint8_t model = 17;
    uint32_t version = 0;
    uint32_t build = 1;
    uint32_t features = 0;
    std::optional<std::string> usbSerial;  // serial-number string shown on USB instead of "%08X"
    bool loaderAtStart = false;            // starts running its loader rather than its firmware
    // Its ports.
    std::optional<int> tcpPort;         // 0 = any free port
    std::optional<std::string> listen;  // overrides the global listen address
    bool pty = false;
    std::string ptyLink;             // symbolic link to the pseudo-terminal, if set
    std::optional<std::string> usb;  // USB device controller ("on": the first free one)
    // The device protocol: settings, entities, fault switches.
    uint8_t heartbeat = 10;  // heartbeat interval in units of 100 ms; 0 = none
    uint8_t led = 0;
    std::optional<bool> i2c;  // has an I2C entity (default: when modules sit on its network)
    std::vector<StoreConfig> stores;
    std::map<unsigned, std::vector<uint8_t>> factory;
    std::vector<ValueConfig> values;
    FaultConfig faults;
    std::optional<BootRomConfig> bootRom;  // [lpc NAME] and [sdp NAME] sections
    UpgradeConfig upgrade;
};

struct Config {
    std::string listen = "127.0.0.1";
    bool discovery = false;
    std::vector<std::string> discoveryInterfaces;  // empty: every non-loopback IPv4 interface
    unsigned streamPeriodMs = 100;
    std::string logPath;  // empty: standard error
    std::vector<ModuleConfig> modules;
};

Config parseConfig(const std::string& text);
Config loadConfig(const std::string& path);
// One module served over TCP on a free port of 127.0.0.1.
Config defaultConfig();

}  // namespace mvsim
