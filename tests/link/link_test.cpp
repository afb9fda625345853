#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "aLink.h"
#include "aPacketLog.h"
#include "memory_module.h"
#include "packetfifo.h"

namespace {

using Bytes = MemoryModule::Bytes;
const Bytes kMagic = {0xAD, 0x00};

// A link over an in-memory module, destroyed with the fixture.
class LinkOverFake : public ::testing::Test {
protected:
    void SetUp() override {
        id = aLink_Create(module.stream());
        ASSERT_NE(id, 0u);
        ASSERT_EQ(aLink_GetStatus(id), RUNNING);
    }
    void TearDown() override {
        if (id) aLink_Destroy(&id);
    }
    bool statusBecomes(uint32_t status, int milliseconds = 5000) {
        return module.waitUntil([&] { return aLink_GetStatus(id) == status; }, milliseconds);
    }
    aPacket* packet(uint8_t address, const Bytes& data) {
        return aPacket_CreateWithData(address, data.size(), data.data());
    }

    MemoryModule module;
    uint32_t id = 0;
};

bool acceptAll(const aPacket*, void*) { return true; }

}  // namespace

TEST_F(LinkOverFake, StartRoutesTrafficAndDestroySendsRouteOffAndReleasesTheStream) {
    ASSERT_TRUE(module.waitUntil([&] { return module.count({0xAF, 0x01, 0x01}) == 1; }));
    EXPECT_EQ(aLink_Destroy(&id), aErrNone);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(module.count({0xAF, 0x01, 0x00}), 1u);
    EXPECT_TRUE(module.deleted());

    // The id is gone from the table.
    uint32_t gone = 1;
    while (aLink_GetStatus(gone) != INVALID_LINK)
        ++gone;  // ids are never reused, so a higher one than any made is free
    EXPECT_EQ(aLink_GetStatus(gone), uint32_t(INVALID_LINK));
    EXPECT_EQ(aLink_Destroy(&gone), aErrParam);
    EXPECT_EQ(gone, 0u);
    EXPECT_EQ(aLink_Start(12345678), aErrParam);
    EXPECT_EQ(aLink_Sync(12345678), aErrParam);
    EXPECT_EQ(aLink_Reset(12345678), aErrParam);
    EXPECT_EQ(aLink_ForceRoute(12345678, 1), aErrNotFound);
    EXPECT_EQ(aLink_PutPacket(12345678, nullptr), aErrParam);
    EXPECT_EQ(aLink_GetPacket(12345678), nullptr);
    EXPECT_EQ(aLink_AwaitFirst(12345678, acceptAll, nullptr, 10), nullptr);
    EXPECT_EQ(aLink_DrainPackets(12345678, acceptAll, nullptr), 0u);
    EXPECT_EQ(aLink_InstallUserPacketFilter(12345678, acceptAll, nullptr), aErrParam);
    EXPECT_EQ(aLink_EnablePooledPackets(12345678, true), aErrParam);
}

TEST_F(LinkOverFake, SyncHandshakeNeedsTwoAnswersFromAnEvenAddress) {
    // Answers from address 4 complete the handshake; the answers to the other magic
    // packets are discarded with everything else queued meanwhile.
    EXPECT_EQ(aLink_Sync(id), aErrNone);
    EXPECT_EQ(aLink_GetStatus(id), RUNNING);
    EXPECT_EQ(aLink_GetPacket(id), nullptr);
    EXPECT_GE(module.count(kMagic), 2u);

    // An odd address never completes it.
    module.setAddress(5);
    EXPECT_EQ(aLink_Sync(id), aErrNotReady);
    EXPECT_EQ(aLink_GetStatus(id), SYNCING);

    // Once the module answers properly again the reader finishes the handshake itself.
    // (Every odd answer restarts the handshake with six more magic packets, so first let
    // the flood of odd answers die out.)
    module.setAddress(0);
    module.discardPending();
    module.setAddress(4);
    EXPECT_TRUE(statusBecomes(RUNNING));
}

