// Link: connecting, the address query, UEI and raw packets on the wire, error replies,
// store slots, factory data and the packet log.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "../support/scratch_dir.h"
#include "Link.h"
#include "aScopedSetting.h"
#include "fake_module.h"
#include "sim_spec.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Byte i is seed + 7·i, wrapping at 256; with seed 1 that gives 1, 8, 15, 22, and so on. Because 7
// is odd, any 256 consecutive bytes are all different, so a dropped, doubled or shifted chunk
// shows up as a mismatch.
Bytes pattern(size_t n, uint8_t seed = 1) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7);
    return b;
}

// Value-initialising the record leaves the value, length and every other field not set here at
// zero.
uei request(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint32_t type) {
    uei u{};
    u.module = module;
    u.command = command;
    u.option = option;
    u.index = index;
    u.type = type;
    return u;
}

// The fake is declared before the link, so its listening port exists when SetUp connects. It is
// destroyed after the link, so the link is torn down while its peer is still there.
class LinkOnFake : public ::testing::Test {
protected:
    // A failed ASSERT in SetUp ends the test before its body runs.
    void SetUp() override { ASSERT_EQ(connectDirect(link, fake.specifier()), aErrNone); }
    FakeModule fake{2};
    Link link{"test"};
};

TEST(LinkConnect, SpecifierAndConfigurationRules) {
    FakeModule fake;
    Link link("test");
    EXPECT_STREQ(link.getName(), "test");
    linkSpec specifier;
    // A link with no specifier yet reports aErrNotFound, and connect without a configuration fails
    // with aErrConfiguration.
    EXPECT_EQ(link.getLinkSpecifier(&specifier), aErrNotFound);
    EXPECT_EQ(link.getConfig(nullptr), aErrParam);
    EXPECT_EQ(link.connect(), aErrConfiguration);
    EXPECT_EQ(link.getStatus(), FAILED);

    ASSERT_EQ(connectDirect(link, fake.specifier()), aErrNone);
    EXPECT_TRUE(link.isConnected());
    EXPECT_EQ(link.getStatus(), RUNNING);
    // A second connect while connected is refused with aErrConnection and leaves the existing
    // connection up.
    EXPECT_EQ(link.connect(), aErrConnection);
    EXPECT_TRUE(link.isConnected());
    // While connected, a new configuration is refused with aErrMode and a new specifier with
    // aErrBusy. The stored specifier keeps the fake's port.
    EXPECT_EQ(link.setConfig(TovnetConfig()), aErrMode);
    EXPECT_EQ(link.setLinkSpecifier(fake.specifier(7)), aErrBusy);
    ASSERT_EQ(link.getLinkSpecifier(&specifier), aErrNone);
    EXPECT_EQ(specifier.ipPort, fake.port());

    EXPECT_EQ(link.disconnect(), aErrNone);
    EXPECT_FALSE(link.isConnected());
    EXPECT_EQ(link.getStatus(), FAILED);
    // Disconnecting an already disconnected link still returns aErrNone.
    EXPECT_EQ(link.disconnect(), aErrNone);
    EXPECT_EQ(link.reset(), aErrNone);
}

TEST(LinkConnect, LinksThatCannotBeMade) {
    FakeModule fake;
    struct Case {
        const char* what;
        linkType type;
        aErr expected;
    };
    const Case cases[] = {
        {"link-sharing kind without sharing", TOVNET, aErrConfiguration},
        {"unknown kind", 9, aErrMode},
        {"no transport", 0, aErrMode},
    };
    // Each case uses a fresh Link with sharing disabled, so the only difference between cases is
    // the link type.
    for (const Case& c : cases) {
        Link link("test");
        TovnetConfig config;
        config.enabled = false;
        ASSERT_EQ(link.setConfig(config), aErrNone);
        linkSpec specifier = fake.specifier();
        specifier.type = c.type;
        // The return value is not checked: the expected error comes from connect.
        link.setLinkSpecifier(specifier);
        EXPECT_EQ(link.connect(), c.expected) << c.what;
        EXPECT_FALSE(link.isConnected()) << c.what;
    }

    // Nothing listens on the port any more.
    linkSpec gone = fake.specifier();
    {
        // The listening socket of other is closed when it goes out of scope, so its port is left
        // with nothing listening.
        FakeModule other;
        gone.ipPort = other.port();
    }
    Link link("test");
    EXPECT_EQ(connectDirect(link, gone), aErrConnection);
}

