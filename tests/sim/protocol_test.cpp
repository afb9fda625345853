// What a virtual module answers, request by request, as wire bytes.
#include <gtest/gtest.h>

#include "config.h"
#include "discovery.h"
#include "module.h"
#include "protocol.h"
#include "recorder.h"

using namespace mvsim;
using Bytes = std::vector<uint8_t>;

namespace {

// A router (address 2) with two modules on its network (4 and 6).
const char* const kNetwork = R"(
[module router]
serial = 11111111
address = 2
model = 17
version = 2.15.3
build = 4711
features = 0x80000000
uid = 0xA0A1A2A3 0xB0B1B2B3 0xC0C1C2C3 0xD0D1D2D3
name = Router
tcp = 0
store = 0 2 64
factory = 3 000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D
value = 18 1 0 u16 start=0x1234
value = 18 2 0 u8 sub=3 start=7
value = 18 3 1 u32 sub=1 start=0xCAFEF00D

[module left]
serial = 22222222
address = 4
router = router

[module right]
serial = 33333333
address = 6
router = router
)";

// Each test gets its three modules built afresh from kNetwork, with modules[0] taken as the
// router, its first section; every request goes through the router's handlePacket, also those
// addressed to 4 and 6 on its network.
class SimModule : public ::testing::Test {
protected:
    void SetUp() override { modules = buildModules(parseConfig(kNetwork)); }
    Module& router() { return *modules[0]; }

    // Feeds one packet given in wire form and returns the replies in wire form.
    std::vector<Bytes> ask(const Bytes& wire) {
        // Byte 0 is the address and the data start at byte 2; the length byte is not passed on but
        // checked, so a miscounted test packet fails instead of becoming another request. Only
        // sent is cleared, so notes keep growing and notes.back() is the latest note.
        Packet p(wire[0], Bytes(wire.begin() + 2, wire.end()));
        EXPECT_EQ(wire[1], p.length()) << "test packet has a wrong length byte";
        out.sent.clear();
        handlePacket(router(), session, p, out);
        return out.sent;
    }
    Bytes one(const Bytes& wire) {
        // Exactly one reply is expected; with none, an empty Bytes comes back so the caller's
        // comparison fails rather than reading past the vector.
        auto r = ask(wire);
        EXPECT_EQ(r.size(), 1u);
        return r.empty() ? Bytes{} : r[0];
    }

    std::vector<std::unique_ptr<Module>> modules;
    // session and out last through a whole test, so a sequence, an open handle or an enabled
    // stream carries from one ask to the next.
    Session session;
    Recorder out;
};

TEST_F(SimModule, AnswersMagicAndRecordsRouteControl) {
    EXPECT_EQ(one({0xAD, 0x00}), (Bytes{0x02, 0x00}));
    // Route control gets no reply; the handler only notes it.
    EXPECT_TRUE(ask({0xAF, 0x01, 0x01}).empty());
    EXPECT_EQ(out.notes.back(), "forceroute 1");

    // A second module with no_magic, fed through the same session and recorder, stays silent on
    // the magic request.
    auto cfg = parseConfig("[module m]\nserial = 1\ntcp = 0\nno_magic = on\n");
    auto silent = buildModules(cfg);
    out.sent.clear();
    handlePacket(*silent[0], session, Packet(0xAD, {}), out);
    EXPECT_TRUE(out.sent.empty());
}

