// Serial streams on a pseudo-terminal pair made by the test: the settings the port gets
// (checked from the test's own end), their restoration, bytes both ways, and the framed
// variant.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "aCRC8.h"
#include "aStream.h"

namespace {

// Each test opens a pseudo-terminal pair; the stream opens the slave by its path, while the test
// reads the slave's settings through its own descriptor and talks to the far side through master.
struct Pty : ::testing::Test {
    int master = -1;
    int slave = -1;
    std::string path;
    void SetUp() override {
        char name[256];
        ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
        path = name;
    }
    void TearDown() override {
        close(slave);
        close(master);
    }
    termios settings() {
        termios t{};
        EXPECT_EQ(tcgetattr(slave, &t), 0);
        return t;
    }
    // Collects up to count bytes from master, waiting at most 5 s for each chunk; a timeout or a
    // failed read returns what arrived so far.
    std::string readMaster(size_t count) {
        std::string out;
        while (out.size() < count) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 5000) != 1) break;
            char buf[256];
            ssize_t n = read(master, buf, std::min(sizeof(buf), count - out.size()));
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
};

// Retries up to 500 times while the stream answers aErrNotReady, and reports aErrTimeout if the
// bytes never come.
aErr readAll(aStream* s, uint8_t* buffer, size_t count) {
    for (int i = 0; i < 500; i++) {
        aErr err = aStream_Read(s, buffer, count);
        if (err != aErrNotReady) return err;
    }
    return aErrTimeout;
}

TEST_F(Pty, SettingsAppliedAndRestored) {
    // Rate selectors 0 to 7 map to B2400 through B230400, and a stopBits of 1 sets CSTOPB.
    struct Case {
        uint32_t rate, parity, dataBits, stopBits;
        speed_t speed;
    } cases[] = {
        {0, 0, 0, 0, B2400},  {1, 0, 0, 0, B4800},  {2, 1, 1, 0, B9600},   {3, 0, 1, 1, B19200},
        {4, 0, 0, 0, B38400}, {5, 1, 0, 0, B57600}, {6, 0, 0, 1, B115200}, {7, 1, 0, 1, B230400},
    };
    termios before = settings();
    // The slave starts in canonical echo mode at 1200 baud, settings the stream replaces, so
    // finding them again after destroy shows they were restored.
    before.c_lflag |= ICANON | ECHO;
    cfsetspeed(&before, B1200);
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &before), 0);

    for (const Case& c : cases) {
        aStream* s = nullptr;
        ASSERT_EQ(aStream_CreateSerial(path.c_str(), c.rate, c.parity, c.dataBits, c.stopBits, &s), aErrNone);
        termios t = settings();
        EXPECT_EQ(cfgetospeed(&t), c.speed) << c.rate;
        EXPECT_EQ(cfgetispeed(&t), c.speed) << c.rate;
        // A pseudo-terminal forces CS8 and clears PARENB whatever is asked for, so the
        // parity selector shows only in IGNPAR here.
        EXPECT_EQ((t.c_iflag & IGNPAR) != 0, c.parity != 0);
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.stopBits == 1);
        EXPECT_TRUE(t.c_cflag & CREAD);
        EXPECT_TRUE(t.c_cflag & CLOCAL);
        EXPECT_TRUE(t.c_iflag & IGNBRK);
        EXPECT_EQ(t.c_iflag & (ICRNL | IXON | ISTRIP), 0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
        // VMIN and VTIME of zero make a read return at once with whatever is there, which is how a
        // read can answer aErrNotReady instead of waiting.
        EXPECT_EQ(t.c_cc[VMIN], 0);
        EXPECT_EQ(t.c_cc[VTIME], 0);
        ASSERT_EQ(aStream_Destroy(&s), aErrNone);

        termios after = settings();
        EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B1200));
        EXPECT_EQ(after.c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO));
    }
}

TEST_F(Pty, RejectedArguments) {
    struct Case {
        const char* path;
        uint32_t rate, dataBits, stopBits;
        aErr result;
    } cases[] = {
        {nullptr, 6, 0, 0, aErrParam},
        {"", 6, 2, 0, aErrParam},
        {"", 6, 0, 2, aErrParam},
        {"", 8, 0, 0, aErrParam},
        {"/dev/no-such-port", 6, 0, 0, aErrNotFound},
    };
    for (const Case& c : cases) {
        // An empty path in a case means the test's own pty, so only the argument under test is out
        // of range: dataBits 2, stopBits 2 or rate 8.
        const char* p = c.path && !*c.path ? path.c_str() : c.path;
        // The output pointer is preset to a non-null value to show that a rejected creation sets
        // it to null.
        aStream* s = reinterpret_cast<aStream*>(this);
        EXPECT_EQ(aStream_CreateSerial(p, c.rate, 0, c.dataBits, c.stopBits, &s), c.result);
        EXPECT_EQ(s, nullptr);
        s = reinterpret_cast<aStream*>(this);
        EXPECT_EQ(aStream_CreateSerial_Packetized(p, c.rate, 0, c.dataBits, c.stopBits, &s), c.result);
        EXPECT_EQ(s, nullptr);
    }
}

TEST_F(Pty, BytesBothWays) {
    aStream* s = nullptr;
    ASSERT_EQ(aStream_CreateSerial(path.c_str(), 6, 0, 0, 0, &s), aErrNone);
    uint8_t byte;
    // Nothing has arrived yet, so the read answers aErrNotReady at once rather than blocking.
    EXPECT_EQ(aStream_Read(s, &byte, 1), aErrNotReady);

    // Zero, 0xFF, CR, LF and 0x11 must reach master unchanged, with OPOST off.
    const uint8_t out[] = {'a', 0x00, 0xFF, '\r', '\n', 0x11};
    ASSERT_EQ(aStream_Write(s, out, sizeof(out)), aErrNone);
    EXPECT_EQ(readMaster(sizeof(out)), std::string(reinterpret_cast<const char*>(out), sizeof(out)));

    // Six bytes including the embedded zero; CR stays CR with ICRNL off and 0x03 arrives as data
    // with ISIG off.
    const char in[] = "x\r\n\x03\x00y";
    ASSERT_EQ(write(master, in, 6), 6);
    uint8_t buf[6];
    ASSERT_EQ(readAll(s, buf, 6), aErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 6), std::string(in, 6));
    aStream_Destroy(&s);
}

TEST_F(Pty, FramedPacketsBothWays) {
    aStream* s = nullptr;
    // Rate selector 6 is 115200 baud; the framed serial stream sends the same five-byte frame as
    // the fake-transport framing test.
    ASSERT_EQ(aStream_CreateSerial_Packetized(path.c_str(), 6, 0, 0, 0, &s), aErrNone);
    const uint8_t packet[] = {0x04, 0x00};
    ASSERT_EQ(aStream_Write(s, packet, 2), aErrNone);
    EXPECT_EQ(readMaster(5), std::string("\x02\x04\x02\x3B\x00", 5));

    // [0x04, 0x02, 0x00, 0x01] with its CRC 0x1F, COBS-encoded.
    const char frame[] = "\x03\x04\x02\x03\x01\x1F\x00";
    ASSERT_EQ(write(master, frame, 7), 7);
    uint8_t buf[4];
    ASSERT_EQ(readAll(s, buf, 4), aErrNone);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 4), (std::vector<uint8_t>{0x04, 0x02, 0x00, 0x01}));
    aStream_Destroy(&s);
}

}  // namespace
