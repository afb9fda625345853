// Packet framing (COBS + CRC-8) over a scripted transport, in both directions.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "FakeTransport.h"
#include "aCRC8.h"
#include "aStream.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Each test gets a framed stream over the fake's callbacks with the fake as ref; TearDown checks
// that destroying it calls the fake's del exactly once.
struct Framing : ::testing::Test {
    FakeTransport t;
    aStream* s = nullptr;
    void SetUp() override {
        ASSERT_EQ(aStream_CreateCobsEncoding(FakeTransport::get, FakeTransport::put, FakeTransport::write,
                                             FakeTransport::del, &t, &s),
                  aErrNone);
    }
    void TearDown() override {
        aStream_Destroy(&s);
        EXPECT_EQ(t.deletes, 1);
    }
    // Feeds a received frame and returns what the stream delivers, with the last
    // non-success result other than aErrNotReady in `failure`.
    Bytes receive(const Bytes& wire, aErr* failure = nullptr) {
        // The whole frame is queued at once, after which the fake answers aErrNotReady, so the
        // loop simply runs out its fixed count.
        t.bytes(wire);
        Bytes out;
        aErr last = aErrNone;
        // One call per wire byte, then enough to hand out a decoded packet.
        for (size_t i = 0; i < wire.size() + 2 * 30; i++) {
            uint8_t b;
            aErr err = aStream_Read(s, &b, 1);
            if (err == aErrNone)
                out.push_back(b);
            else if (err != aErrNotReady)
                last = err;
        }
        if (failure) *failure = last;
        return out;
    }
};

TEST_F(Framing, SmallPacketFrame) {
    ASSERT_EQ(aStream_Write(s, Bytes{0x04, 0x00}.data(), 2), aErrNone);
    // The packet plus its CRC byte 0x3B is COBS-encoded: code 0x02 covers 0x04, the zero becomes
    // code 0x02 covering 0x3B, and 0x00 ends the frame, all in one write call.
    EXPECT_EQ(t.written, (Bytes{0x02, 0x04, 0x02, 0x3B, 0x00}));
    EXPECT_EQ(t.writeCalls.size(), 1u);

    aErr failure;
    EXPECT_EQ(receive(t.written, &failure), (Bytes{0x04, 0x00}));
    EXPECT_EQ(failure, aErrNone);
}

TEST_F(Framing, LongestPacketBothWays) {
    Bytes packet{0x06, 28};
    for (int i = 0; i < 28; i++) packet.push_back(static_cast<uint8_t>(i * 37));  // zeros included
    ASSERT_EQ(aStream_Write(s, packet.data(), packet.size()), aErrNone);
    // 30 packet bytes, one CRC byte, one COBS code byte and the terminating zero make 33; every
    // zero inside the packet is encoded away.
    ASSERT_EQ(t.written.size(), 33u);
    EXPECT_EQ(t.written.back(), 0);
    EXPECT_EQ(std::count(t.written.begin(), t.written.end(), 0), 1);

    Bytes frame = t.written;
    EXPECT_EQ(receive(frame), packet);
}

TEST_F(Framing, RejectedFramesDeliverNothing) {
    // The second packet byte counts the bytes after it (0 in the small packet, 28 in the longest);
    // here it claims 5 with none following, under a correct CRC.
    uint8_t badLength[] = {0x04, 0x05, 0};
    badLength[2] = crc8_create(badLength, 2);
    struct Case {
        const char* name;
        Bytes wire;
        aErr failure;
    } cases[] = {
        {"corrupted CRC", {0x02, 0x04, 0x02, 0x3C, 0x00}, aErrPacket},
        {"length byte disagrees", {0x04, 0x04, 0x05, badLength[2], 0x00}, aErrPacket},
        {"too short", {0x02, 0x04, 0x00}, aErrPacket},
        {"code runs past the frame", {0x05, 0x04, 0x00}, aErrPacket},
        {"over-long", Bytes(33, 0x01), aErrPacket},
        {"empty", {0x00}, aErrNone},
    };
    for (Case& c : cases) {
        // Frames listed without their terminating zero get one, so the over-long case is 33 ones
        // plus a zero.
        if (c.wire.back() != 0) c.wire.push_back(0);
        aErr failure;
        EXPECT_TRUE(receive(c.wire, &failure).empty()) << c.name;
        EXPECT_EQ(failure, c.failure) << c.name;
        // The next good frame still comes through.
        EXPECT_EQ(receive({0x02, 0x04, 0x02, 0x3B, 0x00}), (Bytes{0x04, 0x00})) << c.name;
    }
}

TEST_F(Framing, WritesFrameEachCompletedPacket) {
    // A stray zero byte is rejected, two packets follow, the third is split over writes.
    Bytes data{0x00, 0x04, 0x00, 0x08, 0x01, 0x7F, 0x0A, 0x01};
    ASSERT_EQ(aStream_Write(s, data.data(), data.size()), aErrNone);
    // One write call per completed packet, 0x04 0x00 and 0x08 0x01 0x7F, while 0x0A 0x01 still
    // waits for its payload byte.
    EXPECT_EQ(t.writeCalls.size(), 2u);
    ASSERT_EQ(aStream_Write(s, Bytes{0x55, 0x00}.data(), 2), aErrNone);
    ASSERT_EQ(t.writeCalls.size(), 3u);

    Bytes frames = t.written;
    EXPECT_EQ(receive(frames), (Bytes{0x04, 0x00, 0x08, 0x01, 0x7F, 0x0A, 0x01, 0x55}));
}

TEST_F(Framing, FailedWriteIsReportedAfterTheRest) {
    t.writeResult = aErrIO;
    Bytes data{0x04, 0x00, 0x06, 0x00};
    EXPECT_EQ(aStream_Write(s, data.data(), data.size()), aErrIO);
    // The failing write of the first packet does not stop the second from being framed and sent;
    // the error comes back afterwards.
    EXPECT_EQ(t.writeCalls.size(), 2u);
}

TEST_F(Framing, PutIsUnframed) {
    uint8_t b = 0x41;
    // A single byte goes out through put, without framing.
    ASSERT_EQ(aStream_Write(s, &b, 1), aErrNone);
    EXPECT_EQ(t.written, Bytes{0x41});
    EXPECT_EQ(t.putCalls, 1u);
}

TEST(FramingCreate, NullOutput) {
    FakeTransport t;
    EXPECT_EQ(aStream_CreateCobsEncoding(FakeTransport::get, nullptr, nullptr, FakeTransport::del, &t, nullptr),
              aErrParam);
    // With no output callback and no place for the stream, creation answers aErrParam without
    // calling the transport's del.
    EXPECT_EQ(t.deletes, 0);
}

}  // namespace
