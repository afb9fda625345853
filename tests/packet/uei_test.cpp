/*
 * Checks the UEI packet helpers and the CRC-8 routines against fixed bytes. Each case builds a
 * packet from an inline byte list with makePacket, asks one helper about it and destroys it. The
 * helpers read and write big-endian values, pick out the sequence and flags of byte-array packets,
 * sort command bytes into system and UEI payloads, and recognise stream samples. The CRC tests use
 * the standard nine-digit check, byte-by-byte updates and single-bit errors.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "aCRC8.h"
#include "aUEI.h"

namespace {

// Copies data into a new packet with the first argument fixed at 4. The caller frees it with
// aPacket_Destroy.
aPacket* makePacket(std::vector<uint8_t> data) { return aPacket_CreateWithData(4, data.size(), data.data()); }

TEST(UEI, BigEndianValues) {
    uint8_t buffer[4] = {0x12, 0x34, 0x56, 0x78};
    // Values are read most significant byte first, whatever the host's byte order.
    EXPECT_EQ(aUEI_RetrieveInt(buffer), 0x12345678u);
    EXPECT_EQ(aUEI_RetrieveShort(buffer), 0x1234);

    aUEI_StoreShort(buffer, 0xBEEF);
    EXPECT_EQ(buffer[0], 0xBE);
    EXPECT_EQ(buffer[1], 0xEF);
    aUEI_StoreInt(buffer, 0xFEDCBA98u);
    const uint8_t expected[] = {0xFE, 0xDC, 0xBA, 0x98};
    EXPECT_EQ(std::memcmp(buffer, expected, 4), 0);

    uint8_t raw[8] = {0x00, 0x00, 0x01, 0x02, 0xA0, 0xB0, 0xC0, 0xD0};
    uint32_t words[2];
    std::memcpy(words, raw, sizeof raw);
    // Converts both words in place, so memory that holds raw big-endian bytes reads back as 0x102
    // and 0xA0B0C0D0.
    aUEI_ModifyIntBuffer(words, 2);
    EXPECT_EQ(words[0], 0x00000102u);
    EXPECT_EQ(words[1], 0xA0B0C0D0u);
}

TEST(UEI, ByteArraySequence) {
    aPacket* p = makePacket({0x10, 0x01, 0x00, 0xAA, 0x85});
    // The final byte 0x85 gives a sequence of 5 from its low seven bits and the continue flag from
    // its top bit.
    EXPECT_EQ(aUEI_getBytesSequence(p), 5);
    EXPECT_TRUE(aUEI_getBytesContinue(p));
    EXPECT_FALSE(aUEI_getBytesFullPacket(p));
    aPacket_Destroy(&p);

    p = makePacket({0x10, 0x01, 0x00, 0x7F});
    // 0x7F has the top bit clear, so all seven bits form the sequence and no continuation is
    // flagged.
    EXPECT_EQ(aUEI_getBytesSequence(p), 0x7F);
    EXPECT_FALSE(aUEI_getBytesContinue(p));
    aPacket_Destroy(&p);

    EXPECT_EQ(aUEI_getBytesSequence(nullptr), 0);
    EXPECT_FALSE(aUEI_getBytesContinue(nullptr));

    for (size_t length : {26u, 27u, 28u}) {
        p = makePacket(std::vector<uint8_t>(length, 0x80));
        // With every byte 0x80, lengths 27 and 28 count as full packets and 26 does not.
        EXPECT_EQ(aUEI_getBytesFullPacket(p), length != 26) << length;
        aPacket_Destroy(&p);
    }
}

TEST(UEI, PayloadKinds) {
    const uint8_t system[] = {0, 1, 2, 4, 8, 9, 23, 24, 73, 94, 95, 173, 175};
    for (unsigned command = 0; command < 256; command++) {
        // A command is a system command exactly when it is in the table. Every other of the 256
        // values must be a UEI payload, and the two checks must always disagree.
        bool isSystem = std::memchr(system, static_cast<int>(command), sizeof system) != nullptr;
        aPacket* p = makePacket({static_cast<uint8_t>(command), 0x05, 0x41, 0, 0, 0, 0});
        EXPECT_EQ(aUEI_isNotUEIPayload(p), isSystem) << command;
        EXPECT_EQ(aUEI_isUEIPayload(p), !isSystem) << command;
        aPacket_Destroy(&p);
    }
}

TEST(UEI, StreamSampleRule) {
    struct Case {
        std::vector<uint8_t> data;
        bool stream;
    } cases[] = {
        {{3, 0x05, 0x41, 0, 0, 0, 0}, true},   {{3, 0x05, 0x41, 0, 0}, true},  // length 5: smallest sample
        {{3, 0x05, 0x41, 0}, false},                                           // length 4
        {{3, 0x45, 0x41, 0, 0, 0, 0}, false},                                  // get-request bit
        {{3, 0x85, 0x41, 0, 0, 0, 0}, false},                                  // set-request bit
        {{3, 0x05, 0x01, 0, 0, 0, 0}, false},                                  // no sample bit
        {{73, 0x05, 0x41, 0, 0, 0, 0}, false},                                 // system command
    };
    // Taken together, a stream sample needs a non-system command, neither the 0x40 nor the 0x80
    // bit in the option byte, the 0x40 bit in the third byte, and at least five bytes.
    for (const auto& c : cases) {
        aPacket* p = makePacket(c.data);
        EXPECT_EQ(aUEI_isStreamPacket(p), c.stream)
            << "cmd " << int(c.data[0]) << " opt " << int(c.data[1]) << " len " << c.data.size();
        aPacket_Destroy(&p);
    }
    EXPECT_FALSE(aUEI_isStreamPacket(nullptr));
}

TEST(CRC8, MaximCheckValues) {
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // An empty input gives 0.
    EXPECT_EQ(crc8_create(digits, 9), 0xA1);
    EXPECT_EQ(crc8_create(digits, 0), 0);
    EXPECT_TRUE(crc8_check(digits, 9, 0xA1));
    EXPECT_FALSE(crc8_check(digits, 9, 0xA0));

    uint8_t crc = 0;
    // Feeding one byte at a time, starting from 0, must give the same result as one call over the
    // whole input.
    for (uint8_t b : digits) crc = crc8_update(crc, b);
    EXPECT_EQ(crc, 0xA1);

    // A message followed by its own CRC checks to zero, which is what a framed
    // receiver relies on; flipping any single bit breaks it.
    uint8_t frame[] = {0x04, 0x03, 0x10, 0x20, 0x30, 0};
    frame[5] = crc8_create(frame, 5);
    EXPECT_EQ(crc8_create(frame, 6), 0);
    for (int bit = 0; bit < 40; bit++) {
        // bit / 8 picks one of the five message bytes and bit % 8 picks the bit, so bit 13 flips
        // 0x20 in frame[1]. The second XOR restores it, so each check sees exactly one wrong bit.
        frame[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
        EXPECT_FALSE(crc8_check(frame, 5, frame[5])) << bit;
        frame[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
    }
}

}  // namespace