TEST_F(SimModule, SystemEntityRequests) {
    // Worked numbers from kNetwork: build 4711 is 0x1267, sent high byte first as 00 00 12 67;
    // version 2.15.3 ends in 02 0F 03; serial 11111111 gives four 0x11 bytes. A get's reply has
    // 0x40 cleared in the option byte (0x48 to 0x08), a set's acknowledgement has it added (0x84
    // to 0xC4), and an error sets 0x80 in the index byte and gives a code, 26 for both a missing
    // subindex and a missing index.
    struct Case {
        const char* what;
        Bytes request, reply;
    } cases[] = {
        {"module address", {2, 3, 3, 0x41, 0x20}, {2, 4, 3, 0x01, 0x00, 0x02}},
        {"router of a module with its own link", {2, 3, 3, 0x42, 0x20}, {2, 4, 3, 0x02, 0x00, 0x02}},
        {"heartbeat interval", {2, 3, 3, 0x43, 0x20}, {2, 4, 3, 0x03, 0x00, 10}},
        {"version, current layout", {2, 3, 3, 0x47, 0x20}, {2, 7, 3, 0x07, 0x00, 0x2F, 0x02, 0x0F, 0x03}},
        {"model", {2, 3, 3, 0x48, 0x20}, {2, 4, 3, 0x08, 0x00, 17}},
        {"serial number", {2, 3, 3, 0x49, 0x20}, {2, 7, 3, 0x09, 0x00, 0x11, 0x11, 0x11, 0x11}},
        {"build", {2, 3, 3, 0x6B, 0x20}, {2, 7, 3, 0x2B, 0x00, 0x00, 0x00, 0x12, 0x67}},
        {"protocol features", {2, 3, 3, 0x6D, 0x20}, {2, 7, 3, 0x2D, 0x00, 0x80, 0x00, 0x00, 0x00}},
        {"identifier subindex 0: the last word",
         {2, 4, 3, 0x67, 0x20, 0},
         {2, 7, 3, 0x27, 0x00, 0xD0, 0xD1, 0xD2, 0xD3}},
        {"identifier subindex 2 (no subindex in the reply)",
         {2, 4, 3, 0x67, 0x20, 2},
         {2, 7, 3, 0x27, 0x00, 0xB0, 0xB1, 0xB2, 0xB3}},
        {"identifier subindex 4 does not exist", {2, 4, 3, 0x67, 0x20, 4}, {2, 4, 3, 0x27, 0x80, 26}},
        {"identifier without subindex", {2, 3, 3, 0x67, 0x20}, {2, 4, 3, 0x27, 0x80, 27}},
        {"set LED", {2, 4, 3, 0x84, 0x20, 5}, {2, 3, 3, 0xC4, 0x00}},
        {"set of a read-only option: error in acknowledgement form",
         {2, 4, 3, 0x88, 0x20, 1},
         {2, 4, 3, 0xC8, 0x80, 7}},
        {"get of a call", {2, 3, 3, 0x4A, 0x20}, {2, 4, 3, 0x0A, 0x80, 7}},
        {"unknown option", {2, 3, 3, 0x72, 0x20}, {2, 4, 3, 0x32, 0x80, 29}},
        {"entity index 1", {2, 3, 3, 0x48, 0x21}, {2, 4, 3, 0x08, 0x81, 26}},
        {"unknown entity", {2, 3, 40, 0x41, 0x20}, {2, 4, 40, 0x01, 0x80, 28}},
        {"odd router address", {2, 4, 3, 0x82, 0x20, 3}, {2, 4, 3, 0xC2, 0x80, 13}},
        {"16-bit value for an 8-bit option", {2, 5, 3, 0x83, 0x20, 0, 1}, {2, 4, 3, 0xC3, 0x80, 14}},
        {"too short", {2, 2, 3, 0x48}, {2, 4, 3, 0x08, 0x80, 27}},
        {"no request bits", {2, 3, 3, 0x08, 0x20}, {2, 4, 3, 0x08, 0x80, 7}},
        {"unknown system command", {2, 2, 9, 1}, {2, 3, 9, 0x81, 28}},
    };
    // The cases run in order against one router, so the LED set to 5 in the list is what the check
    // after the loop reads.
    for (const auto& c : cases) EXPECT_EQ(one(c.request), c.reply) << c.what;
    EXPECT_EQ(router().current.led, 5);
}

