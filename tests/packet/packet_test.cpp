/*
 * Tests the aPacket record, filled one wire byte at a time (address, length, then up to 28 data
 * bytes) or built whole from data, then copied, reset, written back to wire form and read through
 * field accessors. A table drives the assembly cases, checking each byte's result and the record's
 * fields afterwards. Records that did not come from the create functions are refused.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "aPacket.h"

namespace {

struct AssemblyCase {
    const char* name;
    std::vector<uint8_t> bytes;
    aErr last;  // result of the last byte; every earlier byte must give aErrNone
    bool complete;
    uint8_t address;
    uint8_t length;
    std::vector<uint8_t> data;  // expected leading data bytes
};

// Appends n + extra bytes counting up from 0x10, so the extra ones run past the declared length.
std::vector<uint8_t> withData(std::vector<uint8_t> head, size_t n, size_t extra = 0) {
    for (size_t i = 0; i < n + extra; i++) head.push_back(static_cast<uint8_t>(0x10 + i));
    return head;
}

TEST(PacketAssembler, Table) {
    std::vector<uint8_t> ramp;
    for (uint8_t i = 0; i < 28; i++) ramp.push_back(static_cast<uint8_t>(0x10 + i));
    // Length 0x1C, 28, is the longest: two header bytes plus 28 data make 30, and a 31st byte
    // gives aErrOverrun, while length 29 is refused at once but kept in the length field.
    const AssemblyCase cases[] = {
        {"zero length completes at once", {0x04, 0x00}, aErrNone, true, 4, 0, {}},
        {"zero address rejected", {0x00}, aErrPacket, false, 0, 0, {}},
        {"two data bytes", {0x04, 0x02, 0xAA, 0xBB}, aErrNone, true, 4, 2, {0xAA, 0xBB}},
        {"byte past the length", {0x04, 0x02, 0xAA, 0xBB, 0xCC}, aErrPacket, false, 4, 2, {0xAA, 0xBB, 0x00}},
        {"longest packet", withData({0x04, 0x1C}, 28), aErrNone, true, 4, 28, ramp},
        {"length 29 rejected but stored", {0x04, 0x1D}, aErrPacket, false, 4, 29, {}},
        {"31st byte overruns", withData({0x04, 0x1C}, 28, 1), aErrOverrun, false, 4, 28, ramp},
        {"odd address is the caller's business", {0x05, 0x01, 0x7F}, aErrNone, true, 5, 1, {0x7F}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        aPacket* p = aPacket_Create();
        ASSERT_NE(p, nullptr);
        for (size_t i = 0; i + 1 < c.bytes.size(); i++)
            ASSERT_EQ(aPacket_AddByte(p, c.bytes[i]), aErrNone) << "byte " << i;
        EXPECT_EQ(aPacket_AddByte(p, c.bytes.back()), c.last);
        EXPECT_EQ(aPacket_IsComplete(p), c.complete);
        // count includes rejected bytes: feeding 04, 02, AA, BB, CC leaves count 5 while data[2]
        // stays 0.
        EXPECT_EQ(p->count, std::min<size_t>(c.bytes.size(), 255));
        EXPECT_EQ(p->address, c.address);
        EXPECT_EQ(p->length, c.length);
        for (size_t i = 0; i < c.data.size(); i++) EXPECT_EQ(p->data[i], c.data[i]) << "data " << i;
        aPacket_Destroy(&p);
    }
}

// A reader that never resets keeps getting errors and never writes outside the record.
TEST(PacketAssembler, EndlessFeedWithoutReset) {
    aPacket* p = aPacket_Create();
    aPacket_AddByte(p, 0x04);
    aPacket_AddByte(p, 0x1C);
    for (int i = 0; i < 28; i++) aPacket_AddByte(p, 0xEE);
    // Past the full 30 bytes every further byte gives aErrOverrun, however many come, until Reset.
    for (int i = 0; i < 1000; i++) ASSERT_EQ(aPacket_AddByte(p, 0x55), aErrOverrun) << i;
    EXPECT_FALSE(aPacket_IsComplete(p));
    ASSERT_EQ(aPacket_Reset(p), aErrNone);
    EXPECT_EQ(aPacket_AddByte(p, 0x06), aErrNone);
    EXPECT_EQ(aPacket_AddByte(p, 0x00), aErrNone);
    EXPECT_TRUE(aPacket_IsComplete(p));
    aPacket_Destroy(&p);
}

TEST(PacketAssembler, ResetClearsEverything) {
    aPacket* p = aPacket_Create();
    for (uint8_t b : {0x04, 0x02, 0xAA, 0xBB, 0xCC}) aPacket_AddByte(p, b);
    ASSERT_EQ(aPacket_Reset(p), aErrNone);
    aPacket* fresh = aPacket_Create();
    // The whole record, byte for byte, matches a freshly created one.
    EXPECT_EQ(std::memcmp(p, fresh, sizeof(aPacket)), 0);
    aPacket_Destroy(&fresh);
    aPacket_Destroy(&p);
}

TEST(Packet, InvalidRecordsAreRejected) {
    aPacket untagged{};
    uint8_t out = 0, buffer[30];
    // A zero-initialized record is refused by every call, and none of them changes it.
    EXPECT_EQ(aPacket_AddByte(&untagged, 4), aErrParam);
    EXPECT_EQ(aPacket_AddByte(nullptr, 4), aErrParam);
    EXPECT_EQ(aPacket_Reset(&untagged), aErrParam);
    untagged.count = 2;  // would be a complete zero-length packet if it were tagged
    EXPECT_FALSE(aPacket_IsComplete(&untagged));
    EXPECT_EQ(aPacket_GetBytes(&untagged, buffer, sizeof buffer, nullptr), aErrParam);
    // GetCmd reports aErrPacket for it where the other calls give aErrParam.
    EXPECT_EQ(aPacket_GetCmd(&untagged, &out), aErrPacket);
    EXPECT_EQ(aPacket_Copy(&untagged), nullptr);
    EXPECT_EQ(aPacket_Copy(nullptr), nullptr);
    EXPECT_EQ(untagged.count, 2);  // nothing changed

    aPacket* none = nullptr;
    // Destroying null or a pointer to null gives aErrParam.
    EXPECT_EQ(aPacket_Destroy(&none), aErrParam);
    EXPECT_EQ(aPacket_Destroy(nullptr), aErrParam);
}

TEST(Packet, CreateWithData) {
    uint8_t data[29];
    for (int i = 0; i < 29; i++) data[i] = static_cast<uint8_t>(i + 1);
    // 29 data bytes exceed the 28 maximum, and a null data pointer is refused as well.
    EXPECT_EQ(aPacket_CreateWithData(4, 29, data), nullptr);
    EXPECT_EQ(aPacket_CreateWithData(4, 2, nullptr), nullptr);

    aPacket* p = aPacket_CreateWithData(0xAF, 28, data);  // any address, reserved ones too
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(aPacket_IsComplete(p));
    // Two header bytes plus 28 data bytes make count 30.
    EXPECT_EQ(p->count, 30);
    EXPECT_EQ(p->address, 0xAF);

    uint8_t wire[30] = {};
    size_t written = 0;
    // A buffer one byte short fails with aErrOverrun and reports 0 written.
    EXPECT_EQ(aPacket_GetBytes(p, wire, 29, &written), aErrOverrun);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(aPacket_GetBytes(p, wire, 30, &written), aErrNone);
    EXPECT_EQ(written, 30u);
    // The wire form is address, length, then the data bytes.
    EXPECT_EQ(wire[0], 0xAF);
    EXPECT_EQ(wire[1], 28);
    EXPECT_EQ(std::memcmp(wire + 2, data, 28), 0);
    EXPECT_EQ(aPacket_GetBytes(p, nullptr, 30, &written), aErrParam);
    EXPECT_EQ(aPacket_GetBytes(p, wire, 30, nullptr), aErrNone);

    aPacket* copy = aPacket_Copy(p);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, p);
    // The copy matches byte for byte but is separate: writing it leaves the original's data[0] at
    // 1.
    EXPECT_EQ(std::memcmp(copy, p, sizeof(aPacket)), 0);
    copy->data[0] = 0x99;
    EXPECT_EQ(p->data[0], 1);

    EXPECT_EQ(aPacket_Destroy(&copy), aErrNone);
    EXPECT_EQ(copy, nullptr);
    EXPECT_EQ(aPacket_Destroy(&p), aErrNone);
    EXPECT_EQ(p, nullptr);
}

// A failed assembly can hold a length byte above 28; its wire form must not be read
// past the data bytes.
TEST(Packet, GetBytesRefusesAnOversizedLength) {
    aPacket* p = aPacket_Create();
    aPacket_AddByte(p, 0x04);
    // The refused length 0xFF stays in the record, so GetBytes must refuse it even with a 300-byte
    // buffer.
    EXPECT_EQ(aPacket_AddByte(p, 0xFF), aErrPacket);
    uint8_t wire[300];
    EXPECT_EQ(aPacket_GetBytes(p, wire, sizeof wire, nullptr), aErrPacket);
    aPacket_Destroy(&p);
}

TEST(Packet, FieldAccessors) {
    const uint8_t bytes[] = {0x03, 0xC8, 0xA3};
    aPacket* p = aPacket_CreateWithData(4, 3, bytes);
    uint8_t out = 0;
    // GetCmd returns data byte 0 whole, while the expected values show GetOption and GetIndex keep
    // only part of their bytes: 0xC8 gives 8 and 0xA3 gives 3.
    EXPECT_EQ(aPacket_GetCmd(p, &out), aErrNone);
    EXPECT_EQ(out, 3);
    EXPECT_EQ(aPacket_GetOption(p, &out), aErrNone);
    EXPECT_EQ(out, 8);
    EXPECT_EQ(aPacket_GetIndex(p, &out), aErrNone);
    EXPECT_EQ(out, 3);
    EXPECT_EQ(aPacket_GetCmd(p, nullptr), aErrParam);
    aPacket_Destroy(&p);

    p = aPacket_CreateWithData(4, 1, bytes);
    out = 0x77;
    EXPECT_EQ(aPacket_GetCmd(p, &out), aErrNone);
    // With one data byte only the command exists; the other accessors give aErrPacket and leave
    // out at 3.
    EXPECT_EQ(aPacket_GetOption(p, &out), aErrPacket);
    EXPECT_EQ(aPacket_GetIndex(p, &out), aErrPacket);
    EXPECT_EQ(out, 3);
    aPacket_Destroy(&p);

    p = aPacket_CreateWithData(4, 0, bytes);
    EXPECT_EQ(aPacket_GetCmd(p, &out), aErrPacket);
    EXPECT_TRUE(MatchMagic(p, nullptr));
    aPacket_Destroy(&p);
}

}  // namespace
