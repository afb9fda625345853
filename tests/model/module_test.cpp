// Module and entities: connect variants and the address query, system information, typed
// UEI values, byte arrays, streams through entities, store-entity requests, I2C, a module
// behind a router, and discovery.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "../support/netns.h"
#include "Entity.h"
#include "Module.h"
#include "aLinkDebug.h"
#include "aScopedSetting.h"
#include "fake_module.h"
#include "sim_spec.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Serial numbers of the two simulated modules, as written in kConfig.
constexpr uint32_t kRouter = 0x4D560020;
constexpr uint32_t kDevice = 0x4D560021;

// The router is a TCP module at address 4, with fixed build, model, name and identifier words, and
// four values under command 18. The device sits behind the router at address 6. Samples are
// streamed every 5 as the sim section sets.
const char* const kConfig =
    "[sim]\nstream_period = 5\n"
    "[module router]\nserial = 4D560020\naddress = 4\nmodel = 17\nbuild = 4242\ntcp = 0\nname = Router\n"
    "uid = 1 2 3 4\n"
    "value = 18 1 0 u8 start=7\n"
    "value = 18 2 0 u16 start=1000\n"
    "value = 18 3 0 u32 start=100000 step=1\n"
    "value = 18 4 0 u32 sub=2 start=55\n"
    "[module device]\nserial = 4D560021\naddress = 6\nmodel = 19\nrouter = router\n";

// What the application does before every connect: no link sharing.
void disableEther(Module& module) {
    // Sharing, fallback and wider search are all switched off before any connect.
    TovnetConfig config;
    config.enabled = false;
    config.fallback = false;
    config.localOnly = true;
    // A fatal assertion here returns only from this helper, not from the calling test.
    ASSERT_EQ(module.setConfig(config), aErrNone);
}

class ModuleOnSim : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sim.ready());
        disableEther(router);
        ASSERT_EQ(router.connectFromSpec(tcpSpec(sim, kRouter)), aErrNone);
        // The system entity is bound to the router after the connect.
        system.init(&router, 0);
    }
    SimProcess sim{kConfig};
    // The router is built for address 2, but connecting learns the module's real address, which is
    // 4.
    Module router{2, uint8_t(0)};
    SystemClass system;
};

TEST_F(ModuleOnSim, ConnectLearnsTheModuleAddress) {
    EXPECT_TRUE(router.isConnected());
    EXPECT_EQ(router.getStatus(), RUNNING);
    EXPECT_EQ(router.getModuleAddress(), 4);
    // Connecting again while connected is refused with aErrBusy. A USB connect with serial 0 is
    // refused with aErrParam.
    EXPECT_EQ(router.connectFromSpec(tcpSpec(sim, kRouter)), aErrBusy);
    EXPECT_EQ(router.connect(USB, 0), aErrParam);
    linkSpec specifier;
    ASSERT_EQ(router.getLinkSpecifier(&specifier), aErrNone);
    EXPECT_EQ(specifier.serialNumber, kRouter);

    // The address is set back to 2 before reconnecting, so the 4 read afterwards must have been
    // learned again.
    router.setModuleAddress(2);
    router.disconnect();
    EXPECT_FALSE(router.isConnected());
    EXPECT_EQ(router.getStatus(), FAILED);
    ASSERT_EQ(router.reconnect(), aErrNone);
    EXPECT_EQ(router.getModuleAddress(), 4);
}