TEST_F(SimModule, ValuesOfEntitiesBySizeAndSubindex) {
    // From the value lines: option 1 at index 0 is a u16 0x1234 sent high byte first, option 2
    // answers subindex 3 with 7 but has no subindex 4, and option 3 lives at index 1 (0x21) with
    // subindex 1 holding 0xCAFEF00D.
    EXPECT_EQ(one({2, 3, 18, 0x41, 0x20}), (Bytes{2, 5, 18, 0x01, 0x00, 0x12, 0x34}));
    EXPECT_EQ(one({2, 4, 18, 0x42, 0x20, 3}), (Bytes{2, 4, 18, 0x02, 0x00, 7}));
    EXPECT_EQ(one({2, 4, 18, 0x43, 0x21, 1}), (Bytes{2, 7, 18, 0x03, 0x01, 0xCA, 0xFE, 0xF0, 0x0D}));
    EXPECT_EQ(one({2, 4, 18, 0x42, 0x20, 4}), (Bytes{2, 4, 18, 0x02, 0x80, 26})) << "no such subindex";
    EXPECT_EQ(one({2, 3, 18, 0x41, 0x25}), (Bytes{2, 4, 18, 0x01, 0x85, 26})) << "no such index";
    // A set with a subindex carries it before the value.
    EXPECT_EQ(one({2, 5, 18, 0x82, 0x20, 3, 9}), (Bytes{2, 3, 18, 0xC2, 0x00}));
    EXPECT_EQ(one({2, 4, 18, 0x42, 0x20, 3}), (Bytes{2, 4, 18, 0x02, 0x00, 9}));
    // A u16 set takes exactly two value bytes; four are refused with 14, the code also given for a
    // 16-bit value to an 8-bit option.
    EXPECT_EQ(one({2, 5, 18, 0x81, 0x20, 0xBE, 0xEF}), (Bytes{2, 3, 18, 0xC1, 0x00}));
    EXPECT_EQ(one({2, 7, 18, 0x81, 0x20, 0, 0, 0xBE, 0xEF}), (Bytes{2, 4, 18, 0xC1, 0x80, 14}));
}

TEST_F(SimModule, NameTravelsAsPacketSequences) {
    // 30 bytes out: 24 + 6, sequence bytes 0x80 then 0x01; then read back.
    std::string name = "abcdefghijklmnopqrstuvwxyz0123";
    // Length bytes count the data: 3 bytes of entity, option and index, then 24 name bytes and the
    // sequence byte make 28, and 3 + 6 + 1 make 10. As arrayPackets in the upgrade tests builds
    // it, the sequence byte holds the packet number in its low 7 bits and 0x80 while more follow:
    // 0x80 is packet 0 with more, 0x01 packet 1 and last.
    Bytes first{2, 28, 3, 0xA0, 0x20};
    first.insert(first.end(), name.begin(), name.begin() + 24);
    first.push_back(0x80);
    Bytes second{2, 10, 3, 0xA0, 0x20};
    second.insert(second.end(), name.begin() + 24, name.end());
    second.push_back(0x01);
    EXPECT_TRUE(ask(first).empty()) << "only the last packet is acknowledged";
    EXPECT_EQ(one(second), (Bytes{2, 3, 3, 0xE0, 0x00}));
    EXPECT_EQ(router().current.name, name);

    // The name comes back split the same way, as two replies.
    auto replies = ask({2, 3, 3, 0x60, 0x20});
    ASSERT_EQ(replies.size(), 2u);
    Bytes r0{2, 28, 3, 0x20, 0x00}, r1{2, 10, 3, 0x20, 0x00};
    r0.insert(r0.end(), name.begin(), name.begin() + 24);
    r0.push_back(0x80);
    r1.insert(r1.end(), name.begin() + 24, name.end());
    r1.push_back(0x01);
    EXPECT_EQ(replies[0], r0);
    EXPECT_EQ(replies[1], r1);

    // Out of sequence: one error, the rest of the sequence is ignored, the name stays.
    EXPECT_TRUE(ask(first).empty());
    Bytes skipped = second;
    skipped.back() = 0x82;
    // 0x82 claims packet 2 where 1 is due, so error 24 comes once; the proper second packet after
    // it is ignored and the name set before stays.
    EXPECT_EQ(one(skipped), (Bytes{2, 4, 3, 0xE0, 0x80, 24}));
    EXPECT_TRUE(ask(second).empty());
    EXPECT_EQ(router().current.name, name);

    // Longer than 32 bytes: refused.
    EXPECT_TRUE(ask(first).empty());
    Bytes more = first;
    // 0x81 is packet 1 with more to follow, so a third packet would come after 24 + 24 = 48 bytes,
    // past 32; the refusal comes at this packet.
    more.back() = 0x81;
    EXPECT_EQ(one(more), (Bytes{2, 4, 3, 0xE0, 0x80, 14}));

    // An empty name is one packet with only the sequence byte.
    EXPECT_EQ(one({2, 4, 3, 0xA0, 0x20, 0x00}), (Bytes{2, 3, 3, 0xE0, 0x00}));
    EXPECT_EQ(one({2, 3, 3, 0x60, 0x20}), (Bytes{2, 4, 3, 0x20, 0x00, 0x00}));
}

