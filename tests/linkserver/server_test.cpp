// The link-sharing server in front of the virtual module: serving, reply routing under
// load, route control, pooled writes, streams, a module that does not answer, bad input.
// Each test runs in a private network namespace of its own (the server answers multicast
// discovery probes there).
#include <gtest/gtest.h>

#include <czmq.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "../support/netns.h"
#include "aDiscovery.h"
#include "aServer.h"
#include "aServer_Broker.h"
#include "aUEI.h"
#include "served.h"

using namespace served;

namespace {

// The packets of a set of the name (system entity, option 32) as a Link sends a byte array.
std::vector<Bytes> namePackets(const Bytes& name) {
    std::vector<Bytes> packets;
    size_t at = 0;
    uint8_t number = 0;
    do {
        size_t chunk = std::min<size_t>(24, name.size() - at);
        Bytes d{0x03, 0xA0, 0x20};
        d.insert(d.end(), name.begin() + long(at), name.begin() + long(at + chunk));
        at += chunk;
        d.push_back(uint8_t(number++ | (at < name.size() ? 0x80 : 0)));
        packets.push_back(d);
    } while (at < name.size());
    return packets;
}

const Bytes kModelGet{0x03, 0x48, 0x20};
const Bytes kModelReply = wire(kAddress, {0x03, 0x08, 0x00, kModel});

// Clients that keep the server busy with echo requests until stopped.
class BusyClients {
public:
    BusyClients(uint16_t port, int count) {
        for (int i = 0; i < count; ++i)
            mThreads.emplace_back([this, port, i] {
                uint32_t id = newClient(port);
                for (int round = 0; !mStop && round < 2000; ++round)
                    if (echoes(id, uint8_t(100 + i), 1) != 1) break;
                aLink_Destroy(&id);
            });
    }
    ~BusyClients() {
        mStop = true;
        for (auto& t : mThreads) t.join();
    }

private:
    std::atomic<bool> mStop{false};
    std::vector<std::thread> mThreads;
};

// A bare DEALER, for what a Link would never send.
class RawClient {
public:
    explicit RawClient(uint16_t port) {
        mSocket = zsock_new(ZMQ_DEALER);
        zsock_set_rcvtimeo(mSocket, 3000);
        zsock_connect(mSocket, "tcp://127.0.0.1:%u", unsigned(port));
    }
    ~RawClient() { zsock_destroy(&mSocket); }
    void send(const Bytes& frame) { zsock_send(mSocket, "b", frame.data(), frame.size()); }
    void sendFrames(const Bytes& a, const Bytes& b) {
        zsock_send(mSocket, "bb", a.data(), a.size(), b.data(), b.size());
    }
    std::optional<Bytes> receive() {
        zframe_t* frame = zframe_recv(mSocket);
        while (frame && zframe_size(frame) == 0) {  // an empty frame carries nothing
            zframe_destroy(&frame);
            frame = zframe_recv(mSocket);
        }
        if (!frame) return std::nullopt;
        Bytes bytes(zframe_data(frame), zframe_data(frame) + zframe_size(frame));
        zframe_destroy(&frame);
        return bytes;
    }

private:
    zsock_t* mSocket = nullptr;
};

bool isModelReply(const aPacket* p, void*) { return p->length == 4 && p->data[0] == 3 && p->data[1] == 8; }

}  // namespace

TEST(ServerRecord, RefusesWhatItCannotServe) {
    RUN_SERVED({
        EXPECT_EQ(aServer_Create(987654, 0, true), nullptr);
        // A client link is not a module link.
        uint32_t client = aLink_CreateClient(loopback(), 9, 0);
        ASSERT_NE(client, 0u);
        EXPECT_EQ(aServer_Create(client, 0, true), nullptr);
        uint16_t port = 0;
        uint32_t interface = loopback();
        EXPECT_EQ(aLink_CreateServer(client, &port, &interface, true), 0u);
        EXPECT_EQ(aLink_CreateServer(client, nullptr, &interface, true), 0u);
        aLink_Destroy(&client);

        EXPECT_EQ(aServer_Start(nullptr), aErrParam);
        EXPECT_EQ(aServer_GetPort(nullptr, &port), aErrParam);
        EXPECT_EQ(aServer_GetInterface(nullptr, &interface), aErrParam);
        EXPECT_EQ(aServer_SetModel(nullptr, 1), aErrParam);
        EXPECT_EQ(aServer_SetModuleAddress(nullptr, 2), aErrParam);
        EXPECT_EQ(aServer_FlushFIFO(nullptr), aErrParam);
        aServer* none = nullptr;
        EXPECT_EQ(aServer_Destroy(&none), aErrParam);
        EXPECT_EQ(aLink_CreateClient(0, 0, 987654), 0u);  // no such link to share
    });
}