TEST_F(LinkOverFake, OddAddressWhileRunningResynchronises) {
    module.setAddress(0);  // hold the link in SYNCING to see it
    size_t before = module.count(kMagic);
    module.send({0x05, 0x00});
    ASSERT_TRUE(module.waitUntil([&] { return module.count(kMagic) >= before + 6; }));
    EXPECT_EQ(aLink_GetStatus(id), SYNCING);
    // A packet while SYNCING does not reach the inbound queue.
    module.send({0x04, 0x01, 0x33});

    module.setAddress(4);
    ASSERT_TRUE(statusBecomes(RUNNING));
    // An assembler error (length 29) is loss of synchronisation too.
    module.setAddress(0);
    module.send({0x04, 0x1D});
    EXPECT_TRUE(statusBecomes(SYNCING));
    module.setAddress(4);
    EXPECT_TRUE(statusBecomes(RUNNING));
    // Only late answers to magic packets (zero length) may be queued, not the packet
    // that arrived while synchronising.
    EXPECT_EQ(aLink_GetFirst(
                  id, [](const aPacket* p, void*) { return p->length != 0; }, nullptr),
              nullptr);
}

TEST_F(LinkOverFake, HeartbeatsAreAnsweredAndNeverQueued) {
    struct Case {
        Bytes heartbeat, answer;
    };
    const Case cases[] = {
        {{0x04, 0x02, 0x00, 0x00}, {0x04, 0x02, 0x00, 0x02}},
        {{0x04, 0x02, 0x00, 0x01}, {0x04, 0x02, 0x00, 0x03}},
        {{0x06, 0x02, 0x00, 0x07}, {0x06, 0x02, 0x00, 0x09}},
    };
    for (const Case& c : cases) module.send(c.heartbeat);
    // A packet sent after them marks that the reader has handled them.
    module.send({0x04, 0x01, 0x33});
    aPacket* received = aLink_AwaitPacket(id, 5000);
    ASSERT_NE(received, nullptr);
    EXPECT_EQ(received->address, 0x04);
    EXPECT_EQ(received->length, 1);
    EXPECT_EQ(received->data[0], 0x33);
    aPacket_Destroy(&received);
    EXPECT_EQ(aLink_GetPacket(id), nullptr);
    for (const Case& c : cases) EXPECT_TRUE(module.waitUntil([&] { return module.count(c.answer) == 1; }));
}

TEST_F(LinkOverFake, UserFilterRunsFirstAndCanBeRemoved) {
    static std::atomic<int> seen{0};
    seen = 0;
    auto consumeAll = [](const aPacket*, void* reference) {
        ++*static_cast<std::atomic<int>*>(reference);
        return true;
    };
    ASSERT_EQ(aLink_InstallUserPacketFilter(id, consumeAll, &seen), aErrNone);
    module.send({0x04, 0x02, 0x00, 0x01});
    module.send({0x04, 0x01, 0x33});
    ASSERT_TRUE(module.waitUntil([&] { return seen == 2; }));
    EXPECT_EQ(aLink_GetPacket(id), nullptr);
    EXPECT_EQ(module.count({0x04, 0x02, 0x00, 0x03}), 0u);

    ASSERT_EQ(aLink_InstallUserPacketFilter(id, nullptr, nullptr), aErrNone);
    module.send({0x04, 0x02, 0x00, 0x01});
    module.send({0x04, 0x01, 0x34});
    aPacket* received = aLink_AwaitPacket(id, 5000);
    ASSERT_NE(received, nullptr);
    EXPECT_EQ(received->data[0], 0x34);
    aPacket_Destroy(&received);
    EXPECT_TRUE(module.waitUntil([&] { return module.count({0x04, 0x02, 0x00, 0x03}) == 1; }));
    EXPECT_EQ(seen, 2);
}

TEST_F(LinkOverFake, AwaitFirstTakesTheMatchingPacketAndDrainCounts) {
    for (uint8_t value : {0x10, 0x20, 0x30, 0x20, 0x40}) module.send({0x04, 0x01, value});
    auto match = [](const aPacket* p, void* reference) { return p->data[0] == *static_cast<uint8_t*>(reference); };
    uint8_t wanted = 0x40;  // the last one: once it is in, all are
    for (uint8_t value : {0x40, 0x30}) {
        wanted = value;
        aPacket* found = aLink_AwaitFirst(id, match, &wanted, 5000);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->data[0], value);
        aPacket_Destroy(&found);
    }
    wanted = 0x20;
    EXPECT_EQ(aLink_DrainPackets(id, match, &wanted), 2u);
    aPacket* rest = aLink_GetFirst(id, acceptAll, nullptr);
    ASSERT_NE(rest, nullptr);
    EXPECT_EQ(rest->data[0], 0x10);
    aPacket_Destroy(&rest);
    wanted = 0x77;
    EXPECT_EQ(aLink_AwaitFirst(id, match, &wanted, 50), nullptr);
}