TEST_F(ModuleOnSim, SystemInformation) {
    uint32_t build = 0;
    // The build number comes from the simulator configuration.
    ASSERT_EQ(router.getBuild(&build), aErrNone);
    EXPECT_EQ(build, 4242u);
    EXPECT_EQ(router.getBuild(nullptr), aErrParam);

    struct Case {
        uint8_t command, option, index, flags;
        aErr expected;
    };
    // Each case checks what hasUEI returns for a command, option and index under different flag
    // values, including refusals with aErrMode, aErrInvalidOption and aErrParam.
    const Case cases[] = {
        {3, 9, 0, 0x40, aErrNone},         {3, 9, 0, 0x80, aErrMode},    {3, 9, 0, 0, aErrNone},
        {18, 63, 0, 0, aErrInvalidOption}, {95, 10, 0, 0xC0, aErrParam}, {95, 10, 0, 0x01, aErrParam},
    };
    for (const Case& c : cases)
        EXPECT_EQ(router.hasUEI(c.command, c.option, c.index, c.flags), c.expected)
            << int(c.command) << "/" << int(c.option) << " flags " << int(c.flags);

    // Each count is preset to 9 so that a query returning 0 proves it wrote its result.
    uint8_t count = 9;
    ASSERT_EQ(router.classQuantity(18, &count), aErrNone);
    EXPECT_EQ(count, 1);
    ASSERT_EQ(router.subClassQuantity(18, 0, &count), aErrNone);
    EXPECT_EQ(count, 0);
    ASSERT_EQ(router.entityGroup(18, 0, &count), aErrNone);
    EXPECT_EQ(count, 0);

    const uint8_t echo[] = {1, 2, 3, 0xFF};
    EXPECT_EQ(router.debug(echo, sizeof echo), aErrNone);

    // Every query on a module that never connected returns aErrConnection.
    Module unconnected(2, uint8_t(0));
    EXPECT_EQ(unconnected.getBuild(&build), aErrConnection);
    EXPECT_EQ(unconnected.hasUEI(3, 9, 0, 0), aErrConnection);
    EXPECT_EQ(unconnected.classQuantity(3, &count), aErrConnection);
    EXPECT_EQ(unconnected.debug(echo, sizeof echo), aErrConnection);
}

TEST_F(ModuleOnSim, TypedValuesBothWays) {
    uint32_t serial = 0, version = 0;
    uint8_t model = 0, address = 0;
    EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, kRouter);
    EXPECT_EQ(system.getModel(&model), aErrNone);
    EXPECT_EQ(model, 17);
    EXPECT_EQ(system.getModule(&address), aErrNone);
    EXPECT_EQ(address, 4);
    EXPECT_EQ(system.getVersion(&version), aErrNone);
    EXPECT_NE(version, 0u);
    // The configured identifier words are 1 2 3 4 and come back last first: subindex 0 gives 4,
    // subindex 3 gives 1.
    for (uint8_t sub = 0; sub < 4; ++sub) {
        uint32_t word = 0;
        EXPECT_EQ(system.getUEI32(39, sub, &word), aErrNone);
        EXPECT_EQ(word, 4u - sub) << "the identifier's words, last first";
    }
    uint8_t led = 0;
    ASSERT_EQ(system.setLED(3), aErrNone);
    ASSERT_EQ(system.getLED(&led), aErrNone);
    EXPECT_EQ(led, 3);

    EntityClass values;
    values.init(&router, 18, 0);
    uint8_t u8 = 0;
    uint16_t u16 = 0;
    uint32_t u32 = 0;
    // The first reads return the start values from kConfig: 7, 1000 and 55.
    EXPECT_EQ(values.getUEI8(1, &u8), aErrNone);
    EXPECT_EQ(u8, 7);
    EXPECT_EQ(values.getUEI16(2, &u16), aErrNone);
    EXPECT_EQ(u16, 1000);
    EXPECT_EQ(values.getUEI32(4, 2, &u32), aErrNone);
    EXPECT_EQ(u32, 55u);
    // Each value is written and then read back.
    ASSERT_EQ(values.setUEI8(1, 0xA5), aErrNone);
    ASSERT_EQ(values.setUEI16(2, 0xBEEF), aErrNone);
    ASSERT_EQ(values.setUEI32(4, 2, 0x12345678), aErrNone);
    EXPECT_EQ(values.getUEI8(1, &u8), aErrNone);
    EXPECT_EQ(u8, 0xA5);
    EXPECT_EQ(values.getUEI16(2, &u16), aErrNone);
    EXPECT_EQ(u16, 0xBEEF);
    EXPECT_EQ(values.getUEI32(4, 2, &u32), aErrNone);
    EXPECT_EQ(u32, 0x12345678u);

    // Error replies become the module's codes.
    EXPECT_EQ(values.getUEI8(9, &u8), aErrInvalidOption);
    // Writing one byte to the 16-bit option is refused with aErrSize. Subindex 3 of option 4 is
    // refused with aErrIndexRange.
    EXPECT_EQ(values.setUEI8(2, 1), aErrSize);
    EXPECT_EQ(values.getUEI32(4, 3, &u32), aErrIndexRange);
    EXPECT_EQ(system.setUEI32(9, 1), aErrMode);
    EXPECT_EQ(values.getUEI8(1, nullptr), aErrParam);
    EntityClass unbound;
    // An entity never bound by init answers aErrResource without touching any link.
    EXPECT_EQ(unbound.getUEI8(1, &u8), aErrResource);
    EXPECT_EQ(unbound.callUEI(1), aErrResource);
}