TEST_F(SimModule, SaveAndResetRestoreSavedSettings) {
    // LED 7 is saved, LED 9 only set, then the reset; Recorder::reboot restarts the module at
    // once, so the LED reads back as the saved 7 and the restart is recorded against the router.
    one({2, 4, 3, 0x84, 0x20, 7});
    EXPECT_EQ(one({2, 3, 3, 0x8A, 0x20}), (Bytes{2, 3, 3, 0xCA, 0x00}));
    one({2, 4, 3, 0x84, 0x20, 9});
    EXPECT_EQ(one({2, 3, 3, 0x8B, 0x20}), (Bytes{2, 3, 3, 0xCB, 0x00}));
    ASSERT_EQ(out.reboots.size(), 1u);
    EXPECT_EQ(out.reboots[0], &router());
    EXPECT_EQ(one({2, 3, 3, 0x44, 0x20}), (Bytes{2, 4, 3, 0x04, 0x00, 7}));
}

// What the module reports of its firmware comes from its firmware state, which the firmware
// given for the next boot replaces at the restart, and not before.
TEST_F(SimModule, ResetBootsIntoTheFirmwareGivenForTheNextBoot) {
    // bootNext takes effect only at a restart: before the reset the build is still 4711 (00 00 12
    // 67). After it, version 0x2F030102 and build 0x0A0B0C0D come high byte first, while the
    // discovery reply holds the build low byte first at offsets 8 to 11, followed by the model 40.
    Firmware next = router().firmware();
    next.stage = Firmware::Stage::Loader;
    next.version = 0x2F030102;
    next.build = 0x0A0B0C0D;
    next.model = 40;
    next.features = 0;
    router().bootNext(next);
    const Bytes buildGet{2, 3, 3, 0x6B, 0x20};
    EXPECT_EQ(one(buildGet), (Bytes{2, 7, 3, 0x2B, 0x00, 0x00, 0x00, 0x12, 0x67})) << "before the restart";
    one({2, 3, 3, 0x8B, 0x20});
    struct Case {
        const char* what;
        Bytes request, reply;
    } cases[] = {
        {"version", {2, 3, 3, 0x47, 0x20}, {2, 7, 3, 0x07, 0x00, 0x2F, 0x03, 0x01, 0x02}},
        {"model", {2, 3, 3, 0x48, 0x20}, {2, 4, 3, 0x08, 0x00, 40}},
        {"build", buildGet, {2, 7, 3, 0x2B, 0x00, 0x0A, 0x0B, 0x0C, 0x0D}},
        {"protocol features", {2, 3, 3, 0x6D, 0x20}, {2, 7, 3, 0x2D, 0x00, 0, 0, 0, 0}},
        {"system information build", {2, 2, 73, 0xFF}, {2, 6, 73, 0xFF, 0x0A, 0x0B, 0x0C, 0x0D}},
    };
    for (const auto& c : cases) EXPECT_EQ(one(c.request), c.reply) << c.what;
    Bytes reply = discoveryReply(router(), 8048);
    EXPECT_EQ(Bytes(reply.begin() + 8, reply.begin() + 13), (Bytes{0x0D, 0x0C, 0x0B, 0x0A, 40})) << "discovery";
    // A second reset keeps the firmware the first one booted instead of going back to the
    // configured one.
    one({2, 3, 3, 0x8B, 0x20});
    EXPECT_EQ(one(buildGet), (Bytes{2, 7, 3, 0x2B, 0x00, 0x0A, 0x0B, 0x0C, 0x0D})) << "a second reset keeps it";
}