TEST_F(LinkOverFake, PooledWritesBatchQueuedPackets) {
    ASSERT_EQ(aLink_EnablePooledPackets(id, true), aErrNone);
    ASSERT_TRUE(module.waitUntil([&] { return module.count({0xAF, 0x01, 0x01}) == 1; }));
    Bytes data(28, 0x5A);
    aPacket* full = packet(0x04, data);

    // The first packet's write is held while 200 more queue up behind it.
    module.holdNextWrite();
    ASSERT_EQ(aLink_PutPacket(id, full), aErrNone);
    ASSERT_TRUE(module.waitUntil([&] { return module.writeHeld(); }));
    size_t before = module.writes().size();
    for (int i = 0; i < 200; ++i) ASSERT_EQ(aLink_PutPacket(id, full), aErrNone);
    module.release();
    ASSERT_TRUE(module.waitUntil([&] { return module.writes().size() == before + 3; }));
    std::vector<Bytes> writes = module.writes();
    EXPECT_EQ(writes[before].size(), 30u);
    EXPECT_EQ(writes[before + 1].size(), 136u * 30);
    EXPECT_EQ(writes[before + 2].size(), 64u * 30);
    aPacket_Destroy(&full);

    // Without pooling every packet is a write of its own.
    ASSERT_EQ(aLink_EnablePooledPackets(id, false), aErrNone);
    aPacket* small = packet(0x04, {0x01});
    module.holdNextWrite();
    ASSERT_EQ(aLink_PutPacket(id, small), aErrNone);
    ASSERT_TRUE(module.waitUntil([&] { return module.writeHeld(); }));
    before = module.writes().size();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(aLink_PutPacket(id, small), aErrNone);
    module.release();
    ASSERT_TRUE(module.waitUntil([&] { return module.writes().size() == before + 4; }));
    writes = module.writes();
    for (size_t i = before; i < writes.size(); ++i) EXPECT_EQ(writes[i].size(), 3u);
    aPacket_Destroy(&small);
}

TEST_F(LinkOverFake, PacketLogRecordsBothDirections) {
    ASSERT_TRUE(module.waitUntil([&] { return module.count({0xAF, 0x01, 0x01}) == 1; }));
    uint8_t direction = 0;
    uint8_t buffer[64];
    uint32_t length = sizeof buffer;
    EXPECT_EQ(aLink_PacketDebug_Disable(id), aErrNotReady);
    EXPECT_EQ(aLink_PacketDebug_Read(id, &direction, &length, buffer), aErrNotReady);
    EXPECT_EQ(aLink_PacketDebug_Write(id, 3, 5, reinterpret_cast<const uint8_t*>("START")), aErrNotReady);
    EXPECT_EQ(aLink_PacketDebug_SetLogSize(id, 0x4000001), aErrParam);
    EXPECT_EQ(aLink_PacketDebug_SetLogSize(id, 4096), aErrNone);
    ASSERT_EQ(aLink_PacketDebug_Enable(id), aErrNone);
    EXPECT_EQ(aLink_PacketDebug_SetLogSize(id, 4096), aErrBusy);
    EXPECT_EQ(aLink_PacketDebug_Write(id, 3, 6, reinterpret_cast<const uint8_t*>("START")), aErrNone);

    aPacket* request = packet(0x04, {0x03, 0x48, 0x20});
    ASSERT_EQ(aLink_PutPacket(id, request), aErrNone);
    aPacket_Destroy(&request);
    module.send({0x04, 0x02, 0x03, 0x11});
    aPacket* reply = aLink_AwaitPacket(id, 5000);
    ASSERT_NE(reply, nullptr);
    aPacket_Destroy(&reply);
    ASSERT_TRUE(module.waitUntil([&] { return module.count({0x04, 0x03, 0x03, 0x48, 0x20}) == 1; }));

    struct Record {
        uint8_t direction;
        Bytes bytes;
    };
    std::vector<Record> records;
    for (int i = 0; i < 10; ++i) {
        length = sizeof buffer;
        if (aLink_PacketDebug_Read(id, &direction, &length, buffer) != aErrNone) break;
        records.push_back({direction, Bytes(buffer, buffer + length)});
    }
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].direction, 3);
    EXPECT_EQ(records[0].bytes, Bytes({'S', 'T', 'A', 'R', 'T', 0}));
    bool sent = false, received = false;
    for (const Record& r : records) {
        sent |= r.direction == 1 && r.bytes == Bytes({0x04, 0x03, 0x03, 0x48, 0x20});
        received |= r.direction == 2 && r.bytes == Bytes({0x04, 0x02, 0x03, 0x11});
    }
    EXPECT_TRUE(sent);
    EXPECT_TRUE(received);
    EXPECT_EQ(aLink_PacketDebug_Disable(id), aErrNone);
}