TEST(LinkServer, ServesTheModuleAndGoesWithItsFirstClient) {
    RUN_SERVED({
        Served served;
        ASSERT_TRUE(served.up());
        EXPECT_NE(served.client, served.device);
        EXPECT_NE(served.port, 0);
        EXPECT_EQ(served.interface, loopback());
        ASSERT_EQ(put(served.client, kAddress, kModelGet), aErrNone);
        EXPECT_EQ(next(served.client), kModelReply);

        // The module is reached only through the server now.
        EXPECT_EQ(aLink_CreateTCPIP(kSerial, loopback(), served.modulePort()), 0u);
        uint16_t port = 0;
        uint32_t interface = loopback();
        EXPECT_EQ(aLink_CreateServer(served.device, &port, &interface, true), 0u);
        // ...and found by a probe on this host, with what the server learned of the module.
        linkSpec* found = aDiscovery_FindModule(TOVNET, kSerial, 0);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->type, TOVNET_TCPIP);
        EXPECT_EQ(found->ipAddress, loopback());
        EXPECT_EQ(found->ipPort, served.port);
        EXPECT_EQ(found->module, kAddress);
        EXPECT_EQ(found->model, kModel);
        aLinkSpec_Destroy(&found);

        // A client link comes back after a reset with a new connection.
        ASSERT_EQ(aLink_Reset(served.client), aErrNone);
        EXPECT_EQ(echoes(served.client, 1, 3), 3);

        // The first client holds the device link: destroying it ends link and server.
        aLink_Destroy(&served.client);
        EXPECT_EQ(aLink_GetStatus(served.device), uint32_t(INVALID_LINK));
        EXPECT_TRUE(served.sim.waitLog("close"));
        uint32_t direct = aLink_CreateTCPIP(kSerial, loopback(), served.modulePort());
        EXPECT_NE(direct, 0u);
        aLink_Destroy(&direct);
        served.device = 0;
    });
}

TEST(LinkServer, ConcurrentClientsReceiveExactlyTheirOwnRepliesInOrder) {
    RUN_SERVED({
        Served served;
        ASSERT_TRUE(served.up());
        for (int clients : {2, 8}) {
            std::vector<std::thread> threads;
            std::atomic<int> answered{0};
            for (int i = 0; i < clients; ++i)
                threads.emplace_back([&, i] {
                    uint32_t id = newClient(served.port);
                    answered += echoes(id, uint8_t(i), 200);
                    aLink_Destroy(&id);
                });
            for (auto& t : threads) t.join();
            EXPECT_EQ(answered, clients * 200) << clients << " threads";
        }
        std::vector<ChildProgram> processes;
        for (int i = 0; i < 8; ++i) processes.push_back(spawnClient("echo", served.port, 20 + i));
        for (ChildProgram& process : processes) EXPECT_EQ(process.wait(kClientLimit), 0) << "a client process failed";
    });
}

