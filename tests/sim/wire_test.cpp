// Byte-level formats of the virtual module, checked against values worked out by hand.
#include <gtest/gtest.h>

#include <cstring>

#include "config.h"
#include "discovery.h"
#include "module.h"
#include "wire.h"

using namespace mvsim;
using Bytes = std::vector<uint8_t>;

// The nine ASCII digits are the usual CRC check input, so 0xA1 pins this variant; an empty call
// returns 0 without reading through the null pointer.
TEST(SimWire, Crc8) {
    const char* text = "123456789";
    EXPECT_EQ(crc8(reinterpret_cast<const uint8_t*>(text), std::strlen(text)), 0xA1);
    EXPECT_EQ(crc8(nullptr, 0), 0x00);
}

TEST(SimWire, SerialFrameOfShortestPacket) {
    // CRC-8 of 04 00 is 3B; COBS turns 04 00 3B into 02 04 02 3B, then the delimiter.
    EXPECT_EQ(encodeFrame(Packet(0x04, {})), (Bytes{0x02, 0x04, 0x02, 0x3B, 0x00}));
    // Each byte before the 0x00 delimiter yields More; the delimiter yields Complete and fills p.
    FrameReader r;
    Packet p;
    for (uint8_t b : Bytes{0x02, 0x04, 0x02, 0x3B}) ASSERT_EQ(r.feed(b, p), FrameReader::More);
    ASSERT_EQ(r.feed(0x00, p), FrameReader::Complete);
    EXPECT_EQ(p, Packet(0x04, {}));
}

TEST(SimWire, SerialFramesRejectDamage) {
    Bytes data(28);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);  // zeros included
    Packet full(0x06, data);
    // Size: address, length, 28 data bytes and CRC make 31 bytes; COBS adds one code byte, giving
    // 32 plus the delimiter.
    Bytes frame = encodeFrame(full);
    EXPECT_EQ(frame.size(), 33u) << "32 encoded bytes and the delimiter";

    auto run = [](const Bytes& bytes, Packet& out) {
        FrameReader r;
        FrameReader::Result last = FrameReader::More;
        for (uint8_t b : bytes) last = r.feed(b, out);
        return last;
    };
    Packet got;
    EXPECT_EQ(run(frame, got), FrameReader::Complete);
    EXPECT_EQ(got, full);

    Bytes badCrc = encodeFrame(Packet(0x04, {}));
    // Flips the low bit of the CRC byte 0x3B, so the frame decodes but fails its check.
    badCrc[3] ^= 0x01;
    EXPECT_EQ(run(badCrc, got), FrameReader::Bad);

    // Thirty-three encoded bytes, one more than the longest packet's 32, must be refused.
    Bytes tooLong(33, 0x01);
    tooLong.push_back(0);
    EXPECT_EQ(run(tooLong, got), FrameReader::Bad);

    // A bad frame does not spoil the next one.
    FrameReader r;
    // Results are ignored; the reader must restart after the bad frame's delimiter.
    for (uint8_t b : badCrc) r.feed(b, got);
    FrameReader::Result last = FrameReader::More;
    for (uint8_t b : encodeFrame(Packet(0x04, {0x17}))) last = r.feed(b, got);
    EXPECT_EQ(last, FrameReader::Complete);
    EXPECT_EQ(got, Packet(0x04, {0x17}));
}

TEST(SimWire, AssemblerFindsPacketsAndRejectsBadBytes) {
    Assembler a;
    EXPECT_EQ(a.add(0x00), Assembler::Bad) << "zero is never an address";
    EXPECT_EQ(a.add(0x04), Assembler::More);
    // After this bad length the partial packet is dropped, so 0xAD starts a new one and length 0
    // completes it with no checksum byte.
    EXPECT_EQ(a.add(29), Assembler::Bad) << "length above 28";
    EXPECT_EQ(a.add(0xAD), Assembler::More);
    EXPECT_EQ(a.add(0x00), Assembler::Complete);
    EXPECT_EQ(a.packet(), Packet(0xAD, {}));
    EXPECT_EQ(a.add(0x04), Assembler::More);
    EXPECT_EQ(a.add(0x02), Assembler::More);
    EXPECT_EQ(a.add(0xAA), Assembler::More);
    EXPECT_EQ(a.add(0xBB), Assembler::Complete);
    EXPECT_EQ(a.packet(), Packet(0x04, {0xAA, 0xBB}));
}

TEST(SimWire, PackedVersions) {
    // Expected words are fixed by hand, so any change to the packing shows.
    EXPECT_EQ(packVersion(2, 15, 3), 0x2F020F03u);
    EXPECT_EQ(packVersion(2, 10, 4), 0x2A000004u);
    EXPECT_EQ(packVersion(3, 0, 1), 0x2F030001u);
}

TEST(SimWire, DiscoveryReplyLayout) {
    auto mods =
        buildModules(parseConfig("[module r]\nserial = 12345678\naddress = 4\nmodel = 19\nbuild = 0x01020304\ntcp = 0\n"
                                 "[module a]\nserial = 2\naddress = 6\nrouter = r\n"));
    // Port 8048 (0x1F70) appears as 70 1F, and serial 0x12345678 and build 0x01020304 appear low
    // byte first, then model 19.
    EXPECT_EQ(discoveryReply(*mods[0], 8048),
              (Bytes{0x02, 0x04, 0x70, 0x1F, 0x78, 0x56, 0x34, 0x12, 0x04, 0x03, 0x02, 0x01, 19, 0x04, 1, 0}));
    uint8_t request[16] = {1};
    EXPECT_TRUE(isDiscoveryRequest(request, 16));
    EXPECT_FALSE(isDiscoveryRequest(request, 15));
    request[0] = 2;
    EXPECT_FALSE(isDiscoveryRequest(request, 16));
}