TEST_F(ModuleOnSim, NamesAsByteArrays) {
    // The lengths 0, 24, 25 and 32 cover the empty name, exactly one full chunk of 24, and one
    // byte past it.
    for (size_t n : {size_t(0), size_t(24), size_t(25), size_t(32)}) {
        Bytes name(n);
        for (size_t i = 0; i < n; ++i) name[i] = uint8_t('a' + i % 26);
        ASSERT_EQ(system.setName(name.data(), n), aErrNone) << n;
        uint8_t buffer[40];
        // The count is preset to 99 so that an empty name must set it to 0.
        size_t count = 99;
        ASSERT_EQ(system.getName(buffer, sizeof buffer, &count), aErrNone) << n;
        EXPECT_EQ(Bytes(buffer, buffer + count), name) << n;
    }
    Bytes tooLong(50, 'x');
    // A 50-byte name is refused with aErrSize. A 10-byte buffer for the stored 32-byte name gives
    // aErrMemory, and a zero-size buffer gives aErrParam.
    EXPECT_EQ(system.setName(tooLong.data(), tooLong.size()), aErrSize);
    uint8_t small[10];
    size_t count = 0;
    EXPECT_EQ(system.getName(small, sizeof small, &count), aErrMemory);
    EXPECT_EQ(system.getName(small, 0, &count), aErrParam);
}

TEST(EntityBytes, CountInUnits) {
    struct Case {
        size_t count, unit;
        aErr expected;
        size_t result;
    };
    // The check turns a byte count into units only when it divides exactly: 8 bytes in 4-byte
    // units become 2. With 7 bytes, or with unit 0, count stays unchanged and an error is
    // returned.
    const Case cases[] = {
        {8, 4, aErrNone, 2}, {7, 4, aErrMemory, 7}, {0, 4, aErrNone, 0}, {5, 1, aErrNone, 5}, {5, 0, aErrParam, 5}};
    for (const Case& c : cases) {
        size_t count = c.count;
        EXPECT_EQ(EntityClass::getUEIBytesCheck(&count, c.unit), c.expected) << c.count << "/" << c.unit;
        EXPECT_EQ(count, c.result);
    }
    EXPECT_EQ(EntityClass::getUEIBytesCheck(nullptr, 1), aErrParam);
}

