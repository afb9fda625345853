// The boot-loader engines on their own, bytes and reports in and out: the LPC ROM's rules and
// return codes, its data groups, a busy erase; the SDP engine's HID reports, serial framing,
// early reply and delayed answer after a jump.
#include <gtest/gtest.h>

#include "imx_sdp.h"
#include "lpc_isp.h"

namespace {

using namespace rom;
using namespace std::chrono_literals;

const Clock::time_point kStart = Clock::time_point() + 1h;

std::string said(Engine& engine, const std::string& text, Clock::time_point at = kStart) {
    engine.receive(reinterpret_cast<const uint8_t*>(text.data()), text.size(), at);
    Bytes out = engine.takeBytes(at);
    return std::string(out.begin(), out.end());
}

// Synchronised, echo switched off.
void synchronise(LpcIsp& rom) {
    ASSERT_EQ(said(rom, "?"), "Synchronized\r\n");
    ASSERT_EQ(said(rom, "Synchronized\r\n"), "Synchronized\r\nOK\r\n");
    ASSERT_EQ(said(rom, "14746\r\n"), "14746\r\nOK\r\n");
    ASSERT_EQ(said(rom, "A 0\r\n"), "A 0\r\n0\r\n");
}

TEST(LpcEngine, RulesAndReturnCodes) {
    LpcIsp rom;
    ASSERT_NO_FATAL_FAILURE(synchronise(rom));
    struct {
        const char* command;
        const char* reply;
    } script[] = {
        {"E 0 0", "15"},
        {"G 0 T", "15"},
        {"C 4096 268435456 256", "15"},  // locked
        {"U 23131", "16"},
        {"U", "12"},
        {"U 23130", "0"},
        {"E 0 0", "9"},  // not prepared
        {"P 3 2", "7"},
        {"P 0 30", "7"},
        {"P a 1", "12"},
        {"P 0 1", "0"},
        {"E 0 0", "0"},
        {"C 0 268435456 256", "9"},  // the erase protected sector 0 again
        {"C 4100 268435456 256", "3"},
        {"C 4096 268435457 256", "2"},
        {"C 4096 268435456 100", "6"},
        {"C 4096 805306368 256", "4"},
        {"C 524288 268435456 256", "5"},
        {"C 4096 268435456 256", "0"},  // zeros from RAM into sector 1
        {"C 4352 268435456 256", "9"},  // the copy protected sector 1 again
        {"I 1 1", "8\r\n0\r\n0"},
        {"I 2 29", "0"},
        {"I 0 30", "7"},
        {"M 4096 268435456 256", "0"},
        {"M 4096 268435456 260", "10\r\n256"},
        {"M 4096 268435457 4", "13"},
        {"W 268435457 4", "13"},
        {"W 268435456 6", "6"},
        {"W 0 4", "14"},
        {"W 268468224 4", "14"},
        {"J", "0\r\n637615927"},
        {"K", "0\r\n8\r\n4"},
        {"N", "0\r\n305419896\r\n2596069104\r\n195948557\r\n3405691582"},
        {"X", "1"},
        {"B 1234 1", "17"},
        {"B 9600 3", "18"},
        {"G 0 A", "12"},
        {"G 0 T", "0"},
        {"J", nullptr},  // running: the ROM is gone
    };
    for (const auto& s : script) {
        std::string expected = s.reply ? std::string(s.reply) + "\r\n" : "";
        EXPECT_EQ(said(rom, std::string(s.command) + "\r\n"), expected) << s.command;
    }
    EXPECT_EQ(rom.state(), LpcIsp::State::Running);
    EXPECT_EQ(rom.flash()[0x1000], 0x00);
    EXPECT_EQ(rom.flash()[0x1100], 0xFF);
}

TEST(LpcEngine, DataGroupsAndChecksums) {
    LpcIsp rom;
    ASSERT_NO_FATAL_FAILURE(synchronise(rom));
    const std::string ones =
        "(________"
        "__\\`";  // eight 0xFF bytes
    EXPECT_EQ(said(rom, "W 268435456 8\r\n"), "0\r\n");
    EXPECT_EQ(said(rom, ones + "\r\n"), "");
    EXPECT_EQ(said(rom, "2041\r\n"), "RESEND\r\n");  // wrong sum: the group is dropped
    EXPECT_EQ(said(rom,
                   "(________"
                   "__\\\x7F"
                   "\r\n"),
              "");
    EXPECT_EQ(said(rom, "2040\r\n"), "RESEND\r\n");  // right sum, but a bad character
    EXPECT_EQ(said(rom, ones + "\r\n2040\r\n"), "OK\r\n");
    EXPECT_EQ(said(rom, "M 268435456 268435460 4\r\n"), "0\r\n");
    EXPECT_EQ(said(rom, "M 268435456 268435464 4\r\n"), "10\r\n0\r\n");
}

// An erase takes its time: the reply and everything received meanwhile wait for it.
TEST(LpcEngine, BusyEraseHoldsInputAndOutput) {
    LpcConfig config;
    config.eraseTime = 100ms;
    LpcIsp rom(config);
    ASSERT_NO_FATAL_FAILURE(synchronise(rom));
    EXPECT_EQ(said(rom, "U 23130\r\nP 0 1\r\n"), "0\r\n0\r\n");
    EXPECT_EQ(said(rom, "E 0 1\r\nJ\r\n"), "");
    EXPECT_EQ(rom.deadline(), kStart + 200ms);
    EXPECT_TRUE(rom.takeBytes(kStart + 199ms).empty());
    Bytes out = rom.takeBytes(kStart + 200ms);
    EXPECT_EQ(std::string(out.begin(), out.end()), "0\r\n0\r\n637615927\r\n");
    EXPECT_EQ(rom.deadline(), Clock::time_point::max());
}

// A late answer to "?": a "?" sent again meanwhile is echoed after it and starts the
// synchronisation line, which then does not read "Synchronized".
TEST(LpcEngine, LateSynchronisationAnswer) {
    LpcConfig config;
    config.syncTime = 300ms;
    LpcIsp rom(config);
    EXPECT_EQ(said(rom, "?"), "");
    EXPECT_EQ(said(rom, "?", kStart + 100ms), "");
    EXPECT_EQ(said(rom, "", kStart + 300ms), "Synchronized\r\n?");
    EXPECT_EQ(said(rom, "Synchronized\r\n", kStart + 300ms), "Synchronized\r\n");
    EXPECT_EQ(rom.state(), LpcIsp::State::AutoBaud);
}

Bytes hidCommand(uint8_t type, uint32_t address, uint32_t count, uint8_t format = 0) {
    return {1,
            type,
            type,
            uint8_t(address >> 24),
            uint8_t(address >> 16),
            uint8_t(address >> 8),
            uint8_t(address),
            format,
            uint8_t(count >> 24),
            uint8_t(count >> 16),
            uint8_t(count >> 8),
            uint8_t(count),
            0,
            0,
            0,
            0,
            0};
}

std::vector<Bytes> exchange(SdpEngine& engine, const std::vector<Bytes>& reports, Clock::time_point at = kStart) {
    for (const Bytes& r : reports) engine.receive(r.data(), r.size(), at);
    return engine.take(at);
}

Bytes report(uint8_t id, Bytes payload, size_t size) {
    payload.resize(size, 0);
    payload.insert(payload.begin(), id);
    return payload;
}

TEST(SdpEngine, HidReports) {
    SdpEngine rom(SdpEngine::Transport::Hid);
    const Bytes hab = report(3, {0x56, 0x78, 0x78, 0x56}, 4);
    EXPECT_EQ(exchange(rom, {hidCommand(0x05, 0, 0)}),
              std::vector<Bytes>({hab, report(4, {0xF0, 0xF0, 0xF0, 0xF0}, 64)}));

    Bytes data(1500);
    for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 3);
    Bytes first(data.begin(), data.begin() + 1024), rest(data.begin() + 1024, data.end());
    std::vector<Bytes> replies = exchange(rom, {hidCommand(0x04, 0x00910000, 1500, 0x20), report(2, first, 1024),
                                                report(2, rest, 1024)});  // the last report is padded
    EXPECT_EQ(replies, std::vector<Bytes>({hab, report(4, {0x88, 0x88, 0x88, 0x88}, 64)}));
    EXPECT_EQ(rom.read(0x00910000, 1500), data);
    EXPECT_EQ(rom.read(0x00910000 + 1500, 4), Bytes(4, 0));

