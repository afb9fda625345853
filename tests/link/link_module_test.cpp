// Links to the virtual module (the mvsim program) over TCP and its pseudo-terminal.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "../support/sim_process.h"
#include "aLink.h"

namespace {

constexpr uint8_t kAddress = 4;

// Each test has a module of its own serial number, so that a link left over by a failed
// test is never reused by the next one.
uint32_t kSerial = 0;
std::string kSerialText;

std::string moduleConfig(const std::string& extra) {
    static uint32_t next = 0x5A5A0001;
    kSerial = next++;
    char text[16];
    std::snprintf(text, sizeof text, "%08X", kSerial);
    kSerialText = text;
    return "[module m]\nserial = " + kSerialText + "\naddress = 4\nmodel = 19\n" + extra;
}

uint32_t loopback() { return htonl(INADDR_LOOPBACK); }

// Waits (bounded) until the condition holds, checking every few milliseconds.
template <typename Condition>
bool eventually(Condition condition, int milliseconds = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool isModelReply(const aPacket* packet, void*) {
    return packet->address == kAddress && packet->length == 4 && packet->data[0] == 3 && packet->data[1] == 8;
}

// Asks the module for its model; the model number, or -1 when no reply comes.
int askModel(uint32_t id, int milliseconds = 2000) {
    const uint8_t query[] = {0x03, 0x48, 0x20};
    aPacket* request = aPacket_CreateWithData(kAddress, sizeof query, query);
    aErr err = aLink_PutPacket(id, request);
    aPacket_Destroy(&request);
    if (err != aErrNone) return -1;
    aPacket* reply = aLink_AwaitFirst(id, isModelReply, nullptr, uint32_t(milliseconds));
    if (!reply) return -1;
    int model = reply->data[3];
    aPacket_Destroy(&reply);
    return model;
}

bool isHeartbeat(const aPacket* packet, void*) { return packet->length == 2 && packet->data[0] == 0; }

}  // namespace

TEST(LinkToModule, TcpLinkSynchronisesRunsAndAnswersHeartbeats) {
    SimProcess sim(moduleConfig("tcp = 0\nheartbeat = 1\n"));
    ASSERT_TRUE(sim.ready());
    uint32_t id = aLink_CreateTCPIP(kSerial, loopback(), uint16_t(sim.tcpPort(kSerial)));
    ASSERT_NE(id, 0u);
    EXPECT_EQ(aLink_Sync(id), aErrNone);
    EXPECT_EQ(aLink_GetStatus(id), RUNNING);
    EXPECT_TRUE(sim.waitLog("forceroute 1"));
    EXPECT_EQ(askModel(id), 19);

    // Heartbeats come every 100 ms: each is answered with state + 2 and none is queued.
    EXPECT_TRUE(sim.waitLog("heartbeat-answer 2 ok"));
    EXPECT_TRUE(sim.waitLog("heartbeat-answer 2 ok", 3));
    EXPECT_EQ(sim.countLog("unexpected"), 0u);
    EXPECT_EQ(aLink_DrainPackets(id, isHeartbeat, nullptr), 0u);

    // Pooled writes: many requests in few stream writes, every one answered.
    ASSERT_EQ(aLink_EnablePooledPackets(id, true), aErrNone);
    const uint8_t query[] = {0x03, 0x48, 0x20};
    aPacket* request = aPacket_CreateWithData(kAddress, sizeof query, query);
    for (int i = 0; i < 200; ++i) ASSERT_EQ(aLink_PutPacket(id, request), aErrNone);
    aPacket_Destroy(&request);
    int replies = 0;
    while (replies < 200) {
        aPacket* reply = aLink_AwaitFirst(id, isModelReply, nullptr, 5000);
        if (!reply) break;
        ++replies;
        aPacket_Destroy(&reply);
    }
    EXPECT_EQ(replies, 200);

    EXPECT_EQ(aLink_Destroy(&id), aErrNone);
    EXPECT_TRUE(sim.waitLog("forceroute 0"));
}

TEST(LinkToModule, OddAddressWhileRunningResynchronises) {
    // Every 20th reply leaves with its address byte altered (0x04 ^ 0x55: odd).
    SimProcess sim(moduleConfig("tcp = 0\nheartbeat = 0\ncorrupt_every = 20\ncorrupt_byte = 0\n"));
    ASSERT_TRUE(sim.ready());
    uint32_t id = aLink_CreateTCPIP(kSerial, loopback(), uint16_t(sim.tcpPort(kSerial)));
    ASSERT_NE(id, 0u);
    ASSERT_EQ(aLink_Sync(id), aErrNone);
    size_t magicBefore = 0;
    for (int i = 0; i < 25 && sim.countLog("corrupt byte 0") == 0; ++i) {
        magicBefore = sim.countLog(" AD 00");
        askModel(id, 500);
    }
    ASSERT_TRUE(sim.waitLog("corrupt byte 0"));
    // The odd address started a new handshake: six more magic packets, then RUNNING.
    EXPECT_TRUE(sim.waitLog(" AD 00", magicBefore + 6));
    EXPECT_TRUE(eventually([&] { return aLink_GetStatus(id) == RUNNING; }));
    EXPECT_EQ(askModel(id), 19);
    aLink_Destroy(&id);
}

TEST(LinkToModule, ModuleThatDropsTheConnectionAndComesBackIsResynchronised) {
    SimProcess sim(moduleConfig("tcp = 0\nheartbeat = 0\nrefuse_for = 1500\n"));
    ASSERT_TRUE(sim.ready());
    // The module refuses connections for its first 1.5 s as well.
    uint32_t id = 0;
    ASSERT_TRUE(eventually([&] {
        id = aLink_CreateTCPIP(kSerial, loopback(), uint16_t(sim.tcpPort(kSerial)));
        return id != 0;
    }));
    ASSERT_EQ(aLink_Sync(id), aErrNone);

    // A reset request: the module acknowledges, closes the connection and refuses new
    // ones for 1.5 s. The link notices on its next write and goes to IO_ERROR.
    const uint8_t reset[] = {0x03, 0x8B, 0x20};
    aPacket* request = aPacket_CreateWithData(kAddress, sizeof reset, reset);
    ASSERT_EQ(aLink_PutPacket(id, request), aErrNone);
    aPacket_Destroy(&request);
    ASSERT_TRUE(sim.waitLog(" reset"));
    EXPECT_TRUE(eventually([&] {
        askModel(id, 20);
        return aLink_GetStatus(id) == IO_ERROR;
    }));

    // Once the module accepts again, the link reconnects and resynchronises by itself.
    EXPECT_TRUE(eventually([&] { return aLink_GetStatus(id) == RUNNING; }));
    EXPECT_EQ(askModel(id), 19);
    EXPECT_TRUE(sim.waitLog("open tcp", 2));
    aLink_Destroy(&id);
}

TEST(LinkToModule, CreatesForOneModuleShareALinkUntilTheLastDestroy) {
    SimProcess sim(moduleConfig("tcp = 0\nheartbeat = 0\n"));
    ASSERT_TRUE(sim.ready());
    const uint16_t port = uint16_t(sim.tcpPort(kSerial));
    uint32_t first = aLink_CreateTCPIP(kSerial, loopback(), port);
    ASSERT_NE(first, 0u);
    uint32_t second = aLink_CreateTCPIP(kSerial, loopback(), port);
    EXPECT_EQ(second, first);
    const uint32_t shared = first;

    EXPECT_EQ(aLink_Destroy(&first), aErrNone);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(aLink_GetStatus(shared), RUNNING);
    EXPECT_EQ(askModel(shared), 19);
    EXPECT_TRUE(sim.waitLog("open tcp"));
    EXPECT_EQ(sim.countLog("open tcp"), 1u);

    // The last destroy tears the link down and wakes a thread waiting on it.
    std::atomic<bool> waiting{false};
    aPacket* result = reinterpret_cast<aPacket*>(1);
    std::thread waiter([&] {
        waiting = true;
        result = aLink_AwaitFirst(
            shared, [](const aPacket*, void*) { return false; }, nullptr, 60000);
    });
    ASSERT_TRUE(eventually([&] { return waiting.load(); }));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(aLink_Destroy(&second), aErrNone);
    waiter.join();
    EXPECT_EQ(result, nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(aLink_GetStatus(shared), INVALID_LINK);
    EXPECT_TRUE(sim.waitLog("close"));
}

TEST(LinkToModule, ResetRecreatesTheTcpStream) {
    SimProcess sim(moduleConfig("tcp = 0\nheartbeat = 0\n"));
    ASSERT_TRUE(sim.ready());
    uint32_t id = aLink_CreateTCPIP(kSerial, loopback(), uint16_t(sim.tcpPort(kSerial)));
    ASSERT_NE(id, 0u);
    ASSERT_EQ(aLink_EnablePooledPackets(id, true), aErrNone);
    EXPECT_EQ(aLink_Reset(id), aErrNone);
    EXPECT_EQ(aLink_GetStatus(id), RUNNING);
    EXPECT_EQ(askModel(id), 19);
    EXPECT_TRUE(sim.waitLog("open tcp", 2));
    aLink_Destroy(&id);
}

TEST(LinkToModule, SerialLinkOverThePseudoTerminal) {
    SimProcess sim(moduleConfig("pty = on\nheartbeat = 1\n"));
    ASSERT_TRUE(sim.ready());
    std::string path = sim.ptyPath(kSerial);
    ASSERT_FALSE(path.empty());
    uint32_t id = aLink_CreateSerial(kSerial, path.c_str(), 115200);
    ASSERT_NE(id, 0u);
    uint32_t second = aLink_CreateSerial(kSerial, path.c_str(), 115200);
    EXPECT_EQ(second, id);
    aLink_Destroy(&second);
    EXPECT_EQ(aLink_Sync(id), aErrNone);
    EXPECT_EQ(askModel(id), 19);
    EXPECT_TRUE(sim.waitLog("heartbeat-answer 2 ok"));
    EXPECT_EQ(aLink_Destroy(&id), aErrNone);
    EXPECT_TRUE(sim.waitLog("forceroute 0"));
}
