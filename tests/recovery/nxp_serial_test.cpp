// The LPC ISP client against the emulated boot loader on a pseudo-terminal: synchronisation,
// identification, programming with echo on and off, checksum groups and resends, whole
// return codes, and peers that are silent, drop a line or send nothing but garbage.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <random>
#include <thread>

#include "NXPSerialClass.h"
#include "boot_rom.h"
#include "lpc_isp.h"

namespace {

using bootrom::Emulator;

std::vector<uint8_t> randomBytes(size_t count, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> bytes(count);
    for (uint8_t& b : bytes) b = uint8_t(gen());
    return bytes;
}

// The recovery flow's programming sequence: unlock, prepare and erase every sector, echo as
// asked, then per chunk of at most 4096 bytes: write to RAM, prepare its sectors, copy.
aErr program(NXPSerialClass& isp, const std::vector<uint8_t>& image, bool echo) {
    aErr err;
    if ((err = isp.Unlock()) || (err = isp.Prepare(0, 29)) || (err = isp.Erase(0, 29)) || (err = isp.SetEcho(echo)))
        return err;
    for (uint32_t offset = 0; offset < image.size(); offset += 4096) {
        uint32_t chunk = std::min<uint32_t>(4096, uint32_t(image.size()) - offset);
        if ((err = isp.Write(NXPSerialClass::WRITE_ADDRESS, chunk, image.data() + offset)) ||
            (err = isp.Prepare(NXPSerialClass::SectorFromAddress(offset),
                               NXPSerialClass::SectorFromAddress(offset + chunk - 1))) ||
            (err = isp.CopyToFlash(offset, NXPSerialClass::WRITE_ADDRESS, isp.CopyLength(chunk))))
            return err;
    }
    return aErrNone;
}

// An emulated boot loader with the given settings and a client connected to it; each start
// begins afresh.
struct Isp : ::testing::Test {
    std::unique_ptr<NXPSerialClass> client;
    std::unique_ptr<Emulator> emu;
    void start(const std::vector<std::string>& settings = {}) {
        client.reset();
        emu = std::make_unique<Emulator>("lpc", settings);
        ASSERT_TRUE(emu->ready());
        client = std::make_unique<NXPSerialClass>();
        ASSERT_EQ(client->Connect(emu->port().c_str(), 115200), aErrNone);
    }
    void startSynced(const std::vector<std::string>& settings = {}) {
        ASSERT_NO_FATAL_FAILURE(start(settings));
        ASSERT_EQ(client->Sync(), aErrNone);
    }
};

// The client wired straight to the boot loader's engine (the one the virtual module serves),
// on a clock of its own: every pause the client takes moves that clock, and whatever the
// engine has answered by then is there to read. What the client gets, a late answer or a
// missing one, does not depend on how the machine schedules two programs. A slow line gives
// the client the engine's answers one byte per msPerByte.
class WiredIsp : public NXPSerialClass {
public:
    explicit WiredIsp(const std::vector<std::string>& settings, int msPerByte = 0) : perByte_(msPerByte) {
        rom::LpcConfig config;
        for (const std::string& setting : settings) {
            const size_t eq = setting.find('=');
            std::string error;
            EXPECT_TRUE(rom::setLpcOption(config, setting.substr(0, eq), setting.substr(eq + 1), error)) << error;
        }
        engine_ = std::make_unique<rom::LpcIsp>(config);
        engine_->onEvent = [this](const std::string& event) { events.push_back(event); };
        stream = aStream_Create(sGet, nullptr, sWrite, nullptr, this);
        baudRate = 115200;
    }
    const rom::LpcIsp& rom() const { return *engine_; }
    std::vector<std::string> events;  // the engine's

protected:
    void Sleep(uint32_t milliseconds) override {
        now_ += std::chrono::milliseconds(milliseconds);
        engine_->advance(now_);
    }

private:
    static aErr sGet(uint8_t* byte, void* reference) {
        auto* self = static_cast<WiredIsp*>(reference);
        for (uint8_t b : self->engine_->takeBytes(self->now_)) {
            self->lineFree_ = std::max(self->lineFree_, self->now_) + self->perByte_;
            self->pending_.emplace_back(b, self->lineFree_);
        }
        if (self->pending_.empty() || self->pending_.front().second > self->now_) return aErrNotReady;
        *byte = self->pending_.front().first;
        self->pending_.pop_front();
        return aErrNone;
    }
    static aErr sWrite(const uint8_t* data, size_t count, void* reference) {
        auto* self = static_cast<WiredIsp*>(reference);
        self->engine_->receive(data, count, self->now_);
        return aErrNone;
    }