TEST(LinkConnect, ThroughAnotherLinkSharesItsCoreLink) {
    FakeModule fake;
    Link router("router"), device("device");
    // Connecting through a link that is not connected yet fails with aErrInitialization.
    EXPECT_EQ(device.connectThroughLinkModule(router), aErrInitialization);
    ASSERT_EQ(connectDirect(router, fake.specifier()), aErrNone);
    TovnetConfig config;
    config.enabled = false;
    device.setConfig(config);
    device.setLinkSpecifier(fake.specifier());
    ASSERT_EQ(device.connectThroughLinkModule(router), aErrNone);
    EXPECT_TRUE(device.isConnected());

    // Dropping one user leaves the link to the other.
    router.disconnect();
    // After the router disconnects, the device still holds its use of the shared link and can
    // send.
    EXPECT_TRUE(device.isConnected());
    const uint8_t data[] = {1, 2};
    EXPECT_EQ(device.sendPacket(2, 50, 2, data), aErrNone);
    ASSERT_TRUE(fake.waitReceived(1));
    // The packet reaches the wire as the command byte followed by the two data bytes: 50, 1, 2.
    EXPECT_EQ(fake.received()[0].data, (Bytes{50, 1, 2}));
}

TEST_F(LinkOnFake, ModuleAddressQuery) {
    uint8_t address = 0xEE;
    // The query is answered by the fake with an empty packet from its own address, which the link
    // reports as 2.
    EXPECT_EQ(link.getModuleAddress(&address), aErrNone);
    EXPECT_EQ(address, 2);

    fake.answerMagic(false);
    address = 0xEE;
    // With no answer the call fails with aErrNotReady and writes 0 over the preset 0xEE.
    EXPECT_EQ(link.getModuleAddress(&address), aErrNotReady);
    EXPECT_EQ(address, 0);

    Link unconnected("none");
    // A link that never connected also reports aErrNotReady, not aErrConnection.
    EXPECT_EQ(unconnected.getModuleAddress(&address), aErrNotReady);
}