TEST_F(SimModule, SystemInformationQueries) {
    // On entity 73 a last byte of 0x80 asks whether a set exists and 0x40 whether a get does, 0xC0
    // asking both gives code 2; an unknown query comes back with 0x80 added (9 to 0x89). The
    // router reports 2 for entity 18, which kNetwork configures at indexes 0 and 1; the echo on
    // entity 23 returns its data unchanged.
    struct Case {
        const char* what;
        Bytes request, reply;
    } cases[] = {
        {"build", {2, 2, 73, 0xFF}, {2, 6, 73, 0xFF, 0x00, 0x00, 0x12, 0x67}},
        {"name can be set", {2, 6, 73, 1, 3, 32, 0, 0x80}, {2, 6, 73, 1, 3, 32, 0, 0}},
        {"model cannot be set", {2, 6, 73, 1, 3, 8, 0, 0x80}, {2, 6, 73, 1, 3, 8, 0, 7}},
        {"either direction of a get-only option", {2, 6, 73, 1, 3, 8, 0, 0}, {2, 6, 73, 1, 3, 8, 0, 0}},
        {"byte-array upgrade data", {2, 6, 73, 1, 95, 10, 0, 0x80}, {2, 6, 73, 1, 95, 10, 0, 0}},
        {"both direction flags", {2, 6, 73, 1, 3, 8, 0, 0xC0}, {2, 6, 73, 1, 3, 8, 0, 2}},
        {"a value entity", {2, 6, 73, 1, 18, 2, 0, 0x40}, {2, 6, 73, 1, 18, 2, 0, 0}},
        {"system entities", {2, 3, 73, 4, 3}, {2, 4, 73, 4, 3, 1}},
        {"the router's I2C entity", {2, 3, 73, 4, 8}, {2, 4, 73, 4, 8, 1}},
        {"value entities by index", {2, 3, 73, 4, 18}, {2, 4, 73, 4, 18, 2}},
        {"subclasses", {2, 4, 73, 5, 3, 0}, {2, 5, 73, 5, 3, 0, 0}},
        {"entity group", {2, 4, 73, 6, 3, 0}, {2, 5, 73, 6, 3, 0, 0}},
        {"unknown query", {2, 2, 73, 9}, {2, 3, 73, 0x89, 29}},
        {"short query", {2, 3, 73, 1, 3}, {2, 3, 73, 0x81, 27}},
        {"echo", {2, 4, 23, 1, 2, 3}, {2, 4, 23, 1, 2, 3}},
    };
    for (const auto& c : cases) EXPECT_EQ(one(c.request), c.reply) << c.what;
}