TEST_F(ModuleOnSim, StreamedValuesThroughAnEntity) {
    EntityClass values;
    values.init(&router, 18, 0);
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<uint32_t> seen;
    // Option 3 is the u32 value that starts at 100000 and steps by 1.
    ASSERT_EQ(values.registerOptionCallback(
                  3, true,
                  [&](const aPacket* packet, void*) -> uint8_t {
                      uint32_t v = 0;
                      Link::getStreamSample(packet, nullptr, &v, nullptr);
                      // The callback runs on another thread while the test waits, so seen is
                      // guarded by the mutex.
                      std::lock_guard<std::mutex> lock(mutex);
                      seen.push_back(v);
                      changed.notify_all();
                      return 0;
                  },
                  nullptr),
              aErrNone);
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Waiting for three samples lets the test check that the streamed value rises.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() >= 3; }));
        EXPECT_GT(seen[2], seen[1]);
        EXPECT_GE(seen[0], 100000u);
    }
    // Now the value is read from the cache; a second read right after finds it stale or fresh.
    uint32_t value = 0;
    // The first read after samples have arrived may be served from the cache, either as fresh or
    // as stale, depending on timing against the stream.
    aErr first = values.getUEI32(3, &value);
    EXPECT_TRUE(first == aErrNone || first == aErrStreamStale) << first;
    EXPECT_GE(value, 100000u);
    // Passing false with an empty callback unregisters option 3.
    ASSERT_EQ(values.registerOptionCallback(3, false, StreamCallback(), nullptr), aErrNone);

    // The whole entity: every option is learned and listed.
    ASSERT_EQ(values.setStreamEnabled(true), aErrNone);
    StreamStatusEntry entries[8];
    size_t count = 0;
    // Stream status fills in as samples arrive, so it is polled every 5 ms, up to 1000 times,
    // until all four configured values are listed.
    for (int i = 0; i < 1000 && count < 4; ++i) {
        values.getStreamStatus(entries, 8, &count);
        if (count < 4) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(count, 4u);
    ASSERT_EQ(values.setStreamEnabled(false), aErrNone);
    uint8_t streaming = 1;
    // Once the entity stream is switched off, the link reports no streaming for module address 4.
    ASSERT_EQ(router.getLink()->isLinkStreaming(4, &streaming), aErrNone);
    EXPECT_EQ(streaming, 0);
}

TEST_F(ModuleOnSim, DeviceBehindTheRouter) {
    ASSERT_EQ(system.routeToMe(1), aErrNone);
    I2CClass i2c;
    i2c.init(&router, 0);
    // Speed 4 is refused with aErrParam, and speed 3 is accepted and read back.
    EXPECT_EQ(i2c.setSpeed(4), aErrParam);
    ASSERT_EQ(i2c.setSpeed(3), aErrNone);
    uint8_t speed = 0;
    EXPECT_EQ(i2c.getSpeed(&speed), aErrNone);
    EXPECT_EQ(speed, 3);
    const uint8_t probe[] = {0, 0};
    // An I2C write to 6, the device's address, succeeds. Address 8 has nothing behind it and gives
    // aErrNotFound.
    EXPECT_EQ(i2c.write(6, 2, probe), aErrNone);
    EXPECT_EQ(i2c.write(8, 2, probe), aErrNotFound);
    uint8_t back[4] = {9, 9, 9, 9};
    ASSERT_EQ(i2c.read(6, 2, back), aErrNone);
    EXPECT_EQ(back[0], 0);
    // A 2-byte read leaves the rest of the buffer as it was, so back[2] keeps its 9.
    EXPECT_EQ(back[2], 9);
    // A 24-byte read is refused with aErrSize.
    EXPECT_EQ(i2c.read(6, 24, back), aErrSize);
    EXPECT_EQ(i2c.setPullup(true), aErrNone);

    Module device(6, false, 0);
    disableEther(device);
    ASSERT_EQ(device.connectThroughLinkModule(&router), aErrNone);
    SystemClass deviceSystem;
    deviceSystem.init(&device, 0);
    uint32_t serial = 0;
    ASSERT_EQ(deviceSystem.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, kDevice);
    // Connecting through the router a second time also returns aErrNone. The device keeps its
    // address, 6.
    EXPECT_EQ(device.connectThroughLinkModule(&router), aErrNone);
    EXPECT_EQ(device.getModuleAddress(), 6);

    // The device keeps its own use of the router's link.
    router.disconnect();
    serial = 0;
    ASSERT_EQ(deviceSystem.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, kDevice);

    Module unconnected(8, false, 0);
    // By now the router has been disconnected, so a new module cannot connect through it, even
    // though the device still uses the link.
    EXPECT_EQ(unconnected.connectThroughLinkModule(&router), aErrInitialization);
}