TEST_F(LinkOnFake, UEIRequestsOnTheWire) {
    struct Case {
        const char* what;
        uei record;
        int subindex;  // -1: none
        Bytes wire;
    };
    uei byteValue = request(2, 18, 0x81, 0x20, ueiTypeByte);
    byteValue.value.byteVal = 0xAB;
    uei shortValue = request(2, 18, 0x82, 0x21, ueiTypeShort);
    shortValue.value.shortVal = 0x1234;
    uei intValue = request(2, 18, 0x83, 0x22, ueiTypeInt);
    intValue.value.intVal = 0xDEADBEEF;
    // Each wire image is command, option, index, the optional subindex, then the value. Multi-byte
    // values go most significant byte first, so 0xDEADBEEF becomes DE AD BE EF.
    const Case cases[] = {
        {"get", request(2, 18, 0x41, 0x20, ueiTypeNone), -1, {18, 0x41, 0x20}},
        {"byte", byteValue, -1, {18, 0x81, 0x20, 0xAB}},
        {"16-bit", shortValue, -1, {18, 0x82, 0x21, 0x12, 0x34}},
        {"32-bit", intValue, -1, {18, 0x83, 0x22, 0xDE, 0xAD, 0xBE, 0xEF}},
        {"get with subindex", request(2, 18, 0x41, 0x20, ueiTypeNone), 3, {18, 0x41, 0x20, 3}},
        {"byte with subindex", byteValue, 3, {18, 0x81, 0x20, 3, 0xAB}},
        {"16-bit with subindex", shortValue, 3, {18, 0x82, 0x21, 3, 0x12, 0x34}},
        {"32-bit with subindex", intValue, 3, {18, 0x83, 0x22, 3, 0xDE, 0xAD, 0xBE, 0xEF}},
    };
    for (const Case& c : cases) {
        fake.clearReceived();
        aErr err = c.subindex < 0 ? link.sendUEI(c.record) : link.sendUEI(c.record, uint8_t(c.subindex));
        ASSERT_EQ(err, aErrNone) << c.what;
        ASSERT_TRUE(fake.waitReceived(1)) << c.what;
        EXPECT_EQ(fake.received()[0].address, 2) << c.what;
        EXPECT_EQ(fake.received()[0].data, c.wire) << c.what;
    }

    // A record for a module other than the link's own module 2 is refused with aErrPacket, whether
    // it names 3 or 0.
    EXPECT_EQ(link.sendUEI(request(3, 18, 0x41, 0x20, ueiTypeNone)), aErrPacket);
    EXPECT_EQ(link.sendUEI(request(0, 18, 0x41, 0x20, ueiTypeNone)), aErrPacket);
    // An unsupported type value and a byte-array record given a subindex are both refused with
    // aErrParam.
    EXPECT_EQ(link.sendUEI(request(2, 18, 0x41, 0x20, 3)), aErrParam);
    EXPECT_EQ(link.sendUEI(request(2, 18, 0x41, 0x20, ueiTypeBytes), 1), aErrParam);
    Link unconnected("none");
    EXPECT_EQ(unconnected.sendUEI(request(2, 18, 0x41, 0x20, ueiTypeNone)), aErrConnection);
}

// A byte array goes out in chunks of at most 24 bytes. Each packet is command, option, index, the
// chunk, then a sequence byte. The sequence byte holds the packet number modulo 128, with 0x80 set
// on every packet but the last.
TEST_F(LinkOnFake, ByteArraysAreCutIntoNumberedChunks) {
    for (size_t size : {size_t(0), size_t(24), size_t(25), size_t(50), size_t(1001), size_t(3100)}) {
        fake.clearReceived();
        Bytes value = pattern(size);
        uei u = request(2, 3, 0xA0, 0x20, ueiTypeBytes);
        u.value.bytes = value.data();
        u.length = size;
        ASSERT_EQ(link.sendUEI(u), aErrNone) << size;
        // For example, 25 bytes need (25 + 23) / 24 = 2 packets, and 3100 bytes need 130. An empty
        // array still takes one packet.
        size_t packets = size == 0 ? 1 : (size + 23) / 24;
        ASSERT_TRUE(fake.waitReceived(packets)) << size;
        auto got = fake.received();
        ASSERT_EQ(got.size(), packets) << size;
        Bytes joined;
        for (size_t i = 0; i < packets; ++i) {
            const Bytes& d = got[i].data;
            // Every packet carries at least the three header bytes and the sequence byte.
            ASSERT_GE(d.size(), 4u);
            EXPECT_EQ(Bytes(d.begin(), d.begin() + 3), (Bytes{3, 0xA0, 0x20}));
            // The expected chunk is the rest of the array, capped at 24. For size 0 this gives 0,
            // so the lone packet is 4 bytes long.
            size_t chunk = std::min<size_t>(24, size - i * 24);
            EXPECT_EQ(d.size(), chunk + 4) << size << " packet " << i;
            // For 3100 bytes, packet 128 carries 0x80 | 0 because the numbering wraps, and the
            // last packet, 129, carries 0x01.
            uint8_t sequence = uint8_t((i + 1 < packets ? 0x80 : 0) | (i % 128));
            EXPECT_EQ(d.back(), sequence) << size << " packet " << i;
            // Reassembly skips the 3 header bytes and the trailing sequence byte of each packet.
            joined.insert(joined.end(), d.begin() + 3, d.end() - 1);
        }
        EXPECT_EQ(joined, value) << size;
    }
}