TEST_F(SimModule, StoreSlotsWriteAndReadBack) {
    Bytes data(30);
    // data[i] is 0xF0 + i cut to a byte, so from i = 16 on it wraps to 0x00 and up; the expected
    // sums are likewise kept mod 256.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0xF0 + i);
    // store = 0 2 64 gives store 0 with slots 0 and 1 (slot 2 is out of range in the next test)
    // and a capacity of 64, shown as 00 40.
    EXPECT_EQ(one({2, 4, 4, 1, 0, 1}), (Bytes{2, 6, 4, 1, 0, 1, 0x00, 0x40})) << "capacity";
    // Sub-command 4 opens slot 1 for writing and returns a handle at wire offset 6; while it is
    // open, opening the slot for reading is refused with 5.
    auto open = one({2, 4, 4, 4, 0, 1});
    ASSERT_EQ(open.size(), 7u);
    uint8_t h = open[6];
    EXPECT_EQ(one({2, 4, 4, 3, 0, 1}), (Bytes{2, 5, 4, 0x83, 0, 1, 5})) << "busy while being written";

    Bytes w1{2, 28, 4, 7, h};
    w1.insert(w1.end(), data.begin(), data.begin() + 25);
    uint8_t sum1 = 0;
    for (int i = 0; i < 25; ++i) sum1 = static_cast<uint8_t>(sum1 + data[i]);
    // Each write (sub-command 7) is answered with the byte sum of that packet's data: 25 bytes in
    // the first (length 3 + 25 = 28), then 5.
    EXPECT_EQ(one(w1), (Bytes{2, 4, 4, 7, h, sum1}));
    Bytes w2{2, 8, 4, 7, h};
    w2.insert(w2.end(), data.begin() + 25, data.end());
    uint8_t sum2 = 0;
    for (int i = 25; i < 30; ++i) sum2 = static_cast<uint8_t>(sum2 + data[i]);
    EXPECT_EQ(one(w2), (Bytes{2, 4, 4, 7, h, sum2}));
    // Sub-command 2 reports the stored length, still 0 until sub-command 8 closes the write
    // handle, then 30.
    EXPECT_EQ(one({2, 4, 4, 2, 0, 1}), (Bytes{2, 6, 4, 2, 0, 1, 0, 0})) << "contents change on close only";
    EXPECT_EQ(one({2, 3, 4, 8, h}), (Bytes{2, 4, 4, 8, h, 0}));
    EXPECT_EQ(one({2, 4, 4, 2, 0, 1}), (Bytes{2, 6, 4, 2, 0, 1, 0, 30}));

    auto ropen = one({2, 4, 4, 3, 0, 1});
    ASSERT_EQ(ropen.size(), 7u);
    // The read handle returns the bytes in the same 25 + 5 split; writing through it gets 7, and
    // once closed, reading through it gets 2.
    uint8_t r = ropen[6];
    Bytes r1{2, 28, 4, 6, r};
    r1.insert(r1.end(), data.begin(), data.begin() + 25);
    EXPECT_EQ(one({2, 3, 4, 6, r}), r1);
    Bytes r2{2, 8, 4, 6, r};
    r2.insert(r2.end(), data.begin() + 25, data.end());
    EXPECT_EQ(one({2, 3, 4, 6, r}), r2);
    EXPECT_EQ(one({2, 4, 4, 7, r, 1}), (Bytes{2, 4, 4, 0x87, r, 7})) << "write through a read handle";
    EXPECT_EQ(one({2, 3, 4, 8, r}), (Bytes{2, 4, 4, 8, r, 0}));
    EXPECT_EQ(one({2, 3, 4, 6, r}), (Bytes{2, 4, 4, 0x86, r, 2})) << "closed handle";
}

TEST_F(SimModule, StoreSlotErrors) {
    EXPECT_EQ(one({2, 4, 4, 1, 0, 2}), (Bytes{2, 5, 4, 0x81, 0, 2, 26})) << "slot out of range";
    EXPECT_EQ(one({2, 4, 4, 3, 7, 0}), (Bytes{2, 5, 4, 0x83, 7, 0, 26})) << "no such store";
    EXPECT_EQ(one({2, 3, 4, 5, 0}), (Bytes{2, 4, 4, 0x85, 0, 29})) << "unknown sub-command";
    // Each chunk carries 25 bytes of 1 (wire size 30 minus 5 header bytes); two make 50 and the
    // third would reach 75, past 64, so it is refused with 14.
    auto open = one({2, 4, 4, 4, 0, 0});
    uint8_t h = open[6];
    Bytes chunk{2, 28, 4, 7, h};
    chunk.resize(30, 1);
    for (int i = 0; i < 2; ++i) one(chunk);
    EXPECT_EQ(one(chunk), (Bytes{2, 4, 4, 0x87, h, 14})) << "beyond the capacity of 64";
    // These eight read opens of slot 1, with the write handle still open on slot 0, leave no
    // handle for the next open, refused with 30.
    for (int i = 0; i < 8; ++i) ask({2, 4, 4, 3, 0, 1});
    EXPECT_EQ(one({2, 4, 4, 3, 0, 1}), (Bytes{2, 5, 4, 0x83, 0, 1, 30})) << "all handles open";
    // A link that goes away closes what it opened.
    router().releaseHandles(&session);
    EXPECT_EQ(one({2, 4, 4, 4, 0, 0}).size(), 7u);
}