    std::unique_ptr<rom::LpcIsp> engine_;
    rom::Clock::time_point now_ = rom::Clock::time_point() + std::chrono::hours(1);
    std::chrono::milliseconds perByte_;
    rom::Clock::time_point lineFree_ = now_;                          // when the line has passed on the last byte
    std::deque<std::pair<uint8_t, rom::Clock::time_point>> pending_;  // each byte, and when it arrives
};

TEST(IspHelpers, SectorsCopyLengthsErrorTextsWaitTimes) {
    struct {
        uint32_t address;
        int sector;
    } sectors[] = {
        {0, 0},        {0xFFF, 0},    {0x1000, 1},   {0xFFFF, 15},  {0x10000, 16},
        {0x17FFF, 16}, {0x18000, 17}, {0x7FFFF, 29}, {0x80000, 30}, {0xFFFFFFFF, 30},
    };
    for (const auto& c : sectors) EXPECT_EQ(NXPSerialClass::SectorFromAddress(c.address), c.sector) << c.address;

    NXPSerialClass isp;
    struct {
        uint32_t count, length;
    } lengths[] = {{1, 256}, {256, 256}, {257, 512}, {1000, 1024}, {1025, 4096}, {4096, 4096}, {5000, 5000}};
    for (const auto& c : lengths) EXPECT_EQ(isp.CopyLength(c.count), c.length) << c.count;

    struct {
        const char* line;
        const char* text;
    } texts[] = {
        {"0\r\n", "CMD_SUCCESS"}, {"10\r\n", "COMPARE_ERROR"}, {"19", "CODE_READ_PROTECTION_ENABLED"},
        {"0x0F", "CMD_LOCKED"},   {"25", "Unknown error"},     {"-1", "Unknown error"},
    };
    for (const auto& c : texts) EXPECT_STREQ(NXPSerialClass::GetErrorText(c.line), c.text) << c.line;

    EXPECT_EQ(NXPSerialClass::WAIT_TIME_MS(14, 115200), 2u);
    EXPECT_EQ(NXPSerialClass::WAIT_TIME_MS(4, 9600), 6u);
    EXPECT_EQ(NXPSerialClass::WAIT_TIME_MS(100, 0), 1u);
}

TEST(IspHelpers, Uuencoding) {
    struct {
        std::vector<uint8_t> bytes;
        std::string line;
    } cases[] = {
        {{0, 0, 0}, "#````"},                     // a zero 6-bit value is the grave accent
        {{0x41, 0x42, 0x43, 0x44}, "$04)#1```"},  // the last group is padded with zero bytes
        {{0xFF, 0xFF, 0xFF}, "#____"},
    };
    for (const auto& c : cases) {
        char out[64];
        NXPSerialClass::uuencode(out, c.bytes.data(), c.bytes.size());
        EXPECT_EQ(out, c.line);
    }
    std::vector<uint8_t> full(45, 0x20);
    char out[64];
    NXPSerialClass::uuencode(out, full.data(), full.size());
    EXPECT_EQ(std::string(out).size(), 61u);
    EXPECT_EQ(out[0], 'M');
}

// The rate of the table that Connect picks, as the terminal shows it.
TEST(IspConnect, PicksTheRateAndReportsBadPorts) {
    int master, slave;
    char name[256];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    struct {
        uint32_t baud;
        speed_t speed;
        uint32_t rate;
    } cases[] = {
        {115200, B115200, 115200}, {100000, B115200, 115200}, {1000000, B9600, 9600},
        {0, B2400, 2400},          {230400, B230400, 230400}, {19200, B19200, 19200},
    };
    for (const auto& c : cases) {
        NXPSerialClass isp;
        ASSERT_EQ(isp.Connect(name, c.baud), aErrNone);
        termios t{};
        ASSERT_EQ(tcgetattr(slave, &t), 0);
        EXPECT_EQ(cfgetospeed(&t), c.speed) << c.baud;
        EXPECT_EQ(isp.baudRate, c.rate);
        EXPECT_EQ(isp.portName, name);
    }
    close(slave);
    close(master);

    NXPSerialClass isp;
    EXPECT_EQ(isp.Connect("/nonexistent/tty", 115200), aErrNotFound);
    char file[] = "/tmp/mv-isp-notatty-XXXXXX";
    int fd = mkstemp(file);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(isp.Connect(file, 115200), aErrIO);  // not a terminal
    close(fd);
    unlink(file);
    EXPECT_EQ(isp.Unlock(), aErrParam);  // no stream: nothing to talk to
}

class IspProgram : public Isp, public ::testing::WithParamInterface<bool> {};

// A whole recovery: identify, erase, program across 4 KB and 32 KB sectors, start.
TEST_P(IspProgram, FlashEqualsTheImage) {
    bool echo = GetParam();
    ASSERT_NO_FATAL_FAILURE(startSynced({"uid=1,0xFFFFFFFF,305419896,0x80000000"}));
    ASSERT_EQ(client->GetDeviceID(), aErrNone);
    EXPECT_EQ(client->deviceId[0], 1u);
    EXPECT_EQ(client->deviceId[1], 0xFFFFFFFFu);
    EXPECT_EQ(client->deviceId[2], 305419896u);
    EXPECT_EQ(client->deviceId[3], 0x80000000u);

    // Ends 1000 bytes into a 32 KB sector: the last copy is 1024 bytes.
    std::vector<uint8_t> image = randomBytes(0x11000 + 1000, 7);
    ASSERT_EQ(program(*client, image, echo), aErrNone);
    EXPECT_EQ(client->echo, echo);
    ASSERT_EQ(client->SetEcho(true), aErrNone);
    ASSERT_EQ(client->ExecuteFrom(0), aErrNone);
    EXPECT_TRUE(emu->waitLog("go 0x00000000"));
    std::vector<uint8_t> flash = emu->stopAndDump();
    ASSERT_EQ(flash.size(), 0x80000u);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
    EXPECT_EQ(flash[0x12000], 0xFF);  // past the last copy the flash stays erased
}

INSTANTIATE_TEST_SUITE_P(Isp, IspProgram, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "EchoOn" : "EchoOff"; });