TEST_F(LinkOnFake, UEIRepliesAreDecoded) {
    struct Case {
        const char* what;
        Bytes reply;
        uint32_t type;
        uint32_t value;
        uint8_t index;
    };
    // A reply's type follows from how many value bytes come after command, option and index. A
    // third byte of 0x80 marks the error reply, whose single byte is the error code.
    const Case cases[] = {
        {"no value", {18, 1, 0}, ueiTypeNone, 0, 0},
        {"byte", {18, 1, 0, 0x7F}, ueiTypeByte, 0x7F, 0},
        {"16-bit", {18, 1, 0, 0x12, 0x34}, ueiTypeShort, 0x1234, 0},
        {"32-bit", {18, 1, 0, 0x12, 0x34, 0x56, 0x78}, ueiTypeInt, 0x12345678, 0},
        {"error reply", {18, 1, 0x80, aErrSize}, 99, aErrSize, 0x80},
    };
    for (const Case& c : cases) {
        fake.send(2, c.reply);
        // The type is preset to 99 so the test can see where it is overwritten. The error case
        // expects it to stay 99.
        uei u = request(2, 18, 1, 0, 99);
        ASSERT_EQ(link.receiveUEI(2, 18, 1, 0, &u), aErrNone) << c.what;
        EXPECT_EQ(u.type, c.type) << c.what;
        EXPECT_EQ(u.index, c.index) << c.what;
        // For the error reply the code is read back from the byte value, since the index is then
        // non-zero.
        uint32_t value = c.type == ueiTypeByte || c.index ? u.value.byteVal
                         : c.type == ueiTypeShort         ? u.value.shortVal
                         : c.type == ueiTypeInt           ? u.value.intVal
                                                          : 0;
        EXPECT_EQ(value, c.value) << c.what;
    }

    // Replies that differ in module, option bits or index are left alone.
    fake.send(4, {18, 1, 0, 1});
    fake.send(2, {18, 0xC1, 0, 2});
    fake.send(2, {18, 1, 1, 3});
    fake.send(2, {18, 1, 0, 4});
    uei u = request(2, 18, 1, 0, ueiTypeNone);
    ASSERT_EQ(link.receiveUEI(2, 18, 1, 0, &u), aErrNone);
    EXPECT_EQ(u.value.byteVal, 4);

    // A receive for a module other than the link's own returns aErrPacket.
    EXPECT_EQ(link.receiveUEI(5, 18, 1, 0, &u), aErrPacket);
}

TEST_F(LinkOnFake, LargeArrayRepliesGetTheLongerWait) {
    // Waits shortened tenfold; nothing answers, so each receive takes its whole wait: the
    // longer one for a record above 1000 bytes, the ordinary one up to 1000 bytes.
    ScopedSetting<std::atomic<uint32_t>> ordinary(Link::ueiReplyWaitMs, 100);
    ScopedSetting<std::atomic<uint32_t>> large(Link::largeUEIReplyWaitMs, 400);
    // The 2000-byte record must wait at least the longer 400 ms. The 1000-byte record must wait at
    // least 100 ms but less than 400 ms, which places the switch above 1000 bytes.
    for (uint64_t length : {uint64_t(2000), uint64_t(1000)}) {
        uei u = request(2, 21, 0xC1, 0, ueiTypeBytes);
        u.length = length;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(link.receiveUEI(2, u.command, 0xC1, 0, &u), aErrTimeout);
        auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        EXPECT_GE(waited.count(), length > 1000 ? 400 : 100) << length;
        if (length <= 1000) {
            EXPECT_LT(waited.count(), 400) << length;
        }
    }
}