TEST_F(LinkOverFake, FailingReadsGiveIOErrorAndRecoveryResynchronises) {
    module.failReads(true);
    ASSERT_TRUE(statusBecomes(IO_ERROR));
    // Awaiting on a link that is not RUNNING returns at once, not after the timeout.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(aLink_AwaitFirst(id, acceptAll, nullptr, 60000), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));

    size_t before = module.count(kMagic);
    module.failReads(false);
    EXPECT_TRUE(statusBecomes(RUNNING));
    EXPECT_TRUE(module.waitUntil([&] { return module.count(kMagic) >= before + 6; }));
}

// A caller already waiting for a reply gets null as soon as the link's stream fails, not
// after its timeout; it waits on over what the link gets over by itself (a lost connection
// that the stream makes again, a frame that failed its check) and takes the reply that
// comes once the link runs again.
TEST_F(LinkOverFake, StreamFailureEndsAWaitAndRecoveryDoesNot) {
    struct Case {
        aErr readError;
        bool ends;
    } cases[] = {{aErrIO, true}, {aErrConnection, false}, {aErrPacket, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(aError_GetErrorText(c.readError));
        // The filter sees a packet only inside the wait: then the failure comes.
        std::atomic<bool> waiting{false};
        aPacket* result = nullptr;
        auto start = std::chrono::steady_clock::now();
        std::thread waiter([&] {
            auto reply = [](const aPacket* p, void* reference) {
                *static_cast<std::atomic<bool>*>(reference) = true;
                return p->data[0] == 0x22;
            };
            result = aLink_AwaitFirst(id, reply, &waiting, 60000);
        });
        struct Joiner {
            std::thread& thread;
            ~Joiner() {
                if (thread.joinable()) thread.join();
            }
        } joiner{waiter};
        module.send({0x04, 0x01, 0x11});
        ASSERT_TRUE(module.waitUntil([&] { return waiting.load(); }));
        module.failReads(true, c.readError);
        ASSERT_TRUE(statusBecomes(IO_ERROR));
        if (c.ends) {
            waiter.join();
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
        }
        module.failReads(false);
        ASSERT_TRUE(statusBecomes(RUNNING));
        module.send({0x04, 0x01, 0x22});
        if (!c.ends) waiter.join();
        EXPECT_EQ(result != nullptr, !c.ends);
        aPacket_Destroy(&result);
        aLink_DrainPackets(id, acceptAll, nullptr);
    }
}

TEST_F(LinkOverFake, DestroyWakesAThreadAwaitingAPacket) {
    std::atomic<bool> waiting{false};
    aPacket* result = reinterpret_cast<aPacket*>(1);
    auto start = std::chrono::steady_clock::now();
    const uint32_t awaited = id;
    std::thread waiter([&] {
        waiting = true;
        result = aLink_AwaitFirst(
            awaited, [](const aPacket*, void*) { return false; }, nullptr, 60000);
    });
    ASSERT_TRUE(module.waitUntil([&] { return waiting.load(); }));
    EXPECT_EQ(aLink_Destroy(&id), aErrNone);
    waiter.join();
    EXPECT_EQ(result, nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST_F(LinkOverFake, ResetOfALinkOverACallersStreamCannotRecreateIt) {
    EXPECT_EQ(aLink_Reset(id), aErrParam);
    EXPECT_EQ(aLink_GetStatus(id), INVALID_LINK);
    EXPECT_TRUE(module.deleted());
    // Its queues are fresh and usable; the link is just not running.
    aPacket* p = packet(0x04, {0x01});
    EXPECT_EQ(aLink_PutPacket(id, p), aErrNone);
    aPacket_Destroy(&p);
}

TEST(Link, SerialRatesOutsideTheListGiveNoLink) {
    EXPECT_EQ(aLink_CreateSerial(0x1234, "/dev/null", 14400), 0u);
    EXPECT_EQ(aLink_CreateSerial(0x1234, nullptr, 115200), 0u);
    EXPECT_EQ(aLink_CreateSerial(0x1234, "/nonexistent/tty", 115200), 0u);
    EXPECT_EQ(aLink_Create(nullptr), 0u);
}