TEST(ModuleAddressQuery, ModuleThatNeverAnswers) {
    // The simulated module ignores every address query.
    SimProcess sim("[module m]\nserial = 4D560030\naddress = 2\ntcp = 0\nno_magic = on\n");
    ASSERT_TRUE(sim.ready());
    Module module(2, uint8_t(0));
    disableEther(module);
    // The connect fails with aErrNotReady, yet the link stays connected. The simulator logs four
    // ignored queries, so the query was sent four times.
    EXPECT_EQ(module.connectFromSpec(tcpSpec(sim, 0x4D560030)), aErrNotReady);
    EXPECT_TRUE(module.isConnected());
    EXPECT_TRUE(sim.waitLog("magic-ignored", 4));
    EXPECT_EQ(sim.logLines("magic-ignored").size(), 4u);

    Module quiet(2, false, 0);
    disableEther(quiet);
    // Built with false as its second argument, the module connects with aErrNone to the same
    // silent simulator.
    EXPECT_EQ(quiet.connectFromSpec(tcpSpec(sim, 0x4D560030)), aErrNone);
}

// Wire-level entity behaviour against a scripted module.
class EntityOnFake : public ::testing::Test {
protected:
    void SetUp() override {
        disableEther(module);
        ASSERT_EQ(module.connectFromSpec(fake.specifier()), aErrNone);
        entity.init(&module, 18, 1);
    }
    // Member order starts the fake first, then connects the module, then binds entity 18, index 1,
    // to it.
    FakeModule fake{2};
    Module module{2, uint8_t(0)};
    EntityClass entity;
};

TEST_F(EntityOnFake, LargeArraysArriveWhole) {
    for (size_t size : {size_t(50), size_t(1000), size_t(3100)}) {
        Bytes value(size);
        for (size_t i = 0; i < size; ++i) value[i] = uint8_t(i * 13);
        // For every request, the handler replies with the whole value in 24-byte chunks, numbered
        // modulo 128, with 0x80 set while more follow. The value is captured by copy, so each
        // round's handler owns its bytes.
        fake.setHandler([value](const WirePacket& p, FakeModule& m) {
            size_t at = 0, number = 0;
            do {
                size_t take = std::min<size_t>(24, value.size() - at);
                Bytes d{18, 5, 1};
                d.insert(d.end(), value.begin() + long(at), value.begin() + long(at + take));
                at += take;
                d.push_back(uint8_t((number++ & 0x7F) | (at < value.size() ? 0x80 : 0)));
                m.send(2, d);
            } while (at < value.size());
        });
        Bytes buffer(4000);
        size_t count = 0;
        // 3100 bytes need 130 packets, so the numbering wraps past 127 during reassembly.
        ASSERT_EQ(entity.getUEIBytes(5, buffer.data(), buffer.size(), &count), aErrNone) << size;
        ASSERT_EQ(count, size);
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + long(size)), value);
        // The handler is cleared before the next round installs one for a different value.
        fake.setHandler(nullptr);
    }
    // The last request on the wire is the get that getUEIBytes(5) built for entity index 1.
    EXPECT_EQ(fake.received().back().data, (Bytes{18, 0x45, 0x21}));
}

// A reply that keeps announcing more packets without bringing the value ends with an
// error once it has run past what the buffer could need; the module here would go on for
// far longer (500 packets) than any value of 32 bytes needs.
TEST_F(EntityOnFake, EndlessArrayReplyEndsWithAnError) {
    fake.setHandler([](const WirePacket&, FakeModule& m) {
        // Each packet holds only a sequence byte with 0x80 set, so no data accumulates while more
        // is always announced.
        for (int number = 0; number < 500; ++number) m.send(2, {18, 5, 1, uint8_t(0x80 | (number & 0x7F))});
    });
    uint8_t buffer[32];
    size_t count = 99;
    EXPECT_EQ(entity.getUEIBytes(5, buffer, sizeof buffer, &count), aErrOverrun);
    // The count is reset to 0 rather than left at the preset 99.
    EXPECT_EQ(count, 0u);
}