TEST_F(LinkOnFake, StaleRepliesAreDropped) {
    // All replies travel over one TCP stream, so they arrive in the order sent.
    fake.send(2, {18, 1, 0, 1});
    fake.send(2, {18, 1, 0, 2});
    fake.send(2, {18, 2, 0, 3});
    fake.send(2, {99});  // marker: everything before it is queued once it arrives
    uint8_t match[] = {99}, buffer[28], length = 1;
    // Receiving the marker means the three replies sent before it are already queued in the link.
    ASSERT_EQ(link.receivePacket(2, match, &length, buffer), aErrNone);

    // The drop removes both replies for option 1 and leaves the one for option 2 in place.
    EXPECT_EQ(link.dropMatchingUEIPackets(2, 18, 1, 0), aErrNone);
    uei u = request(2, 18, 2, 0, ueiTypeNone);
    EXPECT_EQ(link.receiveUEI(2, 18, 2, 0, &u), aErrNone);
    EXPECT_EQ(u.value.byteVal, 3);
    u = request(2, 18, 1, 0, ueiTypeNone);
    // Nothing for option 1 is left, so this receive runs into its timeout.
    EXPECT_EQ(link.receiveUEI(2, 18, 1, 0, &u), aErrTimeout);
    // Dropping for a module other than the link's own fails with aErrPacket.
    EXPECT_EQ(link.dropMatchingUEIPackets(3, 18, 1, 0), aErrPacket);
}

TEST_F(LinkOnFake, RawPackets) {
    const uint8_t data[27] = {1, 2, 3};
    // Command plus 28 data bytes is refused with aErrParam. With 27 data bytes the wire data is 28
    // bytes long.
    EXPECT_EQ(link.sendPacket(2, 40, 28, data), aErrParam);
    EXPECT_EQ(link.sendPacket(5, 40, 3, data), aErrPacket);
    ASSERT_EQ(link.sendPacket(2, 40, 27, data), aErrNone);
    ASSERT_TRUE(fake.waitReceived(1));
    EXPECT_EQ(fake.received()[0].data.size(), 28u);

    fake.send(4, {40, 7, 1});
    fake.send(4, {40, 8, 2, 9});
    const uint8_t match[] = {40, 8};
    uint8_t length = 2, buffer[28];
    // The match compares the first length bytes, here 40 and 8. The {40, 7, 1} packet is passed
    // over, even though both were sent with address 4. On return, length holds the full packet
    // size of 4.
    ASSERT_EQ(link.receivePacket(2, match, &length, buffer), aErrNone);
    EXPECT_EQ(length, 4);
    EXPECT_EQ(Bytes(buffer, buffer + 4), (Bytes{40, 8, 2, 9}));
    length = 2;
    const uint8_t none[] = {41, 0};
    // No queued packet starts with 41, 0, so the receive times out.
    EXPECT_EQ(link.receivePacket(2, none, &length, buffer), aErrTimeout);

    Link unconnected("none");
    EXPECT_EQ(unconnected.sendPacket(2, 40, 1, data), aErrConnection);
    EXPECT_EQ(unconnected.receivePacket(2, match, &length, buffer), aErrConnection);
}

TEST_F(LinkOnFake, StoreSlotWriteWithWrongChecksumFailsAndCloses) {
    // The script answers command-4 requests by option. Option 4 gets a reply ending in 5. Option 7
    // gets a 0 that does not match the data. Option 8 gets a plain acknowledgement.
    fake.setHandler([](const WirePacket& p, FakeModule& m) {
        if (p.data[0] != 4) return;
        switch (p.data[1]) {
            case 4:
                m.send(2, {4, 4, p.data[2], p.data[3], 5});
                break;
            case 7:
                m.send(2, {4, 7, p.data[2], 0});
                break;  // wrong sum
            case 8:
                m.send(2, {4, 8, p.data[2], 0});
                break;
        }
    });
    Bytes data = pattern(40);
    // The mismatch ends the transfer with aErrIO after one 28-byte data packet of the 40 bytes.
    EXPECT_EQ(link.loadStoreSlot(2, 0, 1, data.data(), data.size()), aErrIO);
    auto got = fake.received();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].data.size(), 28u);
    // The closing request carries the 5 that ended the scripted reply to option 4.
    EXPECT_EQ(got[2].data, (Bytes{4, 8, 5}));
}