// Lines of 45 bytes, a checksum after every 20 lines and after the last.
TEST_F(Isp, WriteSendsChecksumGroups) {
    ASSERT_NO_FATAL_FAILURE(startSynced());
    ASSERT_EQ(client->SetEcho(false), aErrNone);
    struct {
        uint32_t count;
        aErr result;
        std::vector<std::string> groups;
    } cases[] = {
        {6, aErrParam, {}},
        {0, aErrParam, {}},
        {4, aErrNone, {"checksum 4 bytes ok"}},
        {1800, aErrNone, {"checksum 900 bytes ok", "checksum 900 bytes ok"}},
        {1804, aErrNone, {"checksum 900 bytes ok", "checksum 900 bytes ok", "checksum 4 bytes ok"}},
    };
    std::vector<uint8_t> data = randomBytes(2000, 3);
    size_t seen = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(client->Write(NXPSerialClass::WRITE_ADDRESS, c.count, data.data()), c.result) << c.count;
        std::vector<std::string> groups = emu->logLines("EV checksum", seen + c.groups.size());
        ASSERT_EQ(groups.size(), seen + c.groups.size()) << c.count;
        for (size_t i = 0; i < c.groups.size(); i++)
            EXPECT_NE(groups[seen + i].find(c.groups[i]), std::string::npos) << groups[seen + i];
        seen = groups.size();
    }
    emu->stop();                                          // the whole log
    EXPECT_EQ(emu->logLines("EV command W").size(), 3u);  // refused counts send nothing
    EXPECT_EQ(emu->logLines("RX \"$").size(), 2u);        // 4 bytes: length character "$"
    EXPECT_EQ(emu->logLines("RX \"M").size(), 80u);       // 2 x 40 full lines
}

