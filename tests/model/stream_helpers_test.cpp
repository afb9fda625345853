// Stream keys, generic masks, sample decoding and the callback ring.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "Link.h"

namespace {

aPacket* makePacket(uint8_t address, std::vector<uint8_t> data) {
    return aPacket_CreateWithData(address, data.size(), data.data());
}

struct PacketPtr {
    aPacket* p;
    ~PacketPtr() { aPacket_Destroy(&p); }
};

TEST(StreamKey, ElementsAndLayout) {
    // The bytes read, from the top, subindex 0xFF, module 6, command 3, option 5 and index 0,
    // which gives 0xFF06030500.
    uint64_t key = Link::createStreamKey(6, 3, 5, 0, 255);
    EXPECT_EQ(key, 0xFF06030500ull);
    EXPECT_EQ(Link::getStreamKeyElement(key, STREAM_KEY_MODULE), 6);
    EXPECT_EQ(Link::getStreamKeyElement(key, STREAM_KEY_COMMAND), 3);
    EXPECT_EQ(Link::getStreamKeyElement(key, STREAM_KEY_OPTION), 5);
    EXPECT_EQ(Link::getStreamKeyElement(key, STREAM_KEY_INDEX), 0);
    EXPECT_EQ(Link::getStreamKeyElement(key, STREAM_KEY_SUBINDEX), 255);
    // Element numbers outside the five defined ones, such as 5 or -1, yield 0.
    EXPECT_EQ(Link::getStreamKeyElement(key, 5), 0);
    EXPECT_EQ(Link::getStreamKeyElement(key, -1), 0);
}

TEST(StreamKey, GenericMasksCoverEveryWildcardCombinationOnce) {
    // Mask i covers the bytes chosen by the bits of i+1: bit 0 for index (0xFF), bit 1 for option
    // (0xFF00), bit 2 for command (0xFF0000) and bit 3 for subindex (0xFF00000000). For example,
    // i=4 encodes 5 and gives 0x0000FF00FF. The module byte never appears in any mask.
    const uint64_t expected[15] = {0x00000000FF, 0x000000FF00, 0x000000FFFF, 0x0000FF0000, 0x0000FF00FF,
                                   0x0000FFFF00, 0x0000FFFFFF, 0xFF00000000, 0xFF000000FF, 0xFF0000FF00,
                                   0xFF0000FFFF, 0xFF00FF0000, 0xFF00FF00FF, 0xFF00FFFF00, 0xFF00FFFFFF};
    for (int i = 0; i < 15; ++i) EXPECT_EQ(Link::_getGenericStreamKeyMask(i), expected[i]) << "mask " << i;
    // Only the 15 non-empty combinations exist, so index 15 yields 0.
    EXPECT_EQ(Link::_getGenericStreamKeyMask(15), 0u);
}

TEST(StreamPacket, TypesAndSamples) {
    struct Case {
        const char* what;
        std::vector<uint8_t> data;
        bool typed;
        uint8_t type;
        bool sample;
        aErr decode;
    };
    // The 8-byte timestamp is big-endian, as the decode test below confirms.
    const std::vector<uint8_t> stamp = {0, 0, 0, 1, 0, 0, 0, 2};
    // Builds header, timestamp, value bytes and a trailing zero byte.
    auto sample = [&](std::vector<uint8_t> head, std::vector<uint8_t> value) {
        head.insert(head.end(), stamp.begin(), stamp.end());
        head.insert(head.end(), value.begin(), value.end());
        head.push_back(0);
        return head;
    };
    const Case cases[] = {
        {"8-bit", sample({3, 5, 0x40, 1}, {0x7F}), true, 1, true, aErrNone},
        {"16-bit", sample({3, 5, 0x40, 2}, {1, 2}), true, 2, true, aErrNone},
        {"32-bit", sample({3, 5, 0x40, 3}, {1, 2, 3, 4}), true, 3, true, aErrNone},
        {"8-bit with subindex", sample({3, 5, 0x40, 5, 9}, {0x7F}), true, 5, true, aErrNone},
        {"byte-array packet", {3, 5, 0x40, 1, 2, 3, 0x81}, true, 4, false, aErrSize},
        {"short sample", {3, 5, 0x40, 3, 0, 0, 0}, true, 3, false, aErrPacket},
        {"unknown type", sample({3, 5, 0x40, 9}, {1}), false, 0, false, aErrPacket},
        {"request, not a sample", sample({3, 0x45, 0x40, 1}, {1}), false, 0, false, aErrPacket},
        {"system command", sample({73, 5, 0x40, 1}, {1}), false, 0, false, aErrPacket},
    };
    for (const Case& c : cases) {
        PacketPtr packet{makePacket(6, c.data)};
        // Seeding the output with 0xEE shows that the function itself writes the expected 0 even
        // when it reports no type.
        uint8_t type = 0xEE;
        EXPECT_EQ(Link::getStreamPacketType(packet.p, &type), c.typed) << c.what;
        EXPECT_EQ(type, c.type) << c.what;
        EXPECT_EQ(Link::isStreamSample(packet.p), c.sample) << c.what;
        // Null output pointers are accepted, so this checks only the decode status.
        EXPECT_EQ(Link::getStreamSample(packet.p, nullptr, nullptr, nullptr), c.decode) << c.what;
    }
}

TEST(StreamPacket, DecodesThirtyTwoBitSampleWithSubindex) {
    PacketPtr packet{
        makePacket(6, {3, 5, 0x40, 7, 3, 0x00, 0x00, 0x00, 0x01, 0x80, 0x00, 0x00, 0x02, 0xDE, 0xAD, 0xBE, 0xEF, 0})};
    uint64_t timestamp = 0;
    uint32_t value = 0;
    uint8_t subindex = 0;
    ASSERT_EQ(Link::getStreamSample(packet.p, &timestamp, &value, &subindex), aErrNone);
    EXPECT_EQ(subindex, 3);
    // The bytes 00 00 00 01 80 00 00 02 read big-endian give 0x0000000180000002.
    EXPECT_EQ(timestamp, 0x0000000180000002ull);
    EXPECT_EQ(value, 0xDEADBEEFu);
    uint32_t high = 0, low = 0;
    Link::getTimestampParts(timestamp, &high, &low);
    EXPECT_EQ(high, 1u);
    // The low half has its top bit set, which checks that it is returned unsigned and unaltered.
    EXPECT_EQ(low, 0x80000002u);
}

// With 500 slots the ring accepts only 499 items before push fails. Three full rounds move the
// indices past the slot count.
TEST(StreamRing, HoldsOneLessThanItsSlotsInOrder) {
    LocklessQueue_SPSC<int, 500> ring;
    int out = 0;
    EXPECT_FALSE(ring.pop(out));
    for (int round = 0; round < 3; ++round) {  // wraps around the slots
        for (int i = 0; i < 499; ++i) ASSERT_TRUE(ring.push(int(i))) << i;
        EXPECT_FALSE(ring.push(999));
        for (int i = 0; i < 499; ++i) {
            ASSERT_TRUE(ring.pop(out));
            ASSERT_EQ(out, i);
        }
        EXPECT_FALSE(ring.pop(out));
    }
}

// With only 8 slots many pushes are refused, and the test requires that exactly the accepted items
// arrive, in order. Each vector is touched by one thread only, and the join makes the consumer's
// vector visible to this thread.
TEST(StreamRing, OneProducerOneConsumerLoseNothingThatWasAccepted) {
    LocklessQueue_SPSC<uint32_t, 8> ring;
    constexpr uint32_t kItems = 20000;
    std::vector<uint32_t> accepted;
    std::vector<uint32_t> delivered;
    std::atomic<bool> done{false};
    std::thread consumer([&] {
        uint32_t v;
        for (;;) {
            if (ring.pop(v)) {
                delivered.push_back(v);
            } else if (done.load()) {
                while (ring.pop(v)) delivered.push_back(v);
                return;
            } else {
                std::this_thread::yield();
            }
        }
    });
    for (uint32_t i = 0; i < kItems; ++i)
        if (ring.push(uint32_t(i))) accepted.push_back(i);
    done = true;
    consumer.join();
    EXPECT_EQ(delivered, accepted);
}

}  // namespace