TEST_F(LinkOnFake, PacketLogWritesOneLinePerRecord) {
    ScratchDir dir("mv-model-log");
    std::string path = dir / "packets.log";
    Link unconnected("none");
    // Enabling or disabling the log on a link that is not connected fails with aErrConfiguration.
    EXPECT_EQ(unconnected.enablePacketLog(path.c_str()), aErrConfiguration);
    EXPECT_EQ(unconnected.disablePacketLog(), aErrConfiguration);

    ASSERT_EQ(link.enablePacketLog(path.c_str()), aErrNone);
    const uint8_t data[] = {0x0A, 0xFF};
    ASSERT_EQ(link.sendPacket(2, 40, 2, data), aErrNone);
    auto text = [&] {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Writing the log lags the send, so the file is re-read every 5 ms for up to 5 s until the
    // sent packet's line appears.
    while (text().find("0x28 0xA 0xFF \r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(link.disablePacketLog(), aErrNone);
    std::string log = text();
    // The expected text is built with an explicit length of 12 so that its embedded NUL byte is
    // kept.
    EXPECT_NE(log.find(std::string("6 < START\0\r\n", 12)), std::string::npos) << log;
    // The line shows address 2, length 3 (command plus two data bytes), command 40 as 0x28, then
    // the data, all in hex without leading zeros.
    EXPECT_NE(log.find(" > 0x2 0x3 0x28 0xA 0xFF \r\n"), std::string::npos) << log;
}

// Store slots and factory data against the virtual module.
class LinkOnSim : public ::testing::Test {
protected:
    // Matches the serial given to the module in the simulator configuration below.
    static constexpr uint32_t kSerial = 0x4D560010;
    void SetUp() override {
        ASSERT_TRUE(sim.ready());
        ASSERT_EQ(connectDirect(link, tcpSpec(sim, kSerial)), aErrNone);
    }
    // The simulator is declared before the link, so it runs before SetUp connects and outlives the
    // link.
    SimProcess sim{
        "[module m]\nserial = 4D560010\naddress = 2\ntcp = 0\nstore = 0 4 100\n"
        "factory = 3 00112233445566778899AABBCCDDEEFF00112233445566778899\n"};
    Link link{"test"};
};

TEST_F(LinkOnSim, StoreSlotsRoundTrip) {
    size_t capacity = 0, size = 99;
    // The slot holds up to 100 bytes and starts empty, so the size query must overwrite the preset
    // 99 with 0.
    ASSERT_EQ(link.storeSlotCapacity(2, 0, 1, &capacity), aErrNone);
    EXPECT_EQ(capacity, 100u);
    ASSERT_EQ(link.storeSlotSize(2, 0, 1, &size), aErrNone);
    EXPECT_EQ(size, 0u);

    // Each size uses a different seed, so bytes left over from an earlier, larger load would not
    // compare equal. The read buffer of 120 bytes is larger than the slot.
    for (size_t n : {size_t(1), size_t(25), size_t(26), size_t(100)}) {
        Bytes data = pattern(n, uint8_t(n));
        ASSERT_EQ(link.loadStoreSlot(2, 0, 1, data.data(), n), aErrNone) << n;
        ASSERT_EQ(link.storeSlotSize(2, 0, 1, &size), aErrNone);
        EXPECT_EQ(size, n);
        Bytes back(120, 0);
        size_t count = 0;
        ASSERT_EQ(link.unloadStoreSlot(2, 0, 1, back.data(), back.size(), &count), aErrNone) << n;
        ASSERT_EQ(count, n);
        EXPECT_EQ(Bytes(back.begin(), back.begin() + long(n)), data) << n;
    }
}

TEST_F(LinkOnSim, StoreSlotOverrunsAndErrors) {
    Bytes data = pattern(40);
    ASSERT_EQ(link.loadStoreSlot(2, 0, 2, data.data(), data.size()), aErrNone);
    Bytes back(10, 0);
    size_t count = 0;
    // A 10-byte buffer for 40 stored bytes gives aErrOverrun. The first 10 bytes are still
    // delivered and counted.
    EXPECT_EQ(link.unloadStoreSlot(2, 0, 2, back.data(), back.size(), &count), aErrOverrun);
    EXPECT_EQ(count, 10u);
    EXPECT_EQ(back, Bytes(data.begin(), data.begin() + 10));
    // The slot was closed: it opens again.
    back.assign(40, 0);
    EXPECT_EQ(link.unloadStoreSlot(2, 0, 2, back.data(), back.size(), &count), aErrNone);
    EXPECT_EQ(back, data);

    // More than the slot holds: the module's refusal ends the transfer.
    Bytes big = pattern(101);
    // 101 bytes is one more than the slot's capacity of 100.
    EXPECT_EQ(link.loadStoreSlot(2, 0, 2, big.data(), big.size()), aErrSize);
    size_t size = 0;

    // Slot 9 and store 5 are out of range for the queries, which fail with aErrIndexRange. Loading
    // into slot 9 fails with aErrMedia instead.
    EXPECT_EQ(link.storeSlotSize(2, 0, 9, &size), aErrIndexRange);
    EXPECT_EQ(link.storeSlotCapacity(2, 5, 0, &size), aErrIndexRange);
    EXPECT_EQ(link.loadStoreSlot(2, 0, 9, data.data(), data.size()), aErrMedia);
    EXPECT_EQ(link.storeSlotSize(2, 0, 1, nullptr), aErrParam);
    EXPECT_EQ(link.loadStoreSlot(2, 0, 1, nullptr, 1), aErrParam);
    EXPECT_EQ(link.unloadStoreSlot(2, 0, 1, back.data(), back.size(), nullptr), aErrParam);
}

TEST_F(LinkOnSim, FactoryData) {
    // A 26-byte block comes in one full reply and one empty one: the buffer must be one
    // byte larger than the data.
    Bytes buffer(64, 0);
    size_t count = 0;
    // The 26-byte block with only 26 bytes of room fails with aErrOverrun. With 27 bytes of room
    // it succeeds and reports 26.
    EXPECT_EQ(link.getFactoryData(2, 3, buffer.data(), 26, &count), aErrOverrun);
    ASSERT_EQ(link.getFactoryData(2, 3, buffer.data(), 27, &count), aErrNone);
    ASSERT_EQ(count, 26u);
    EXPECT_EQ(buffer[0], 0x00);
    EXPECT_EQ(buffer[25], 0x99);

    // The sizes 5, 26 and 60 are written to block 7 and read back into a 100-byte buffer. 26 is
    // the size that needed one spare byte when reading block 3.
    for (size_t n : {size_t(5), size_t(26), size_t(60)}) {
        Bytes data = pattern(n, uint8_t(n));
        ASSERT_EQ(link.setFactoryData(2, 7, data.data(), n), aErrNone) << n;
        Bytes back(100, 0);
        ASSERT_EQ(link.getFactoryData(2, 7, back.data(), back.size(), &count), aErrNone) << n;
        ASSERT_EQ(count, n);
        EXPECT_EQ(Bytes(back.begin(), back.begin() + long(n)), data) << n;
    }
}

}  // namespace
