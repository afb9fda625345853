// The configuration file: what it accepts and how it reports mistakes.
#include <gtest/gtest.h>

#include "config.h"
#include "wire.h"

using namespace mvsim;

// The [sim] section and two modules: a trailing # comment is dropped from a plain value, while a
// quoted value keeps its spaces and its # as they stand.
TEST(SimConfig, ReadsModulesAndDefaults) {
    Config c = parseConfig(R"(
# comment
[sim]
listen = 0.0.0.0
discovery = on
discovery_interface = 10.0.0.2
stream_period = 50

[module hub]
serial = 0xB0B0B0B0
version = 2.10.4     # legacy layout
name = "  spaced # name "
tcp = 8048
pty = /tmp/hub-tty
heartbeat = 0
drop_every = 3
corrupt_byte = -2

[module behind]
serial = 0C0FFEE0
address = 8
router = hub
)");
    EXPECT_EQ(c.listen, "0.0.0.0");
    EXPECT_TRUE(c.discovery);
    EXPECT_EQ(c.discoveryInterfaces, std::vector<std::string>{"10.0.0.2"});
    EXPECT_EQ(c.streamPeriodMs, 50u);
    ASSERT_EQ(c.modules.size(), 2u);
    // Modules keep their order in the file, so hub is first and behind second.
    const auto& hub = c.modules[0];
    EXPECT_EQ(hub.serial, 0xB0B0B0B0u);
    EXPECT_EQ(hub.version, 0x2A000004u);
    EXPECT_EQ(hub.name, "  spaced # name ");
    EXPECT_EQ(hub.tcpPort, 8048);
    EXPECT_EQ(hub.ptyLink, "/tmp/hub-tty");
    EXPECT_EQ(hub.heartbeat, 0);
    EXPECT_EQ(hub.address, 2) << "default address";
    // Fault settings live in their own member, and corrupt_byte keeps a negative value as written.
    EXPECT_EQ(hub.faults.dropEvery, 3u);
    EXPECT_EQ(hub.faults.corruptByte, -2);
    // A serial written without a 0x prefix is still read as hexadecimal.
    EXPECT_EQ(c.modules[1].serial, 0x0C0FFEE0u);
    EXPECT_EQ(c.modules[1].version, 0x2F020F00u) << "default firmware 2.15.0";
}