TEST(LinkServer, RouteControlFromAClientNeverReachesTheModule) {
    RUN_SERVED({
        Served served;
        ASSERT_TRUE(served.up());
        uint32_t other = newClient(served.port);  // its start sends route-on too
        ASSERT_EQ(aLink_ForceRoute(served.client, 0), aErrNone);
        ASSERT_EQ(aLink_ForceRoute(other, 1), aErrNone);
        // Nothing answers route control: the echo's reply is the first packet back.
        EXPECT_EQ(echoes(served.client, 1, 1), 1);
        EXPECT_EQ(echoes(other, 2, 1), 1);
        EXPECT_TRUE(served.sim.waitLog("TX L1 5A5A2001 04 04 17 02 00 00"));
        // Nor does anything else a client addresses to it: other lengths, and a write
        // pooled from packets to that address.
        {
            RawClient raw(served.port);
            for (const Bytes& frame : {Bytes{0xAF, 0x02, 0x00, 0x00}, Bytes{0xAF, 0x00}, Bytes{0xAF, 0x01, 0x01},
                                       Bytes{0xAF, 0x04, 0x03, 0x84, 0x20, 0x01}})
                raw.send(frame);
            for (const Bytes& p : namePackets(Bytes(30, 'r'))) raw.send(wire(0xAF, p));
            // Its requests reach the module in order: once the echo is back, the rest is there.
            const Bytes echo = wire(kAddress, {23, 3, 0, 0});
            raw.send(echo);
            EXPECT_EQ(raw.receive(), echo);
        }
        // Only the server's own link, when it started, told the module to route to it.
        EXPECT_EQ(served.sim.logLines("RX L1 5A5A2001 AF ").size(), 1u);
        EXPECT_EQ(served.sim.logLines("forceroute").size(), 1u);
        EXPECT_EQ(served.sim.logLines("forceroute 1").size(), 1u);
        aLink_Destroy(&other);
    });
}

TEST(LinkServer, PooledWritesReachTheModuleInOnePieceWhileOthersAreBusy) {
    Bytes name60(60), name32(32);
    for (size_t i = 0; i < name60.size(); ++i) name60[i] = uint8_t('A' + i % 26);
    for (size_t i = 0; i < name32.size(); ++i) name32[i] = uint8_t('a' + i % 26);
    struct Case {
        const char* what;
        Bytes name;
        uint8_t error;  // the module's name holds 32 bytes: a longer one is refused
    };
    const Case cases[] = {{"60 bytes, three packets", name60, 14}, {"32 bytes, two packets", name32, 0}};
    RUN_SERVED({
        Served served;
        ASSERT_TRUE(served.up());
        for (const Case& c : cases) {
            size_t before = served.sim.logLines(" 03 A0 20 ").size();
            size_t lines = served.sim.logLines("RX L1 ").size();
            std::vector<Bytes> packets = namePackets(c.name);
            {
                BusyClients busy(served.port, 3);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                for (const Bytes& p : packets) {
                    ASSERT_EQ(put(served.client, kAddress, p), aErrNone);
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // others get in between
                }
                // One acknowledgement for the whole write.
                std::optional<Bytes> ack = next(served.client);
                ASSERT_TRUE(ack) << c.what;
                EXPECT_EQ((*ack)[2], 0x03) << c.what;
                EXPECT_EQ((*ack)[3], 0xE0) << c.what;
                if (c.error) {
                    EXPECT_TRUE((*ack)[4] & 0x80) << c.what;
                    EXPECT_EQ((*ack)[5], c.error) << c.what;
                } else {
                    EXPECT_EQ(ack->size(), 5u) << c.what;
                }
                EXPECT_FALSE(next(served.client, 300)) << c.what;
            }
            // The module received the write's packets one right after the other.
            EXPECT_TRUE(served.sim.waitLog(" 03 A0 20 ", before + packets.size())) << c.what;
            std::vector<std::string> received = served.sim.logLines("RX L1 ");
            std::vector<size_t> at;
            for (size_t i = lines; i < received.size(); ++i)
                if (received[i].find(" 03 A0 20 ") != std::string::npos) at.push_back(i);
            ASSERT_EQ(at.size(), packets.size()) << c.what;
            EXPECT_EQ(at.back() - at.front(), packets.size() - 1) << c.what;
        }
        // The accepted name comes back whole: a get answered with two packets.
        ASSERT_EQ(put(served.client, kAddress, {0x03, 0x60, 0x20}), aErrNone);
        Bytes value;
        for (uint8_t sequence : {0x80, 0x01}) {
            std::optional<Bytes> part = next(served.client);
            ASSERT_TRUE(part);
            EXPECT_EQ(part->back(), sequence);
            value.insert(value.end(), part->begin() + 5, part->end() - 1);
        }
        EXPECT_EQ(value, name32);
    });
}