// An error reply ends a byte-array get with an error, before or after part of the value came;
// one that carries code 0 names no error, but is one all the same.
TEST_F(EntityOnFake, ErrorReplyEndsAnArrayGet) {
    struct Case {
        bool partFirst;
        uint8_t code;
        aErr expected;
    } cases[] = {
        {false, aErrBusy, aErrBusy}, {true, aErrBusy, aErrBusy}, {false, 0, aErrUnknown}, {true, 0, aErrUnknown}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.partFirst ? "after a part" : "at once") + ", code " + std::to_string(c.code));
        fake.setHandler([c](const WirePacket&, FakeModule& m) {
            // One data packet of three bytes, still announcing more, comes before the error reply.
            if (c.partFirst) m.send(2, {18, 5, 1, 'a', 'b', 'c', 0x80});
            // The third byte is entity index 1 with 0x80 set, the error form, followed by the
            // code.
            m.send(2, {18, 5, 0x81, c.code});
        });
        uint8_t buffer[32];
        size_t count = 99;
        EXPECT_EQ(entity.getUEIBytes(5, buffer, sizeof buffer, &count), c.expected);
        fake.setHandler(nullptr);
    }
}

// A get or set answered by an error reply ends with that error; code 0 names none, but the
// value or acknowledgement never came all the same.
TEST_F(EntityOnFake, ErrorReplyEndsAGetOrASet) {
    for (uint8_t code : {uint8_t(aErrBusy), uint8_t(0)}) {
        const aErr expected = code != 0 ? aErrBusy : aErrUnknown;
        SCOPED_TRACE("code " + std::to_string(code));
        fake.setHandler([code](const WirePacket& p, FakeModule& m) {
            // When the request's top two bits are 10, the reply option keeps the low six bits and
            // sets both top bits. Otherwise only the low six bits are kept. For example, 0x87
            // gives 0xC7 and 0x47 gives 0x07.
            const uint8_t option =
                (p.data[1] & 0xC0) == 0x80 ? uint8_t((p.data[1] & 0x3F) | 0xC0) : uint8_t(p.data[1] & 0x3F);
            m.send(2, {18, option, 0x81, code});
        });
        uint8_t value = 99;
        EXPECT_EQ(entity.getUEI8(7, &value), expected);
        // The error reply leaves the caller's value untouched.
        EXPECT_EQ(value, 99);
        EXPECT_EQ(entity.setUEI8(7, 1), expected);
        fake.setHandler(nullptr);
    }
}

TEST_F(EntityOnFake, CachedStreamValuesAnswerGets) {
    fake.setHandler([](const WirePacket& p, FakeModule& m) {
        // Requests with command 93 are acknowledged by echoing their option with both top bits
        // set.
        if (p.data[0] == 93) m.send(2, {93, uint8_t(p.data[1] | 0xC0), 0});
    });
    ASSERT_EQ(entity.setStreamEnabled(true), aErrNone);
    // Enabling the stream sends a single command-93 request, the one checked here byte for byte.
    EXPECT_EQ(fake.received()[0].data, (Bytes{93, 0x81, 0x20, 2, 18, 255, 1}));
    // An unsolicited stream sample that the entity caches; the gets below read it back as 0x66.
    fake.send(2, {18, 7, 0x41, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0x66, 0});
    fake.send(2, {99});  // once this marker is queued the sample has been taken
    const uint8_t marker[] = {99};
    uint8_t length = 1, buffer[28];
    ASSERT_EQ(entity.receivePacket(marker, &length, buffer), aErrNone);
    uint8_t value = 0;
    // The first get returns the cached sample as fresh. The second returns the same value but
    // reports it stale.
    ASSERT_EQ(entity.getUEI8(7, &value), aErrNone);
    EXPECT_EQ(value, 0x66);
    value = 0;
    EXPECT_EQ(entity.getUEI8(7, &value), aErrStreamStale);
    EXPECT_EQ(value, 0x66);
    // Only the stream request reached the wire, so neither get was sent to the module.
    EXPECT_EQ(fake.received().size(), 1u);  // answered from the cache, nothing asked
}