// A ROM takes about 100 ms to erase a sector: the answer to erasing all 30 comes after 3 s.
TEST_F(Isp, ErasingEverySectorTakesItsTime) {
    ASSERT_NO_FATAL_FAILURE(startSynced({"erase_ms=100"}));
    ASSERT_EQ(client->Unlock(), aErrNone);
    ASSERT_EQ(client->Prepare(0, 29), aErrNone);
    EXPECT_EQ(client->Erase(0, 29), aErrNone);
    EXPECT_EQ(client->Prepare(0, 0), aErrNone);  // and the next command is in step
}

// Two resend requests are survived (and the group really is sent again); a third ends the write.
TEST(IspWired, ResendRequests) {
    struct {
        const char* resend;
        aErr result;
    } cases[] = {
        {"resend=1", aErrNone},
        {"resend=2", aErrNone},
        {"resend=3", aErrTimeout},
        {"resend=always", aErrTimeout},
    };
    std::vector<uint8_t> image = randomBytes(2000, 11);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.resend);
        WiredIsp client({c.resend});
        ASSERT_EQ(client.Sync(), aErrNone);
        aErr err = program(client, image, false);
        EXPECT_EQ(err, c.result);
        if (err != aErrNone) continue;
        EXPECT_TRUE(std::equal(image.begin(), image.end(), client.rom().flash().begin()));
    }
}

// The whole return code counts: 10 and 20 end in "0" but are failures, with echo on or off.
TEST_F(Isp, WholeReturnCodeIsRead) {
    struct {
        const char* fault;
        bool echo;
        aErr (*call)(NXPSerialClass&);
    } cases[] = {
        {"wrong_code=C:10", true,
         [](NXPSerialClass& c) { return c.CopyToFlash(0, NXPSerialClass::WRITE_ADDRESS, 256); }},
        {"wrong_code=C:10", false,
         [](NXPSerialClass& c) { return c.CopyToFlash(0, NXPSerialClass::WRITE_ADDRESS, 256); }},
        {"wrong_code=P:20", true, [](NXPSerialClass& c) { return c.Prepare(0, 0); }},
        {"wrong_code=U:1", false, [](NXPSerialClass& c) { return c.Unlock(); }},
        {"wrong_code=W:10", true,
         [](NXPSerialClass& c) {
             uint8_t data[4] = {};
             return c.Write(NXPSerialClass::WRITE_ADDRESS, 4, data);
         }},
        {"wrong_code=N:10", true, [](NXPSerialClass& c) { return c.GetDeviceID(); }},
        {"wrong_code=A:10", true, [](NXPSerialClass& c) { return c.SetEcho(false); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fault) + (c.echo ? " echo on" : " echo off"));
        ASSERT_NO_FATAL_FAILURE(startSynced({c.fault}));
        if (!c.echo) {
            ASSERT_EQ(client->SetEcho(false), aErrNone);
        }
        EXPECT_EQ(c.call(*client), aErrParam);
        EXPECT_EQ(client->echo, c.echo);
    }
}