TEST(LinkServer, AnAbandonedWriteNeverReachesTheModule) {
    RUN_SERVED({
        Served served;
        ASSERT_TRUE(served.up());
        std::vector<Bytes> packets = namePackets(Bytes(60, 'x'));
        ASSERT_EQ(put(served.client, kAddress, packets[0]), aErrNone);
        // Another client's 2001 UEI requests later, the write is given up.
        uint32_t other = newClient(served.port);
        int answered = 0;
        for (int batch = 0; batch < 21; ++batch) {
            int count = batch < 20 ? 100 : 1;
            for (int i = 0; i < count; ++i) put(other, kAddress, kModelGet);
            for (int i = 0; i < count; ++i) answered += next(other) == kModelReply;
        }
        EXPECT_EQ(answered, 2001);
        ASSERT_EQ(put(served.client, kAddress, packets[1]), aErrNone);
        ASSERT_EQ(put(served.client, kAddress, packets[2]), aErrNone);
        EXPECT_FALSE(next(served.client, 500));
        EXPECT_EQ(echoes(served.client, 1, 1), 1);
        EXPECT_TRUE(served.sim.waitLog("TX L1 5A5A2001 04 04 17 01 00 00"));
        EXPECT_TRUE(served.sim.logLines(" 03 A0 20 ").empty());
        aLink_Destroy(&other);
    });
}

TEST(LinkServer, AModuleThatDoesNotAnswerCostsTheClientItsOwnTimeoutOnly) {
    RUN_SERVED({
        Served served;
        ASSERT_TRUE(served.up());
        // Nothing sits at address 16 behind the module: no answer.
        ASSERT_EQ(put(served.client, 16, kModelGet), aErrNone);
        EXPECT_FALSE(next(served.client, 1000));
        ASSERT_EQ(put(served.client, kAddress, kModelGet), aErrNone);
        EXPECT_EQ(next(served.client, 4000), kModelReply);
        EXPECT_TRUE(served.sim.waitLog("unrouted 16"));
    });
}

TEST(LinkServer, ALateReplyIsNeverTakenForTheReplyToAnotherRequest) {
    // The module answers echoes 2200 ms late, after the server has given up on them; its
    // other replies leave after a late one, in order.
    RUN_SERVED({
        Served served("delay = 2200\ndelay_command = 23\n");
        ASSERT_TRUE(served.up());
        uint32_t other = newClient(served.port);
        // Another client's request is at the module when the late echo comes.
        ASSERT_EQ(put(served.client, kAddress, {23, 1, 0, 1}), aErrNone);
        ASSERT_EQ(put(other, kAddress, kModelGet), aErrNone);
        EXPECT_EQ(next(other, 8000), kModelReply);
        ASSERT_EQ(put(served.client, kAddress, kModelGet), aErrNone);
        EXPECT_EQ(next(served.client, 8000), kModelReply);

        // A request of the same kind as the one given up, which the late reply would answer
        // as well, goes to the module only after that reply has come.
        ASSERT_EQ(put(served.client, kAddress, {23, 1, 0, 2}), aErrNone);
        ASSERT_EQ(put(served.client, kAddress, {23, 1, 0, 3}), aErrNone);
        EXPECT_TRUE(served.sim.waitLog("TX L1 5A5A2001 04 04 17 01 00 03"));
        ASSERT_EQ(put(served.client, kAddress, kModelGet), aErrNone);
        EXPECT_EQ(next(served.client, 8000), kModelReply);
        EXPECT_FALSE(next(other, 0));
        aLink_Destroy(&other);
    });
}