// Each text must be rejected with a ConfigError whose message contains the expected words. Only
// some cases pin the line number: a whole-module check names the section's line, a bad key names
// its own line.
TEST(SimConfig, ReportsMistakesWithLine) {
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"[module a]\nserial = 1\n", "line 1: module a: needs tcp, pty, usb or router"},
        {"[module a]\ntcp = 0\n", "serial is missing"},
        {"[module a]\nserial = 1\ntcp = 0\naddress = 3\n", "line 4: address: a module address is even"},
        {"[module a]\nserial = 1\ntcp = 70000\n", "line 3: tcp: out of range"},
        {"[module a]\nserial = 1\ntcp = 0\ncolour = red\n", "line 4: unknown module key: colour"},
        {"serial = 1\n", "line 1: key outside a section"},
        {"[module a]\nserial = 1\ntcp = 0\n[module b]\nserial = 1\ntcp = 0\n", "serial number used twice"},
        {"[module a]\nserial = 1\nrouter = nowhere\n", "no router named nowhere"},
        {"[module a]\nserial = 1\ntcp = 0\n[module b]\nserial = 2\nrouter = a\naddress = 2\n",
         "address taken by its router"},
        {"[module a]\nserial = 1\ntcp = 0\nvalue = 4 1 0 u8\n", "not an entity with values"},
        {"[module a]\nserial = 1\ntcp = 0\nname = 123456789012345678901234567890123\n", "name: at most 32 bytes"},
        {"", "no [module] section"},
        {"[lpc c]\nserial = 1\n", "line 1: module c: needs tcp, pty, usb or router"},
        {"[lpc c]\nserial = 1\npty = on\nusb = on\n", "line 4: unknown key in [lpc]: usb"},
        {"[sdp c]\nserial = 1\npty = on\ntcp = 0\n", "line 4: unknown key in [sdp]: tcp"},
        {"[sdp c]\nserial = 1\npty = on\nusb = on\n", "its ROM is on a pty or on usb, not both"},
        {"[sdp c]\nserial = 1\nusb = on\nloader_usb = on\n", "comes back on the same device controller"},
        {"[sdp c]\nserial = 1\nusb = on\nbaud = 9600\n", "baud paces a serial line, not usb"},
        {"[sdp c]\nserial = 1\npty = on\nhab = sometimes\n", "line 4: hab: open, closed or a word"},
        {"[lpc c]\nserial = 1\npty = on\nresend = often\n", "line 4: resend: a count or always"},
        {"[lpc c]\nserial = 1\npty = on\nuid = 1,2,3\n", "line 4: uid: expected four 32-bit words"},
        {"[module a]\nserial = 1\ntcp = 0\nstage = rom\n", "line 4: stage: expected application or loader"},
        {"[module a]\nserial = 1\ntcp = 0\nreboot_ends = fin\n",
         "line 4: reboot_ends: expected reset, close or silent"},
        {"[module a]\nserial = 1\ntcp = 0\nwrong_sum = sometimes\n", "line 4: wrong_sum: not a number: sometimes"},
        {"[module a]\nserial = 1\ntcp = 0\nwrong_sum = 1 at=2\n", "line 4: wrong_sum: unknown item at=2"},
        {"[module a]\nserial = 1\ntcp = 0\nstall = 1 blocks=rom\n", "line 4: stall: unknown item blocks=rom"},
        {"[module a]\nserial = 1\ntcp = 0\nflash = 0xFFFFF000 0x2000\n", "line 4: flash: ends above 4 GiB"},
    };
    // If a parse returns, the text was accepted; that is recorded as a failure, but the remaining
    // cases still run.
    for (const auto& c : cases) {
        try {
            parseConfig(c.text);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const ConfigError& e) {
            // Matching a substring lets the message carry the line prefix and the module name
            // around the checked words.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

// Chips whose ROM runs at start: settings reach the engines; an i.MX chip on a serial line
// shows its loader on USB unless told otherwise, one on USB comes back there.
TEST(SimConfig, ReadsBootRomChips) {
    // Three boot-ROM sections: an lpc chip on a pty with its own baud, uid and resend; an sdp chip
    // on a pty with a completion word; and an sdp chip on usb with its loader on TCP.
    Config c = parseConfig(R"(
[lpc board]
serial = 4D560077
pty = /tmp/lpc
baud = 115200
uid = 1,2,3,4
resend = 2
[sdp serial]
serial = 4D560078
pty = on
completion = 0x12345678
[sdp hid]
serial = 4D560079
usb = dummy_udc.0
loader_tcp = 0
loader_version = 1.2.3
)");
    ASSERT_EQ(c.modules.size(), 3u);
    // Boot-ROM sections still become entries in modules, with their chip settings held under
    // bootRom.
    const BootRomConfig& lpc = *c.modules[0].bootRom;
    EXPECT_EQ(lpc.kind, BootRomConfig::Kind::Lpc);
    EXPECT_EQ(lpc.baud, 115200u);
    EXPECT_EQ(lpc.lpc.uid, (std::array<uint32_t, 4>{1, 2, 3, 4}));
    EXPECT_EQ(lpc.lpc.resend, 2);
    const BootRomConfig& serial = *c.modules[1].bootRom;
    EXPECT_EQ(serial.sdp.completion, 0x12345678u);
    // This section gives no loader_usb, yet a chip on a pty gets its loader on usb with the value
    // on.
    EXPECT_EQ(serial.loaderUsb, "on");
    EXPECT_EQ(serial.loaderVersion, packVersion(1, 0, 0)) << "the default loader";
    const BootRomConfig& hid = *c.modules[2].bootRom;
    // On usb the loader comes back on the same controller, so no separate loader_usb is set, and
    // loader_tcp = 0 is kept as 0.
    EXPECT_FALSE(hid.loaderUsb);
    EXPECT_EQ(hid.loaderTcp, 0);
    EXPECT_EQ(hid.loaderVersion, packVersion(1, 2, 3));
}

// The example files in the source tree must keep parsing; the counts pin how many modules each one
// defines.
TEST(SimConfig, ExamplesOfTheReadmeLoad) {
    Config c = loadConfig(MV_SOURCE_DIR "/sim/examples/demo.conf");
    EXPECT_EQ(c.modules.size(), 5u);
    EXPECT_TRUE(c.discovery);
    EXPECT_EQ(loadConfig(MV_SOURCE_DIR "/sim/examples/recovery.conf").modules.size(), 2u);
}
