// The mvsim program itself: its transports, log, fault switches and shutdown.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <termios.h>

#include "harness.h"
#include "wire.h"

using namespace harness;

namespace {

// Builds a single-module configuration (serial 5A5A0001, tcp = 0, heartbeats off) and appends the
// switches under test; the strings are joined as they are, so each extra key must end with its own
// newline, as every caller's does.
std::string module(const std::string& extra) {
    return "[module m]\nserial = 5A5A0001\ntcp = 0\nheartbeat = 0\n" + extra;
}

// The model request and its answer; the reply's last byte is the model 17, which the program's log
// writes in hex as 11.
const Bytes kModelGet{2, 3, 3, 0x48, 0x20};
const Bytes kModelReply{2, 4, 3, 0x08, 0x00, 17};

TEST(SimProgram, TcpLinkWithHeartbeatsAndCleanStop) {
    // Written out instead of using module() because this test needs heartbeat = 1; module() sets
    // heartbeat = 0, so in the other tests no heartbeat comes between a request and its reply.
    SimProcess sim("[module m]\nserial = 5A5A0001\ntcp = 0\nheartbeat = 1\n");
    ASSERT_TRUE(sim.ready());
    Client c(sim.tcpPort(0x5A5A0001));
    ASSERT_TRUE(c.connected());
    c.send({0xAD, 0x00});
    EXPECT_EQ(c.reply(), (Bytes{0x02, 0x00}));
    c.send(kModelGet);
    EXPECT_EQ(c.reply(), kModelReply);

    // Heartbeats come every 100 ms; the host's answer is recorded.
    EXPECT_EQ(c.packet(), (Bytes{0x02, 0x02, 0x00, 0x00}));
    // The host's answer carries 2 in its last byte, and that byte is the number the log line
    // reports.
    c.send({0x02, 0x02, 0x00, 0x02});
    EXPECT_TRUE(sim.waitLog("heartbeat-answer 2 ok"));
    c.send({0xAF, 0x01, 0x01});
    EXPECT_TRUE(sim.waitLog("EV L1 5A5A0001 forceroute 1"));
    EXPECT_TRUE(sim.waitLog("RX L1 5A5A0001 02 03 03 48 20"));
    EXPECT_TRUE(sim.waitLog("TX L1 5A5A0001 02 04 03 08 00 11"));

    // SIGTERM: a "down" heartbeat, the connection closes, exit status 0.
    EXPECT_EQ(sim.stop(), 0);
    std::optional<Bytes> p;
    // Heartbeats queued before the shutdown still arrive; the loop skips every {2, 2, 0, 0} packet
    // and stops at the first other packet, or when packet() yields nothing, in which case the next
    // check fails.
    while ((p = c.packet()) && *p == Bytes{0x02, 0x02, 0x00, 0x00}) {}
    EXPECT_EQ(p, (Bytes{0x02, 0x02, 0x00, 0x01}));
    EXPECT_TRUE(c.closedByPeer());
    EXPECT_EQ(sim.countLog("EV SIM - shutdown"), 1u);
}

TEST(SimProgram, DropsEveryNthReply) {
    SimProcess sim(module("drop_every = 2\n"));
    ASSERT_TRUE(sim.ready());
    Client c(sim.tcpPort(0x5A5A0001));
    c.send(kModelGet);
    // An echo request between the two model requests: with drop_every = 2 the second reply is the
    // one dropped, so two model replies arrive back to back and the log shows the echo with 23
    // written as 17.
    c.send({2, 2, 23, 1});
    c.send(kModelGet);
    EXPECT_EQ(c.reply(), kModelReply);
    EXPECT_EQ(c.reply(), kModelReply) << "the echo in between was dropped";
    EXPECT_TRUE(sim.waitLog("DROP L1 5A5A0001 02 02 17 01"));
}

TEST(SimProgram, IgnoresMagicAndCorruptsReplies) {
    SimProcess sim(module("no_magic = on\ncorrupt_every = 1\ncorrupt_byte = -1\n"));
    ASSERT_TRUE(sim.ready());
    Client c(sim.tcpPort(0x5A5A0001));
    // The magic request gets no answer, so the first reply read is the model reply; corrupt_byte =
    // -1 picked its last byte, and the corruption XORs it with 0x55, turning 17 (0x11) into 0x44.
    c.send({0xAD, 0x00});
    c.send(kModelGet);
    EXPECT_EQ(c.reply(), (Bytes{2, 4, 3, 0x08, 0x00, 17 ^ 0x55})) << "no magic answer comes first";
    EXPECT_TRUE(sim.waitLog("magic-ignored"));
}

TEST(SimProgram, ClosesAfterNPackets) {
    // With close_after = 2 the connection closes when the second packet arrives, before it is
    // answered; the first request is still answered.
    SimProcess sim(module("close_after = 2\n"));
    ASSERT_TRUE(sim.ready());
    Client c(sim.tcpPort(0x5A5A0001));
    c.send(kModelGet);
    EXPECT_EQ(c.reply(), kModelReply);
    c.send(kModelGet);
    EXPECT_TRUE(c.closedByPeer()) << "the second request is not answered";
    EXPECT_TRUE(sim.waitLog("close after 2 packets"));
}

TEST(SimProgram, RefusesConnectionsForAWhile) {
    SimProcess sim(module("refuse_for = 600000\n"));
    ASSERT_TRUE(sim.ready());
    // refuse_for is long enough that this first connect is refused; the client keeps the connect's
    // errno in its error field.
    Client c(sim.tcpPort(0x5A5A0001));
    EXPECT_FALSE(c.connected());
    EXPECT_EQ(c.error, ECONNREFUSED);
}

TEST(SimProgram, SingleClientTurnsAwayASecond) {
    SimProcess sim(module("single_client = on\n"));
    ASSERT_TRUE(sim.ready());
    int port = sim.tcpPort(0x5A5A0001);
    Client first(port);
    first.send(kModelGet);
    EXPECT_EQ(first.reply(), kModelReply);
    // The second client is closed by the program while the first keeps its connection and keeps
    // being answered; the log names the address turned away.
    Client second(port);
    EXPECT_TRUE(second.closedByPeer());
    EXPECT_TRUE(sim.waitLog("busy 127.0.0.1"));
    first.send(kModelGet);
    EXPECT_EQ(first.reply(), kModelReply);
}

TEST(SimProgram, ResetDropsTheConnectionAfterItsAcknowledgement) {
    SimProcess sim(module("delay = 50\n"));
    ASSERT_TRUE(sim.ready());
    int port = sim.tcpPort(0x5A5A0001);
    Client c(port);
    // The LED is set to 9 and the module reset with no save in between; both acknowledgements
    // arrive before the connection drops, and a new connection reads the LED as 0 because the
    // unsaved setting was lost in the restart.
    c.send({2, 4, 3, 0x84, 0x20, 9});
    c.send({2, 3, 3, 0x8B, 0x20});
    EXPECT_EQ(c.reply(), (Bytes{2, 3, 3, 0xC4, 0x00}));
    EXPECT_EQ(c.reply(), (Bytes{2, 3, 3, 0xCB, 0x00}));
    EXPECT_TRUE(c.closedByPeer());
    Client again(port);
    again.send({2, 3, 3, 0x44, 0x20});
    EXPECT_EQ(again.reply(), (Bytes{2, 4, 3, 0x04, 0x00, 0})) << "the LED setting was not saved";
}

// How a restart ends a TCP connection (reboot_ends): with a reset, with an orderly close, or
// not at all until the host's next bytes meet a reset. The module answers on a new connection.
TEST(SimProgram, RestartEndsTheConnectionAsConfigured) {
    using Ending = Client::Ending;
    // Each value of reboot_ends with the ending the host should see; "silent" shares Ending::Reset
    // with "reset", so the check below tells them apart by the value string.
    struct Case {
        const char* value;
        Ending ending;
    } cases[] = {{"reset", Ending::Reset}, {"close", Ending::Orderly}, {"silent", Ending::Reset}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        SimProcess sim(module(std::string("reboot_ends = ") + c.value + "\n"));
        ASSERT_TRUE(sim.ready());
        int port = sim.tcpPort(0x5A5A0001);
        Client host(port);
        host.send({2, 3, 3, 0x8B, 0x20});
        EXPECT_EQ(host.reply(), (Bytes{2, 3, 3, 0xCB, 0x00}));
        // Only for "silent": the program logs kept-silent and sends nothing, and the reset comes
        // only when the host sends kModelGet, logged as stale-reset; ending() then reports that
        // reset.
        if (c.ending == Ending::Reset && std::string(c.value) == "silent") {
            ASSERT_TRUE(sim.waitLog("kept-silent"));
            EXPECT_TRUE(host.quiet());
            host.send(kModelGet);
            EXPECT_TRUE(sim.waitLog("stale-reset"));
        }
        EXPECT_EQ(host.ending(), c.ending);
        Client again(port);
        again.send(kModelGet);
        EXPECT_EQ(again.reply(), kModelReply);
    }
}

// Opens a terminal device in raw mode and reads whole frames byte by byte through an
// mvsim::FrameReader; if open fails, fd stays -1, which the tests check before use.
class Pty {
public:
    explicit Pty(const std::string& path) {
        fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) return;
        termios t{};
        tcgetattr(fd, &t);
        // Raw mode turns off echo and line editing, so frame bytes pass unchanged in both
        // directions.
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
    }
    ~Pty() {
        if (fd >= 0) close(fd);
    }
    void write(const Bytes& frame) {
        ASSERT_EQ(::write(fd, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    }
    std::optional<mvsim::Packet> packet(int ms = 5000) {
        // One deadline covers the whole frame: each poll waits only for the time left, and a
        // timeout or failed read gives nullopt; reader is a member, so its state carries from one
        // call to the next.
        auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        mvsim::Packet p;
        for (;;) {
            pollfd pf{fd, POLLIN, 0};
            if (poll(&pf, 1, msLeft(deadline)) <= 0) return std::nullopt;
            uint8_t b;
            if (read(fd, &b, 1) != 1) return std::nullopt;
            if (reader.feed(b, p) == mvsim::FrameReader::Complete) return p;
        }
    }
    // The bytes up to and with the next frame delimiter, as they came.
    Bytes frameBytes() {
        Bytes out;
        // b starts at 1 so the loop runs at least once; it ends after a 0 byte, kept in the
        // result, or returns what it has once 5000 ms pass with no byte.
        for (uint8_t b = 1; b != 0;) {
            pollfd pf{fd, POLLIN, 0};
            if (poll(&pf, 1, 5000) <= 0 || read(fd, &b, 1) != 1) return out;
            out.push_back(b);
        }
        return out;
    }
    int fd = -1;
    mvsim::FrameReader reader;
};

TEST(SimProgram, SerialLinkOnAPseudoTerminal) {
    std::string dir = tempDir();
    std::string link = dir + "/tty";
    {
        SimProcess sim("[module m]\nserial = 5A5A0002\npty = " + link + "\nheartbeat = 0\n");
        ASSERT_TRUE(sim.ready());
        char target[256] = {};
        // The program made the path a symbolic link to its terminal device; one byte is held back
        // so target stays zero-terminated, and the target must match what ptyPath reports.
        ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
        EXPECT_EQ(sim.ptyPath(0x5A5A0002), target);

        Pty tty(link);
        ASSERT_GE(tty.fd, 0);
        tty.write(mvsim::encodeFrame(mvsim::Packet(0xAD, {})));
        EXPECT_EQ(tty.packet(), mvsim::Packet(0x02, {}));

        Bytes damaged = mvsim::encodeFrame(mvsim::Packet(0x02, {3, 0x48, 0x20}));
        // Flips the lowest bit of the byte before the frame's last, so the frame check fails; the
        // program logs bad-frame and still answers the intact frame sent after it.
        damaged[damaged.size() - 2] ^= 0x01;
        tty.write(damaged);
        EXPECT_TRUE(sim.waitLog("bad-frame"));
        tty.write(mvsim::encodeFrame(mvsim::Packet(0x02, {3, 0x48, 0x20})));
        EXPECT_EQ(tty.packet(), mvsim::Packet(0x02, {3, 0x08, 0x00, 17}));
        EXPECT_EQ(sim.stop(), 0);
    }
    // After stop() and the end of sim's scope; lstat checks the link itself rather than its
    // target.
    struct stat st {};
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "the link is removed on exit";
    rmdir(dir.c_str());
}

// The loader start over TCP: the connection is reset and new ones are refused until the loader
// runs; then, once the host has found it, it says that it runs.
TEST(SimProgram, LoaderStartResetsTheConnectionAndComesBack) {
    SimProcess sim(module("loader_start_ms = 1000\n"));
    ASSERT_TRUE(sim.ready());
    int port = sim.tcpPort(0x5A5A0001);
    Client c(port);
    // A prepare at 0x20000000 is answered with block size 0x0200 (512), one data byte 0x55 is
    // acknowledged with count 1, and the load command {95, 2} then takes the module away
    // unanswered.
    c.send({2, 7, 95, 3, 0, 0x20, 0, 0, 0});
    EXPECT_EQ(c.reply(), (Bytes{2, 5, 95, 7, 0, 2, 0}));
    c.send({2, 3, 95, 1, 0x55});
    EXPECT_EQ(c.reply(), (Bytes{2, 3, 95, 1, 1}));
    c.send({2, 2, 95, 2});
    EXPECT_TRUE(c.closedByPeer(5000, true));
    Client refused(port);
    EXPECT_EQ(refused.error, ECONNREFUSED);

    std::unique_ptr<Client> back;
    // Retries a connect about every 20 ms for up to 10 s while the loader starts; each attempt
    // replaces the previous Client, and poll with no descriptors serves as the sleep.
    for (auto deadline = Clock::now() + std::chrono::seconds(10); Clock::now() < deadline;) {
        back = std::make_unique<Client>(port);
        if (back->connected()) break;
        poll(nullptr, 0, 20);
    }
    ASSERT_TRUE(back->connected());
    back->send({0xAD, 0x00});
    EXPECT_EQ(back->reply(), (Bytes{0x02, 0x00}));
    // After the magic answer the loader announces {95, 2, 0}; the query {95, 0} then gives
    // 0x20000000, the address prepared above.
    EXPECT_EQ(back->reply(), (Bytes{2, 3, 95, 2, 0})) << "the loader says it runs";
    back->send({2, 2, 95, 0});
    EXPECT_EQ(back->reply(), (Bytes{2, 6, 95, 0, 0x20, 0, 0, 0}));
}

// A restart on a serial line: the reset's acknowledgement, then a frame that fails its check,
// and nothing is heard until the module has started again.
TEST(SimProgram, RestartOnASerialLineLeavesABrokenFrameAndADeafSpell) {
    // pty = on lets the program choose the terminal's path, read back with ptyPath; the module
    // starts as a loader with loader_start_ms = 2000, the deaf spell waited out below.
    SimProcess sim("[module m]\nserial = 5A5A0002\npty = on\nheartbeat = 0\nstage = loader\nloader_start_ms = 2000\n");
    ASSERT_TRUE(sim.ready());
    Pty tty(sim.ptyPath(0x5A5A0002));
    ASSERT_GE(tty.fd, 0);
    tty.write(mvsim::encodeFrame(mvsim::Packet(0x02, {3, 0x8B, 0x20})));
    EXPECT_EQ(tty.packet(), mvsim::Packet(0x02, {3, 0xCB, 0x00}));
    // Right after the acknowledgement comes the broken frame, read raw up to and with its 0
    // delimiter.
    EXPECT_EQ(tty.frameBytes(), (Bytes{0x02, 0xFF, 0x00}));
    const Bytes magic = mvsim::encodeFrame(mvsim::Packet(0xAD, {}));
    tty.write(magic);
    EXPECT_EQ(tty.packet(300), std::nullopt) << "deaf while the loader starts";
    std::optional<mvsim::Packet> answer;
    // The magic request is sent again about every 100 ms, for up to 10 s, until one is answered.
    for (auto deadline = Clock::now() + std::chrono::seconds(10); !answer && Clock::now() < deadline;) {
        tty.write(magic);
        answer = tty.packet(100);
    }
    EXPECT_EQ(answer, mvsim::Packet(0x02, {}));
}

TEST(SimProgram, BadConfigurationIsReported) {
    // The unknown key bogus stands on the fourth line of this text, after [module m], serial and
    // tcp, which is the line the error names; the program never gets ready and exits with status
    // 1.
    SimProcess sim("[module m]\nserial = 1\ntcp = 0\nbogus = 1\n");
    EXPECT_FALSE(sim.ready());
    EXPECT_EQ(sim.stop(), 1);
    EXPECT_TRUE(sim.waitLog("line 4: unknown module key: bogus", 1, 1000));
}

}  // namespace