TEST(LinkServer, AClientWhoseRequestsGoUnansweredDelaysOthersBrieflyOnly) {
    RUN_SERVED({
        Served served;
        ASSERT_TRUE(served.up());
        uint32_t silent = newClient(served.port);
        // Nothing sits at address 16: the first request costs the full wait, the second is
        // at the module when another client asks.
        ASSERT_EQ(put(silent, 16, kModelGet), aErrNone);
        ASSERT_EQ(put(silent, 16, {23, 0}), aErrNone);
        ASSERT_TRUE(served.sim.waitLog("unrouted 16", 2));
        ASSERT_EQ(put(served.client, kAddress, kModelGet), aErrNone);
        EXPECT_EQ(next(served.client, 1500), kModelReply);
        EXPECT_EQ(echoes(served.client, 1, 3), 3);
        EXPECT_FALSE(next(silent, 0));
        aLink_Destroy(&silent);
    });
}

TEST(LinkServer, SubscribersThatLeftMakeRoomForNewOnes) {
    RUN_SERVED({
        Served served("heartbeat = 1\nvalue = 48 1 0 u32 start=1 step=1\n[sim]\nstream_period = 20\n");
        ASSERT_TRUE(served.up());
        // Clients ask for a stream of a value the module does not have (so no samples go
        // out) and leave.
        for (int i = 0; i < 300; ++i) {
            RawClient raw(served.port);
            raw.send(wire(kAddress, {93, 0x81, 0x20, kAddress, 49, 1, 0}));
            ASSERT_TRUE(raw.receive()) << "client " << i;
        }
        uint32_t listener = newClient(served.port);
        ASSERT_EQ(put(listener, kAddress, {93, 0x81, 0x20, kAddress, 48, 1, 0}), aErrNone);
        aPacket* sample = aLink_AwaitFirst(
            listener, [](const aPacket* p, void*) { return aUEI_isStreamPacket(p); }, nullptr, 5000);
        EXPECT_NE(sample, nullptr);
        aPacket_Destroy(&sample);
        aLink_Destroy(&listener);
    });
}