// An answer to "?" that comes late, after the client has sent "?" again: the boot loader took
// that "?" into its synchronisation line, which then fails. The client still synchronises,
// whether the answer is late by a little or by much, and the ROM is ready for commands. An
// answer still coming in over a slow line when the first wait ends is waited for instead.
TEST(IspWired, LateAnswerToTheSynchronisation) {
    struct {
        const char* late;
        int msPerByte;
        bool crossed;
    } cases[] = {
        {"sync_ms=0", 0, false},   {"sync_ms=40", 0, true},  {"sync_ms=300", 0, true},
        {"sync_ms=1000", 0, true}, {"sync_ms=10", 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.late) + ", " + std::to_string(c.msPerByte) + " ms a byte");
        WiredIsp client({c.late}, c.msPerByte);
        EXPECT_EQ(client.Sync(), aErrNone);
        const std::string failed = "synchronisation failed, back to baud-rate detection";
        EXPECT_EQ(std::count(client.events.begin(), client.events.end(), failed) > 0, c.crossed);
        EXPECT_EQ(client.rom().state(), rom::LpcIsp::State::Command);
        EXPECT_EQ(client.GetDeviceID(), aErrNone);
        EXPECT_EQ(client.deviceId[3], 0xCAFEBABEu);
    }
}

// A boot loader that stops answering, or loses one reply line, gives an error, not a hang;
// the synchronisation starts again after a lost "OK".
TEST(IspWired, SilenceAndDroppedLines) {
    using Call = aErr (*)(NXPSerialClass&);
    Call sync = [](NXPSerialClass& c) { return c.Sync(); };
    Call unlockAfterSync = [](NXPSerialClass& c) { return c.Sync() ? aErrNone : c.Unlock(); };
    Call writeAfterSync = [](NXPSerialClass& c) {
        std::vector<uint8_t> data(1800, 0x5A);
        return c.Sync() ? aErrNone : c.Write(NXPSerialClass::WRITE_ADDRESS, 1800, data.data());
    };
    Call idAfterSync = [](NXPSerialClass& c) { return c.Sync() ? aErrNone : c.GetDeviceID(); };
    struct {
        const char* fault;
        Call call;
        aErr result;
    } cases[] = {
        {"silent=on", sync, aErrNotReady},
        {"drop_line=2", sync, aErrNone},      // the OK after "Synchronized": synchronised anew
        {"drop_line=3", sync, aErrNotReady},  // the OK after the crystal frequency
        {"silent=U", unlockAfterSync, aErrParam},
        {"silent=W", writeAfterSync, aErrParam},
        {"drop_line=5", writeAfterSync, aErrIO},     // the OK of the first checksum
        {"drop_line=7", idAfterSync, aErrNotReady},  // the third word of the identifier
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        WiredIsp client({c.fault});
        EXPECT_EQ(c.call(client), c.result);
        EXPECT_EQ(client.deviceId[1], 0u);
    }
}

// A peer that sends nothing but one pattern, for ever: every operation ends with an error.
TEST(IspGarbage, EveryOperationEnds) {
    for (std::string pattern :
         {std::string("x7\r"), std::string("\n"), std::string("RESEND\r\n"), std::string(1, '\0')}) {
        SCOPED_TRACE("pattern \"" + pattern + "\" (" + std::to_string(pattern.size()) + " bytes)");
        int master, slave;
        char name[256];
        ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
        std::atomic<bool> stop{false};
        std::thread peer([&] {
            std::string flood;
            while (flood.size() < 1024) flood += pattern;
            while (!stop) {
                char sink[4096];
                while (read(master, sink, sizeof sink) > 0) {}  // whatever the host says
                pollfd p{master, POLLOUT, 0};
                if (poll(&p, 1, 10) == 1) (void)!write(master, flood.data(), flood.size());
            }
        });

        NXPSerialClass isp;
        ASSERT_EQ(isp.Connect(name, 115200), aErrNone);
        std::vector<uint8_t> data(1800, 1);
        EXPECT_NE(isp.Sync(), aErrNone);
        EXPECT_NE(isp.Unlock(), aErrNone);
        EXPECT_NE(isp.GetDeviceID(), aErrNone);
        EXPECT_NE(isp.Write(NXPSerialClass::WRITE_ADDRESS, 1800, data.data()), aErrNone);
        isp.echo = false;
        EXPECT_NE(isp.Write(NXPSerialClass::WRITE_ADDRESS, 1800, data.data()), aErrNone);
        EXPECT_NE(isp.Erase(0, 1), aErrNone);
        isp.Disconnect();
        stop = true;
        peer.join();
        close(slave);
        close(master);
    }
}

}  // namespace