TEST_F(SimModule, FactoryDataBothWays) {
    // 30 bytes in selector 3: a full reply of 26 bytes, then 4, then the end of transfer.
    auto first = one({2, 2, 94, 0x43});
    ASSERT_EQ(first.size(), 30u);
    EXPECT_EQ(first[3], 0x03);
    EXPECT_EQ(first[4], 0x00);
    EXPECT_EQ(first[29], 0x19);
    EXPECT_EQ(one({2, 2, 94, 0x03}), (Bytes{2, 6, 94, 0x03, 0x1A, 0x1B, 0x1C, 0x1D}));
    EXPECT_EQ(one({2, 4, 94, 0x20, 0, 30}), (Bytes{2, 2, 94, 0x00}));

    // A write to selector 5 in two packets, 3 bytes then 2; the end count 5 matches, so factory[5]
    // holds all five.
    EXPECT_EQ(one({2, 5, 94, 0x55, 1, 2, 3}), (Bytes{2, 2, 94, 0x05}));
    EXPECT_EQ(one({2, 4, 94, 0x15, 4, 5}), (Bytes{2, 2, 94, 0x05}));
    EXPECT_EQ(one({2, 4, 94, 0x20, 0, 5}), (Bytes{2, 2, 94, 0x00}));
    EXPECT_EQ(router().factory[5], (Bytes{1, 2, 3, 4, 5}));

    EXPECT_EQ(one({2, 3, 94, 0x56, 9}), (Bytes{2, 2, 94, 0x06}));
    // One byte sent but two claimed: refused with 14 and nothing stored, and no transfer stays
    // open, so a second end gets 7.
    EXPECT_EQ(one({2, 4, 94, 0x20, 0, 2}), (Bytes{2, 3, 94, 0x80, 14})) << "count differs from what was sent";
    EXPECT_TRUE(router().factory[6].empty());
    EXPECT_EQ(one({2, 4, 94, 0x20, 0, 0}), (Bytes{2, 3, 94, 0x80, 7})) << "no transfer open";
    EXPECT_EQ(one({2, 2, 94, 0x07}), (Bytes{2, 3, 94, 0x87, 7})) << "continuation without a first packet";
}

TEST_F(SimModule, StreamsSendSamplesOfEnabledItems) {
    EXPECT_EQ(one({2, 3, 93, 0x41, 0x20}), (Bytes{2, 4, 93, 0x01, 0x00, 0}));
    // Enables option 1 at index 0 of entity 18 on module 2; the stream option then reports one
    // item.
    EXPECT_EQ(one({2, 7, 93, 0x81, 0x20, 2, 18, 1, 0}), (Bytes{2, 3, 93, 0xC1, 0x00}));
    EXPECT_EQ(one({2, 3, 93, 0x41, 0x20}), (Bytes{2, 4, 93, 0x01, 0x00, 1}));
    out.sent.clear();
    // t shows up in each sample high byte first as 00 00 00 01 00 00 00 02, just before the value,
    // here 12 34.
    const uint64_t t = 0x0000000100000002ull;
    streamSamples(router(), session, t, out);
    ASSERT_EQ(out.sent.size(), 1u);
    EXPECT_EQ(out.sent[0], (Bytes{2, 15, 18, 1, 0x40, 2, 0, 0, 0, 1, 0, 0, 0, 2, 0x12, 0x34, 0}));

    // Option 255 takes every option of the entity: the samples with a subindex follow.
    EXPECT_EQ(one({2, 7, 93, 0x81, 0x20, 2, 18, 255, 1}), (Bytes{2, 3, 93, 0xC1, 0x00}));
    EXPECT_EQ(one({2, 7, 93, 0x81, 0x20, 2, 18, 255, 0}), (Bytes{2, 3, 93, 0xC1, 0x00}));
    out.sent.clear();
    streamSamples(router(), session, t, out);
    ASSERT_EQ(out.sent.size(), 3u);
    EXPECT_EQ(out.sent[1], (Bytes{2, 15, 18, 2, 0x40, 5, 3, 0, 0, 0, 1, 0, 0, 0, 2, 7, 0}));
    EXPECT_EQ(out.sent[2], (Bytes{2, 18, 18, 3, 0x41, 7, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0xCA, 0xFE, 0xF0, 0x0D, 0}));

    // All-255 bytes remove every item, so the next round sends nothing; an item keyed to module 4,
    // not this one, is refused with 2.
    EXPECT_EQ(one({2, 7, 93, 0x82, 0x20, 2, 255, 255, 255}), (Bytes{2, 3, 93, 0xC2, 0x00}));
    out.sent.clear();
    streamSamples(router(), session, t, out);
    EXPECT_TRUE(out.sent.empty());
    EXPECT_EQ(one({2, 7, 93, 0x81, 0x20, 4, 18, 1, 0}), (Bytes{2, 4, 93, 0xC1, 0x80, 2})) << "another module's key";
}