TEST(LinkServer, ClientsAreBoundedAndTheRestRefusedAtOnce) {
    RUN_SERVED({
        Served served;
        ASSERT_TRUE(served.up());
        // Connections that never say anything take no place.
        std::vector<std::unique_ptr<RawClient>> idle;
        for (int i = 0; i < 100; ++i) idle.push_back(std::make_unique<RawClient>(served.port));
        // The server's first client holds a place; the others go to clients that asked something.
        std::vector<std::unique_ptr<RawClient>> holders;
        for (size_t i = 1; i < aServerClients::kMax; ++i) {
            holders.push_back(std::make_unique<RawClient>(served.port));
            holders.back()->send(wire(kAddress, kModelGet));
            ASSERT_EQ(holders.back()->receive(), kModelReply) << "client " << i;
        }

        // One more is refused with [0] and its link fails at once; the module never sees its request.
        RawClient refused(served.port);
        refused.send(wire(kAddress, {23, 7, 0, 0}));
        EXPECT_EQ(refused.receive(), Bytes{0x00});
        uint32_t late = newClient(served.port);
        ASSERT_NE(late, 0u);
        bool failed = false;
        for (int i = 0; i < 500 && !failed; ++i) {
            failed = aLink_GetStatus(late) == uint32_t(IO_ERROR);
            if (!failed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(failed) << "a refused client's link keeps running";
        aLink_Destroy(&late);
        EXPECT_EQ(echoes(served.client, 1, 1), 1);
        EXPECT_TRUE(served.sim.logLines(" 04 04 17 07 00 00").empty());

        // A client that leaves makes room for the next, once the server has seen its
        // connection close.
        holders.pop_back();
        bool admitted = false;
        for (int attempt = 0; attempt < 100 && !admitted; ++attempt) {
            uint32_t next = newClient(served.port);
            ASSERT_EQ(put(next, kAddress, kModelGet), aErrNone);
            std::optional<Bytes> reply;
            while (!reply && aLink_GetStatus(next) != uint32_t(IO_ERROR)) reply = served::next(next, 50);
            admitted = reply == kModelReply;
            aLink_Destroy(&next);
        }
        EXPECT_TRUE(admitted);
    });
}

TEST(LinkServer, StreamBatchesReachOnlyTheClientsThatEnabledStreaming) {
    RUN_SERVED({
        Served served("heartbeat = 1\nvalue = 48 1 0 u32 start=1 step=1\n[sim]\nstream_period = 20\n");
        ASSERT_TRUE(served.up());
        uint32_t listener = newClient(served.port);
        uint32_t bystander = newClient(served.port);
        ASSERT_EQ(put(listener, kAddress, {93, 0x81, 0x20, kAddress, 48, 1, 0}), aErrNone);
        aPacket* ack = aLink_AwaitFirst(
            listener, [](const aPacket* p, void*) { return p->length >= 3 && p->data[0] == 93 && p->data[1] == 0xC1; },
            nullptr, 3000);
        ASSERT_NE(ack, nullptr);
        aPacket_Destroy(&ack);
        EXPECT_EQ(echoes(bystander, 2, 1), 1);

        int samples = 0;
        for (int i = 0; i < 10; ++i) {
            aPacket* sample = aLink_AwaitFirst(
                listener, [](const aPacket* p, void*) { return aUEI_isStreamPacket(p); }, nullptr, 2000);
            samples += sample != nullptr;
            aPacket_Destroy(&sample);
        }
        EXPECT_EQ(samples, 10);
        // Replies still find the listener among the batches; the bystander got nothing.
        ASSERT_EQ(put(listener, kAddress, kModelGet), aErrNone);
        aPacket* reply = aLink_AwaitFirst(listener, isModelReply, nullptr, 3000);
        EXPECT_NE(reply, nullptr);
        aPacket_Destroy(&reply);
        EXPECT_FALSE(next(bystander, 300));
        aLink_Destroy(&listener);
        aLink_Destroy(&bystander);
    });
}

TEST(LinkServer, KeepsServingThroughBadInputAndFloods) {
    RUN_SERVED({
        Served served;
        ASSERT_TRUE(served.up());
        {
            RawClient silent(served.port);  // connects and never says anything
            RawClient garbage(served.port);
            Bytes huge(5000, 0x04);
            const Bytes frames[] = {
                {},  {0x04}, {0x04, 0x05, 0x01, 0x02}, {0x04, 0x01, 0x01, 0x02}, {0x00, 0x00}, {0x04, 29, 1, 2, 3},
                huge};
            for (const Bytes& frame : frames) garbage.send(frame);
            garbage.sendFrames({0x04, 0x00}, {0x04, 0x00});
            EXPECT_EQ(echoes(served.client, 1, 5), 5);

            // A client that vanishes in the middle of a request the module does not answer.
            {
                RawClient vanishing(served.port);
                vanishing.send(wire(16, kModelGet));
            }
            // Many clients queue thousands of requests and leave without reading a reply.
            {
                std::vector<std::unique_ptr<RawClient>> flood;
                for (int i = 0; i < 100; ++i) {
                    flood.push_back(std::make_unique<RawClient>(served.port));
                    for (int r = 0; r < 30; ++r) flood.back()->send(wire(kAddress, kModelGet));
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            // Behind the unanswered request (2 s) and what the flood got queued.
            EXPECT_EQ(echoes(served.client, 1, 5, 10000), 5);
            // A well-formed request from a raw client is answered as one frame.
            RawClient raw(served.port);
            raw.send(wire(kAddress, kModelGet));
            EXPECT_EQ(raw.receive(), kModelReply);
        }
        EXPECT_EQ(echoes(served.client, 1, 5), 5);
    });
}

// One client process of ConcurrentClientsReceiveExactlyTheirOwnRepliesInOrder and of the
// sharing tests; skipped when run any other way.
TEST(LinkServerClientProcess, Run) {
    const char* mode = std::getenv("MV_LINKSERVER_MODE");
    if (!mode) GTEST_SKIP() << "runs only as a client process that the link-server tests start";
    uint16_t port = uint16_t(std::atoi(std::getenv("MV_LINKSERVER_PORT")));
    int number = std::atoi(std::getenv("MV_LINKSERVER_CLIENT"));
    if (std::strcmp(mode, "echo") == 0) {
        uint32_t id = newClient(port);
        ASSERT_NE(id, 0u);
        EXPECT_EQ(echoes(id, uint8_t(number), 200), 200);
        aLink_Destroy(&id);
    } else {
        sharedModuleClient();
    }
}
