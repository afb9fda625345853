/*
 * Exercises the packet log, a fixed-size byte ring of records that each carry a direction, a
 * length byte and a payload. Each fixture test gets its own 16-byte ring, and TearDown destroys
 * it. Records go in through put and come out oldest first through takeAll, which empties the ring.
 * The cases cover eviction of old records, records too big for the ring, reads into short buffers,
 * wraparound and rejected arguments.
 */
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "aPacketLog.h"

namespace {

struct Record {
    uint8_t direction;
    std::vector<uint8_t> bytes;
    bool operator==(const Record&) const = default;
};

// Wraps aPacketLog_Put and passes the vector's own size, so tests can pass byte lists inline.
aErr put(aPacketLog* log, uint8_t direction, std::vector<uint8_t> bytes) {
    return aPacketLog_Put(log, direction, static_cast<uint32_t>(bytes.size()), bytes.data());
}

// Counts up from first and wraps at 256, so ramp(3, 0x40) gives 0x40 0x41 0x42 and each record's
// bytes tell it apart from the others.
std::vector<uint8_t> ramp(size_t n, uint8_t first = 1) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; i++) bytes[i] = static_cast<uint8_t>(first + i);
    return bytes;
}

std::vector<Record> takeAll(aPacketLog* log) {
    std::vector<Record> records;
    uint8_t direction = 0, buffer[256];
    uint32_t length = sizeof buffer;
    // Stops at the first failure, which on an empty log is aErrNotFound. length goes in as the
    // buffer's capacity and comes back as the record's size, so it is reset before every call.
    while (aPacketLog_Get(log, &direction, &length, buffer) == aErrNone) {
        records.push_back({direction, std::vector<uint8_t>(buffer, buffer + length)});
        length = sizeof buffer;
    }
    return records;
}

class PacketLog : public ::testing::Test {
protected:
    void TearDown() override { aPacketLog_Destroy(&log); }
    // Each record takes its payload plus two bytes, and at most 15 bytes may be in use, so one
    // record holds at most 13 payload bytes.
    aPacketLog* log = aPacketLog_Create(16);
};

TEST_F(PacketLog, NewRecordEvictsTheOldest) {
    ASSERT_NE(log, nullptr);
    ASSERT_EQ(put(log, aPACKETLOG_SENT, ramp(10)), aErrNone);
    ASSERT_EQ(put(log, aPACKETLOG_RECEIVED, ramp(3, 0x40)), aErrNone);
    // 10 + 2 and 3 + 2 bytes make 17, more than the ring holds, so the whole first record is
    // evicted rather than cut.
    EXPECT_EQ(takeAll(log), (std::vector<Record>{{aPACKETLOG_RECEIVED, ramp(3, 0x40)}}));
}

TEST_F(PacketLog, RecordTooLargeForTheRing) {
    ASSERT_EQ(put(log, aPACKETLOG_NOTE, ramp(2)), aErrNone);
    // 14 + 2 bytes would leave no byte free; the record already there stays.
    EXPECT_EQ(put(log, aPACKETLOG_SENT, ramp(14)), aErrOverrun);
    EXPECT_EQ(takeAll(log), (std::vector<Record>{{aPACKETLOG_NOTE, ramp(2)}}));
    EXPECT_EQ(put(log, aPACKETLOG_SENT, ramp(13)), aErrNone);
    EXPECT_EQ(takeAll(log), (std::vector<Record>{{aPACKETLOG_SENT, ramp(13)}}));
}

TEST_F(PacketLog, GetIntoASmallBufferLeavesTheRecord) {
    uint8_t direction = 0, buffer[64] = {};
    uint32_t length = 0;
    EXPECT_EQ(aPacketLog_Get(log, &direction, &length, buffer), aErrNotFound);
    ASSERT_EQ(put(log, aPACKETLOG_RECEIVED, ramp(6)), aErrNone);
    length = 4;
    // A short buffer gives aErrOverrun and puts the needed size into length. The buffer and the
    // record are left in place.
    EXPECT_EQ(aPacketLog_Get(log, &direction, &length, buffer), aErrOverrun);
    EXPECT_EQ(length, 6u);
    EXPECT_EQ(buffer[0], 0);
    length = sizeof buffer;
    EXPECT_EQ(aPacketLog_Get(log, &direction, &length, buffer), aErrNone);
    EXPECT_EQ(direction, aPACKETLOG_RECEIVED);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + length), ramp(6));
    // The record that survived the short read comes out exactly once.
    EXPECT_EQ(aPacketLog_Get(log, &direction, &length, buffer), aErrNotFound);
}

// Records of every size wrap around the ring's end; what comes out is always the newest
// records that fit, byte for byte.
TEST_F(PacketLog, RecordsWrapAroundTheRing) {
    std::deque<Record> expected;
    size_t used = 0;
    uint8_t next = 0;
    for (int step = 0; step < 200; step++) {
        size_t n = (step * 7) % 12;
        Record record{static_cast<uint8_t>(1 + step % 3), ramp(n, next)};
        next = static_cast<uint8_t>(next + n);
        ASSERT_EQ(put(log, record.direction, record.bytes), aErrNone) << step;
        used += n + 2;
        expected.push_back(record);
        // The model follows the ring's rule: a record costs n + 2 bytes, and the oldest records go
        // while 16 or more are in use. Steps 0 to 3 put 0, 7, 2 and 9 bytes, which cost 2 + 9 + 4
        // + 11 = 26, so the 0-byte and 7-byte records go and 15 bytes remain.
        while (used >= 16) {
            used -= expected.front().bytes.size() + 2;
            expected.pop_front();
        }
        // Every fifth step empties the log, compares it with the model, and then starts both empty
        // again.
        if (step % 5 == 4) {
            EXPECT_EQ(takeAll(log), std::vector<Record>(expected.begin(), expected.end())) << step;
            expected.clear();
            used = 0;
        }
    }
}

TEST(PacketLogArgs, RejectedInputs) {
    EXPECT_EQ(aPacketLog_Create(0), nullptr);
    aPacketLog* log = aPacketLog_Create(1024);
    ASSERT_NE(log, nullptr);
    // The length byte holds at most 255; a longer record would corrupt the ring.
    std::vector<uint8_t> big(256, 0xEE);
    // 256 does not fit in the length byte, so 255 is the largest payload that is accepted.
    EXPECT_EQ(aPacketLog_Put(log, aPACKETLOG_SENT, 256, big.data()), aErrParam);
    EXPECT_EQ(aPacketLog_Put(log, aPACKETLOG_SENT, 3, nullptr), aErrParam);
    EXPECT_EQ(aPacketLog_Put(nullptr, aPACKETLOG_SENT, 0, nullptr), aErrParam);
    EXPECT_EQ(aPacketLog_Put(log, aPACKETLOG_SENT, 255, big.data()), aErrNone);
    // A null pointer is refused with a nonzero length but accepted with zero.
    EXPECT_EQ(aPacketLog_Put(log, aPACKETLOG_NOTE, 0, nullptr), aErrNone);
    auto records = takeAll(log);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].bytes.size(), 255u);
    EXPECT_TRUE(records[1].bytes.empty());

    log->enabled = 1;
    // Destroy clears the caller's pointer, so a second call sees null and still returns aErrNone.
    EXPECT_EQ(aPacketLog_Destroy(&log), aErrNone);
    EXPECT_EQ(log, nullptr);
    EXPECT_EQ(aPacketLog_Destroy(&log), aErrNone);
}

}  // namespace