TEST_F(SimModule, RouterReachesItsNetwork) {
    struct Case {
        const char* what;
        Bytes request, reply;
    } cases[] = {
        {"probe a module", {2, 7, 8, 0, 4, 2, 3, 0, 0}, {2, 5, 8, 0, 4, 0, 0}},
        {"probe an empty address", {2, 7, 8, 0, 8, 2, 3, 0, 0}, {2, 5, 8, 0, 8, 0, 0x83}},
        {"probe the router itself", {2, 7, 8, 0, 2, 2, 3, 0, 0}, {2, 5, 8, 0, 2, 0, 0}},
        {"read back what was written", {2, 5, 8, 0, 5, 3, 3}, {2, 8, 8, 0, 5, 3, 0, 0, 0, 0}},
        {"read an empty address", {2, 5, 8, 0, 9, 1, 3}, {2, 5, 8, 0, 9, 0, 0x83}},
        {"length above 23", {2, 5, 8, 0, 4, 24, 3}, {2, 5, 8, 0, 4, 0, 0x8E}},
        {"speed above 3", {2, 5, 8, 0, 4, 0, 4}, {2, 5, 8, 0, 4, 0, 0x82}},
        {"second I2C entity", {2, 7, 8, 1, 4, 2, 3, 0, 0}, {2, 5, 8, 1, 4, 0, 0x9A}},
        {"pull-ups", {2, 4, 8, 0, 1, 1}, {2, 5, 8, 0, 1, 0, 0}},
        {"request for a module on the network", {4, 3, 3, 0x49, 0x20}, {4, 7, 3, 0x09, 0x00, 0x22, 0x22, 0x22, 0x22}},
        {"its router address", {6, 3, 3, 0x42, 0x20}, {6, 4, 3, 0x02, 0x00, 0x02}},
        {"no I2C entity on a module without network", {4, 7, 8, 0, 6, 2, 3, 0, 0}, {4, 5, 8, 0, 6, 0, 0x9C}},
    };
    // Probes reach module 4 and the router itself, an empty address gets 0x83; lengths above 23
    // and speeds above 3 are refused, the router has no second I2C entity, and module 4, without a
    // network of its own, has none at all.
    for (const auto& c : cases) EXPECT_EQ(one(c.request), c.reply) << c.what;

    // Setting option 0x94 stores routeToMe on the router and notes it; a request for address 8,
    // which no module has, gets no reply and is noted as unrouted.
    EXPECT_EQ(one({2, 4, 3, 0x94, 0x20, 1}), (Bytes{2, 3, 3, 0xD4, 0x00}));
    EXPECT_EQ(router().routeToMe, 1);
    EXPECT_EQ(out.notes.back(), "routeToMe 1");
    EXPECT_TRUE(ask({8, 3, 3, 0x49, 0x20}).empty());
    EXPECT_EQ(out.notes.back(), "unrouted 8");
}

TEST_F(SimModule, RecordsHeartbeatAnswers) {
    // With the router's lastHeartbeat in this session set to 0, an answer of 2 is noted ok and 3
    // unexpected; neither gets a reply.
    session.of(router()).lastHeartbeat = 0;
    EXPECT_TRUE(ask({2, 2, 0, 2}).empty());
    EXPECT_EQ(out.notes.back(), "heartbeat-answer 2 ok");
    EXPECT_TRUE(ask({2, 2, 0, 3}).empty());
    EXPECT_EQ(out.notes.back(), "heartbeat-answer 3 unexpected");
}

}  // namespace