TEST_F(EntityOnFake, StoreEntityRequests) {
    // Every request is acknowledged by echoing its command and option with 0x40 set.
    fake.setHandler([](const WirePacket& p, FakeModule& m) { m.send(2, {p.data[0], uint8_t(p.data[1] | 0x40), 0}); });
    SystemClass system;
    system.init(&module, 0);
    ASSERT_EQ(system.saveEntityToStore(), aErrNone);
    ASSERT_EQ(entity.resetEntityToFactoryDefaults(), aErrNone);
    ASSERT_EQ(entity.loadEntityFromStore(), aErrNone);
    auto got = fake.received();
    ASSERT_EQ(got.size(), 3u);
    // The system's request comes first. The two entity requests end in 18 and 1, the entity's
    // command and index.
    EXPECT_EQ(got[0].data, (Bytes{92, 0x80, 0x20, 0, 0, 0x03, 0x00}));
    EXPECT_EQ(got[1].data, (Bytes{92, 0x81, 0x20, 0, 0, 18, 1}));
    EXPECT_EQ(got[2].data, (Bytes{92, 0x82, 0x20, 0, 0, 18, 1}));
}

TEST_F(EntityOnFake, UnsolicitedValuesAndDraining) {
    // The value arrives before anyone waits for it and stays queued. Its bytes 0, 0, 1, 2 read
    // most significant first as 0x102.
    fake.send(2, {18, 9, 1, 0, 0, 1, 2});
    uint32_t value = 0;
    ASSERT_EQ(entity.awaitUEI32Val(9, &value), aErrNone);
    EXPECT_EQ(value, 0x102u);
    // The error form of the reply makes the await return that code.
    fake.send(2, {18, 9, 0x81, aErrBusy});
    EXPECT_EQ(entity.awaitUEI32Val(9, &value), aErrBusy);

    fake.send(2, {18, 8, 1, 0, 0, 0, 6});
    fake.send(2, {18, 8, 1, 0, 0, 0, 7});
    fake.send(2, {18, 9, 1, 0, 0, 0, 5});
    // The option-9 value was sent last, so once it has been received both option-8 values are
    // already queued.
    ASSERT_EQ(entity.awaitUEI32Val(9, &value), aErrNone);  // everything before is queued now
    // The drain drops both queued option-8 values, so the next await for option 8 times out.
    EXPECT_EQ(entity.drainUEI(8), aErrNone);
    EXPECT_EQ(entity.awaitUEI32Val(8, &value), aErrTimeout);
}

TEST_F(EntityOnFake, I2CStatusErrors) {
    fake.setHandler([](const WirePacket& p, FakeModule& m) {
        // Each I2C request gets a reply carrying a status byte that the read turns into aErrBusy.
        if (p.data[0] == 8) m.send(2, {8, p.data[1], p.data[2], 0, 0x85});
    });
    I2CClass i2c;
    i2c.init(&module, 0);
    uint8_t buffer[4];
    EXPECT_EQ(i2c.read(0x50, 4, buffer), aErrBusy);
    // The read's address 0x50 goes out as 0x51, followed by the length of 4.
    EXPECT_EQ(fake.received()[0].data, (Bytes{8, 0, 0x51, 4, 0}));
}