    replies = exchange(rom, {hidCommand(0x01, 0x00910000, 100, 0x20)});
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[1], report(4, Bytes(data.begin(), data.begin() + 64), 64));
    EXPECT_EQ(replies[2], report(4, Bytes(data.begin() + 64, data.begin() + 100), 64));

    EXPECT_EQ(exchange(rom, {hidCommand(0x0B, 0x00910400, 0)}), std::vector<Bytes>({hab}));
    EXPECT_TRUE(rom.jumped());
    EXPECT_EQ(rom.jumpAddress(), 0x00910400u);
    uint32_t base = 0;
    EXPECT_EQ(rom.image(base), data);
    EXPECT_EQ(base, 0x00910000u);
}

TEST(SdpEngine, SerialFramingAndFaults) {
    const Bytes hab = {0x56, 0x78, 0x78, 0x56};
    auto bytes = [](const Bytes& command) { return Bytes(command.begin() + 1, command.end()); };
    auto feed = [](SdpEngine& rom, const Bytes& in, Clock::time_point at = kStart) {
        for (uint8_t b : in) rom.receive(&b, 1, at);  // one byte at a time: framing from the stream alone
        return rom.takeBytes(at);
    };

    SdpConfig early;
    early.earlyReply = 10;
    early.completion = 0x12345678;
    SdpEngine rom(SdpEngine::Transport::Serial, early);
    EXPECT_EQ(feed(rom, {0x23, 0x45, 0x45, 0x23}), Bytes({0x23, 0x45, 0x45, 0x23}));
    EXPECT_EQ(feed(rom, bytes(hidCommand(0x04, 0x1000, 20))), Bytes());
    Bytes reply = feed(rom, Bytes(10, 0xAB));
    EXPECT_EQ(reply, Bytes({0x56, 0x78, 0x78, 0x56, 0xF0, 0xF0, 0xF0, 0xF0}));  // the answer comes early
    EXPECT_EQ(rom.read(0x1000, 12), Bytes({0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0, 0}));
    EXPECT_EQ(feed(rom, bytes(hidCommand(0x04, 0x2000, 4))), Bytes());
    EXPECT_EQ(feed(rom, {1, 2, 3, 4}), Bytes({0x56, 0x78, 0x78, 0x56, 0x78, 0x56, 0x34, 0x12}));  // after 4 < 10 bytes

    SdpConfig failing;
    failing.afterJump = true;
    failing.afterJumpWord = 0x8D000000;
    failing.afterJumpDelay = 50ms;
    SdpEngine loader(SdpEngine::Transport::Serial, failing);
    EXPECT_EQ(feed(loader, bytes(hidCommand(0x0B, 0x00907000, 0))), hab);
    EXPECT_EQ(loader.deadline(), kStart + 50ms);
    EXPECT_EQ(loader.takeBytes(kStart + 50ms), Bytes({0, 0, 0, 0x8D}));

    // An LPC probe first ("?" and a line): the ROM forgets it after a pause, and the next
    // command is read in step.
    SdpEngine probed(SdpEngine::Transport::Serial);
    EXPECT_EQ(feed(probed, {'?', 'S', 'y', 'n', '\r', '\n'}), Bytes());
    EXPECT_EQ(feed(probed, bytes(hidCommand(0x05, 0, 0)), kStart + 1s),
              Bytes({0x56, 0x78, 0x78, 0x56, 0xF0, 0xF0, 0xF0, 0xF0}));
    // Restarted after a jump, the ROM answers again and still holds the memory written.
    EXPECT_EQ(feed(probed, bytes(hidCommand(0x04, 0x3000, 2)), kStart + 1s), Bytes());
    EXPECT_EQ(feed(probed, {7, 8}, kStart + 1s).size(), 8u);
    EXPECT_EQ(feed(probed, bytes(hidCommand(0x0B, 0x3000, 0)), kStart + 1s), hab);
    EXPECT_EQ(feed(probed, bytes(hidCommand(0x05, 0, 0)), kStart + 1s), Bytes()) << "gone after the jump";
    probed.restart();
    EXPECT_EQ(feed(probed, bytes(hidCommand(0x05, 0, 0)), kStart + 2s).size(), 8u);
    EXPECT_EQ(probed.read(0x3000, 2), Bytes({7, 8}));

    SdpConfig quiet;
    quiet.silent = true;
    SdpEngine silent(SdpEngine::Transport::Serial, quiet);
    EXPECT_EQ(feed(silent, {0x23, 0x45, 0x45, 0x23}), Bytes());
    EXPECT_EQ(feed(silent, bytes(hidCommand(0x05, 0, 0))), Bytes());
}

}  // namespace