TEST(ModuleDiscovery, BySerialNumberAndByModel) {
    RUN_IN_NETNS({
        SimProcess sim(
            "[sim]\nlisten = 10.200.0.1\ndiscovery = on\ndiscovery_interface = 10.200.0.1\n"
            "[module a]\nserial = 4D560040\nmodel = 17\naddress = 2\ntcp = 0\n"
            "[module b]\nserial = 4D560041\nmodel = 19\naddress = 4\ntcp = 0\n");
        ASSERT_TRUE(sim.ready());
        struct Case {
            const char* what;
            uint32_t serial;
            uint8_t model;
            aErr expected;
            uint32_t found;
        };
        const Case cases[] = {
            {"by serial number", 0x4D560041, 0, aErrNone, 0x4D560041},
            {"by model", 0, 19, aErrNone, 0x4D560041},
            {"any module", 0, 0, aErrNone, 0},
            {"unknown serial number", 0x0BADBEEF, 0, aErrNotFound, 0},
            {"unknown model", 0, 33, aErrNotFound, 0},
        };
        for (const Case& c : cases) {
            // The model is passed to the Module constructor. Serial 0 with model 0 searches for
            // any module.
            Module module(2, c.model);
            disableEther(module);
            EXPECT_EQ(module.discoverAndConnect(TCPIP, c.serial), c.expected) << c.what;
            // After a failed search there is no connection to check.
            if (c.expected != aErrNone) continue;
            SystemClass system;
            system.init(&module, 0);
            uint32_t serial = 0;
            EXPECT_EQ(system.getSerialNumber(&serial), aErrNone) << c.what;
            // A found value of 0 means any module may answer, so its serial is not checked.
            if (c.found) {
                EXPECT_EQ(serial, c.found) << c.what;
            }
            linkSpec specifier;
            ASSERT_EQ(module.getLinkSpecifier(&specifier), aErrNone);
            EXPECT_EQ(specifier.serialNumber, serial) << c.what;
            // The address learned at connect must belong to whichever module answered: 4 for the
            // second module, 2 for the first.
            EXPECT_EQ(module.getModuleAddress(), serial == 0x4D560041 ? 4 : 2) << c.what;
        }
    });
}

// With the fallback on, a failed search is tried once more with the other transport.
TEST(ModuleDiscovery, FallbackTriesTheOtherTransportOnce) {
    // Standard output goes to a temporary file while link debugging is on. stdout is flushed
    // before the redirect and before the restore, so buffered text ends up on the right side.
    // pread then reads from offset 0 whatever the file position is, and a failed read is clamped
    // to empty output. Exactly two fallback lines are expected, one for each case with the
    // fallback on.
    RUN_IN_NETNS({
        char path[] = "/tmp/mv-model-out-XXXXXX";
        int capture = mkstemp(path);
        ASSERT_GE(capture, 0);
        std::fflush(stdout);
        int saved = dup(1);
        dup2(capture, 1);
        {
            ScopedSetting<std::atomic<bool>> debugging(aMoravenixDebuggingEnable, true);
            ScopedSetting<std::atomic<uint32_t>> categories(aMoravenixDebuggingLevel, aDEBUG_LINK);
            struct Case {
                linkType type;
                bool fallback;
            };
            const Case cases[] = {{TCPIP, true}, {USB, false}, {USB, true}};
            for (const Case& c : cases) {
                Link link("fallback");
                TovnetConfig config;
                config.enabled = false;
                config.fallback = c.fallback;
                link.setConfig(config);
                // No module has serial 0x0BADBEEF, so the TCPIP search finds nothing. Every case
                // must end in aErrNotFound, whether or not a fallback was tried.
                EXPECT_EQ(link.discoverAndConnect(c.type, c.type == TCPIP ? 0x0BADBEEF : 0, 0), aErrNotFound);
            }
        }
        std::fflush(stdout);
        dup2(saved, 1);
        close(saved);
        std::string out(65536, '\0');
        out.resize(size_t(std::max<ssize_t>(0, pread(capture, out.data(), out.size(), 0))));
        close(capture);
        unlink(path);
        EXPECT_NE(out.find("Executing Fallback - old type: 2 - new type: 4\n"), std::string::npos) << out;
        EXPECT_NE(out.find("Executing Fallback - old type: 1 - new type: 4\n"), std::string::npos) << out;
        size_t fallbacks = 0;
        for (size_t at = out.find("Executing Fallback"); at != std::string::npos;
             at = out.find("Executing Fallback", at + 1))
            ++fallbacks;
        EXPECT_EQ(fallbacks, 2u) << out;
    });
}

}  // namespace
