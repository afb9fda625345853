// The link-sharing broker's bookkeeping, driven directly: frames and packets, which
// requests are answered, UEI write pools, the clients' request queues and subscribers.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "aServer_Broker.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds a packet whose length is the data size and whose count is two more; for example, three
// data bytes give length 3 and count 5, the same five bytes the frames test expects on the wire as
// address, length, data.
aPacket packet(uint8_t address, const Bytes& data) {
    aPacket p{};
    p.tag = aPACKET_TAG;
    p.address = address;
    p.length = uint8_t(data.size());
    p.count = uint8_t(data.size() + 2);
    std::copy(data.begin(), data.end(), p.data);
    return p;
}

// Copies only the first length bytes, so comparisons ignore whatever lies in the rest of the
// packet's buffer.
Bytes data(const aPacket& p) { return Bytes(p.data, p.data + p.length); }

// The packets of a byte-array set of the system entity's option 32 (name), as a Link sends
// them: 24 value bytes each, then the sequence byte (continue bit, number modulo 128).
std::vector<aPacket> writePackets(size_t bytes, uint8_t seed = 0) {
    std::vector<aPacket> packets;
    size_t at = 0;
    uint8_t number = 0;
    // A do-while, so even zero bytes give one packet carrying the header and a final sequence byte
    // with no value bytes.
    do {
        // Each packet takes 24 value bytes except the last, which takes the rest; for example, 60
        // bytes become packets of 24, 24 and 12.
        size_t chunk = std::min<size_t>(24, bytes - at);
        // The same three header bytes lead every packet, so a full packet has 3 + 24 + 1 = 28 data
        // bytes, the most a frame accepts in the frames test.
        Bytes d{0x03, 0xA0, 0x20};
        // Value bytes count up from the seed plus their offset, so two writes made with different
        // seeds differ byte for byte, and a packet from the wrong write shows in a data
        // comparison.
        for (size_t i = 0; i < chunk; ++i) d.push_back(uint8_t(seed + at + i));
        at += chunk;
        // The low seven bits hold the packet number modulo 128, and 0x80 is set while bytes
        // remain; for 60 bytes the sequence bytes are 0x80, 0x81, 0x02. Packet 129 is numbered 0
        // again, so it also reads 0x80.
        d.push_back(uint8_t((number++ & 0x7F) | (at < bytes ? 0x80 : 0)));
        packets.push_back(packet(4, d));
    } while (at < bytes);
    return packets;
}

// Used throughout as an ordinary get request to module 4; the reply tests show its reply shape and
// which requests count as alike.
const aPacket kModelGet = packet(4, {0x03, 0x48, 0x20});

}  // namespace

TEST(ServerFrames, FramesHoldWholePacketsBackToBack) {
    struct Case {
        const char* what;
        Bytes frame;
        // A count of 0 marks a frame the parser must reject.
        size_t packets;  // 0: rejected
    };
    // 30 bytes in all: address, a length byte of 28, then 28 data bytes. tooLong claims 29 and has
    // 31 bytes.
    Bytes longest{0x04, 28};
    longest.resize(30, 0x11);
    Bytes tooLong{0x04, 29};
    tooLong.resize(31, 0x11);
    const Case cases[] = {
        {"magic packet", {0xAD, 0x00}, 1},
        {"model query", {0x04, 0x03, 0x03, 0x48, 0x20}, 1},
        {"28 data bytes", longest, 1},
        {"two packets", {0x04, 0x00, 0x06, 0x01, 0x07}, 2},
        {"empty", {}, 0},
        {"one byte", {0x04}, 0},
        {"length byte claims more than there is", {0x04, 0x05, 0x01, 0x02}, 0},
        {"bytes left over", {0x04, 0x01, 0x01, 0x02}, 0},
        {"second packet cut short", {0x04, 0x00, 0x06, 0x02, 0x07}, 0},
        {"address 0", {0x00, 0x00}, 0},
        {"29 data bytes", tooLong, 0},
    };
    for (const Case& c : cases) {
        // Starting from one packet checks that parsing appends after what is already there, and
        // that a rejected frame appends nothing, not even the good packets before a bad one
        // ("second packet cut short").
        std::vector<aPacket> packets{kModelGet};  // what was there stays, nothing is added on failure
        bool ok = aServer_FrameToPackets(c.frame.data(), c.frame.size(), packets);
        EXPECT_EQ(ok, c.packets > 0) << c.what;
        // An assertion rather than an expectation, so the re-encoding loop below never runs on a
        // vector of the wrong size.
        ASSERT_EQ(packets.size(), 1 + c.packets) << c.what;
        Bytes again;
        // Encoding the parsed packets again must give back the accepted frame byte for byte, which
        // checks that parsing and aServer_AppendWire agree on the wire form.
        for (size_t i = 1; i < packets.size(); ++i) aServer_AppendWire(packets[i], again);
        if (ok) {
            EXPECT_EQ(again, c.frame) << c.what;
        }
    }
}

TEST(ServerFrames, WhichRequestsTheModuleAnswers) {
    Bytes full(28, 0x55);
    // Fills a full 28-byte byte-array packet: the header, value bytes of 0x55, and at index 27 the
    // sequence byte.
    full[0] = 0x03;
    full[1] = 0xA0;
    full[2] = 0x20;
    Bytes fullLast = full;
    // fullLast was copied before this line, so the two packets differ only in the sequence byte:
    // 0x81 has the continue bit set, and 0x02 is a last packet.
    full[27] = 0x81;
    fullLast[27] = 0x02;
    Bytes upgrade = full;  // command 95 is not a UEI payload: its last byte means nothing
    upgrade[0] = 95;
    struct Case {
        const char* what;
        aPacket p;
        bool blocked;
        bool answered;
    };
    // Every packet to address 0xAF is blocked and never answered, whatever its data and its
    // length.
    const Case cases[] = {
        {"route control", packet(0xAF, {0x01}), true, false},
        {"route control with another length", packet(0xAF, {0x00, 0x00}), true, false},
        {"route control without data", packet(0xAF, {}), true, false},
        {"UEI set to the route-control address", packet(0xAF, {0x03, 0x84, 0x20, 0x01}), true, false},
        {"magic", packet(0xAD, {}), false, true},
        {"model get", kModelGet, false, true},
        {"byte array, more to come", packet(4, full), false, false},
        {"byte array, last packet", packet(4, fullLast), false, true},
        {"upgrade data", packet(4, upgrade), false, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(aServer_IsBlocked(c.p), c.blocked) << c.what;
        EXPECT_EQ(aServer_NeedsResponse(c.p), c.answered) << c.what;
    }
}

TEST(ServerPools, WritesAreReleasedWholeAndInOrder) {
    struct Case {
        const char* what;
        size_t bytes;
        size_t packets;
    };
    // In the second case, packet numbers wrap from 127 back to 0 in the middle of the write, and
    // the pool must not take the wrap as a gap. The third case exactly fills a pool.
    const Case cases[] = {
        {"60 bytes", 60, 3},
        {"sequence numbers wrap past 127", 200 * 24, 200},
        {"the longest write", aServerPools::kMaxPackets * 24, aServerPools::kMaxPackets},
    };
    for (const Case& c : cases) {
        aServerPools pools;
        std::vector<aPacket> sent = writePackets(c.bytes);
        ASSERT_EQ(sent.size(), c.packets);
        std::vector<aPacket> write;
        // Every packet but the last must be held; only the last releases the whole write into the
        // vector.
        for (size_t i = 0; i + 1 < sent.size(); ++i)
            ASSERT_EQ(pools.offer("a", sent[i], write), aServerPools::Held) << c.what << " packet " << i;
        ASSERT_EQ(pools.offer("a", sent.back(), write), aServerPools::Released) << c.what;
        ASSERT_EQ(write.size(), sent.size()) << c.what;
        for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(data(write[i]), data(sent[i])) << c.what << " packet " << i;
        // Once released, the client's pool is gone, so nothing stays behind to catch the next
        // write.
        EXPECT_EQ(pools.entries(), 0u) << c.what;
    }
}

TEST(ServerPools, OtherTrafficDoesNotJoinAWrite) {
    aServerPools pools;
    std::vector<aPacket> a = writePackets(60, 0x10);
    std::vector<aPacket> b = writePackets(60, 0x80);
    std::vector<aPacket> write;
    // Two clients collect at the same time: pools are kept per client identity.
    EXPECT_EQ(pools.offer("a", a[0], write), aServerPools::Held);
    EXPECT_EQ(pools.offer("b", b[0], write), aServerPools::Held);
    // The same client's get, another value's set and a system command go their own way.
    EXPECT_EQ(pools.offer("a", kModelGet, write), aServerPools::NotPooled);
    EXPECT_EQ(pools.offer("a", packet(4, {0x03, 0x84, 0x20, 0x01}), write), aServerPools::NotPooled);
    EXPECT_EQ(pools.offer("a", packet(4, {23, 1, 2}), write), aServerPools::NotPooled);
    EXPECT_EQ(pools.offer("a", a[1], write), aServerPools::Held);
    EXPECT_EQ(pools.offer("b", b[1], write), aServerPools::Held);
    // b finishes first, and its write comes out before a's, even though a started earlier.
    ASSERT_EQ(pools.offer("b", b[2], write), aServerPools::Released);
    EXPECT_EQ(data(write[0]), data(b[0]));
    // After this release the vector begins with a's first packet, although it held b's three
    // packets before: a release replaces the vector's contents rather than adding to them.
    ASSERT_EQ(pools.offer("a", a[2], write), aServerPools::Released);
    EXPECT_EQ(data(write[0]), data(a[0]));
    EXPECT_EQ(data(write[2]), data(a[2]));
}

TEST(ServerPools, WritesThatCannotArriveWholeReachNobody) {
    struct Case {
        const char* what;
        std::vector<aPacket> packets;
    };
    std::vector<aPacket> mixedUp = writePackets(100);
    // 100 bytes make five packets; removing the third leaves sequence bytes numbered 0, 1, 3 and
    // 4.
    mixedUp.erase(mixedUp.begin() + 2);  // sequence 0, 1, 3, 4
    std::vector<aPacket> headless = writePackets(100);
    // The write now opens with a continuing packet (0x81) whose first packet never came.
    headless.erase(headless.begin());
    const Case cases[] = {
        {"sequence mix-up", mixedUp},
        {"longer than a pool holds", writePackets((aServerPools::kMaxPackets + 1) * 24)},
        {"beginning missing", headless},
    };
    for (const Case& c : cases) {
        aServerPools pools;
        std::vector<aPacket> write;
        bool released = false;
        bool lastDropped = false;
        for (const aPacket& p : c.packets) {
            aServerPools::Verdict verdict = pools.offer("a", p, write);
            released = released || verdict == aServerPools::Released;
            // The last packet of a write is short and looks like any set request; it must
            // not reach the module alone either.
            lastDropped = verdict == aServerPools::Dropped;
        }
        EXPECT_FALSE(released) << c.what;
        // Index 27 is the sequence byte of a full first packet; 0x80 means number 0 with more to
        // come. The headless case starts at 0x81 and skips this check.
        if (c.packets.front().data[27] == 0x80) {  // the client's write began here
            EXPECT_TRUE(lastDropped) << c.what;
        }
        // A broken write leaves no pool entry behind.
        EXPECT_EQ(pools.entries(), 0u) << c.what;
        // The client's next write goes through.
        std::vector<aPacket> next = writePackets(30);
        EXPECT_EQ(pools.offer("a", next[0], write), aServerPools::Held) << c.what;
        EXPECT_EQ(pools.offer("a", next[1], write), aServerPools::Released) << c.what;
    }
}

TEST(ServerPools, AnAbandonedPoolIsDestroyedOnThe2001stUEIPacket) {
    aServerPools pools;
    std::vector<aPacket> a = writePackets(60);
    std::vector<aPacket> write;
    ASSERT_EQ(pools.offer("a", a[0], write), aServerPools::Held);
    // Packets without a UEI payload do not age pools.
    for (int i = 0; i < 3000; ++i) pools.offer("b", packet(4, {23, 1}), write);
    // The pool must survive exactly kTimeToLive UEI packets from others and be destroyed by the
    // one after, with its held packet.
    for (uint32_t i = 0; i < aServerPools::kTimeToLive; ++i)
        ASSERT_EQ(pools.offer("b", kModelGet, write), aServerPools::NotPooled);
    EXPECT_EQ(pools.collecting(), 1u);
    EXPECT_EQ(pools.heldPackets(), 1u);
    pools.offer("b", kModelGet, write);
    EXPECT_EQ(pools.collecting(), 0u);
    EXPECT_EQ(pools.heldPackets(), 0u);
    // Should the rest of the write still come, it is swallowed up to its last packet.
    EXPECT_EQ(pools.offer("a", a[1], write), aServerPools::Dropped);
    EXPECT_EQ(pools.offer("a", a[2], write), aServerPools::Dropped);
    EXPECT_EQ(pools.entries(), 0u);
}

TEST(ServerPools, CollectingPoolsAreBoundedAndAClientStartingAgainReplacesItsWrite) {
    aServerPools pools;
    std::vector<aPacket> w = writePackets(60);
    std::vector<aPacket> write;
    for (size_t i = 0; i < aServerPools::kMaxCollecting; ++i)
        ASSERT_EQ(pools.offer("client" + std::to_string(i), w[0], write), aServerPools::Held);
    // All kMaxCollecting pools are taken, so "late" cannot start one; its continuing and last
    // packets are then dropped as well, not released alone.
    EXPECT_EQ(pools.offer("late", w[0], write), aServerPools::Dropped);
    EXPECT_EQ(pools.offer("late", w[1], write), aServerPools::Dropped);
    EXPECT_EQ(pools.offer("late", w[2], write), aServerPools::Dropped);
    EXPECT_EQ(pools.collecting(), aServerPools::kMaxCollecting);

    // client0 starts over: only the new write is released.
    std::vector<aPacket> again = writePackets(30, 0x40);
    // A continuing packet adds to client0's open pool.
    EXPECT_EQ(pools.offer("client0", w[1], write), aServerPools::Held);
    // A new first packet (sequence 0x80) discards client0's old pool and starts again: the release
    // holds only the two new packets.
    EXPECT_EQ(pools.offer("client0", again[0], write), aServerPools::Held);
    ASSERT_EQ(pools.offer("client0", again[1], write), aServerPools::Released);
    ASSERT_EQ(write.size(), 2u);
    EXPECT_EQ(data(write[0]), data(again[0]));
    // client0's release freed a pool, so the late client can now start its write.
    EXPECT_EQ(pools.offer("late", w[0], write), aServerPools::Held);

    // Forgetting a client frees its pool and lowers the count of collecting pools by one.
    pools.forget("client1");
    EXPECT_EQ(pools.collecting(), aServerPools::kMaxCollecting - 1);
}

TEST(ServerLists, RequestQueuesTakeTheClientsInTurnWithinBounds) {
    auto request = [](uint8_t n) {
        aServerRequest r;
        r.packets.push_back(packet(4, {23, n}));
        return r;
    };
    aServerQueues queues;
    for (uint8_t i = 0; i < 4; ++i) ASSERT_TRUE(queues.add("a", request(i)));
    ASSERT_TRUE(queues.add("b", request(10)));
    ASSERT_TRUE(queues.add("c", request(20)));
    ASSERT_TRUE(queues.add("gone", request(30)));
    ASSERT_TRUE(queues.add("c", request(21)));
    // Forgetting "gone" drops its queued request as well: 8 were added, 7 remain.
    queues.forget("gone");
    EXPECT_EQ(queues.size(), 7u);

    // One client's backlog does not hold the others up.
    std::vector<std::pair<std::string, int>> order;
    aServerIdentity identity;
    aServerRequest next;
    while (queues.next(identity, next)) order.emplace_back(identity, next.packets[0].data[1]);
    // Round robin over clients in the order they were first queued, one request per turn; a's four
    // requests are spread out, and the last two run back to back once b and c are empty.
    const std::vector<std::pair<std::string, int>> expected{{"a", 0},  {"b", 10}, {"c", 20}, {"a", 1},
                                                            {"c", 21}, {"a", 2},  {"a", 3}};
    EXPECT_EQ(order, expected);
    EXPECT_EQ(queues.size(), 0u);

    // Bounded per client and in all.
    for (size_t i = 0; i < aServerQueues::kMaxPerClient; ++i) ASSERT_TRUE(queues.add("a", request(0)));
    EXPECT_FALSE(queues.add("a", request(0)));
    // Three full flood clients, together with a's full queue, reach the overall limit kMaxQueued.
    for (size_t i = 0; i < 3; ++i)
        for (size_t j = 0; j < aServerQueues::kMaxPerClient; ++j)
            ASSERT_TRUE(queues.add("flood" + std::to_string(i), request(0)));
    EXPECT_EQ(queues.size(), aServerQueues::kMaxQueued);
    // All full: a newcomer is still taken, at the cost of the longest queue.
    EXPECT_TRUE(queues.add("newcomer", request(1)));
    EXPECT_TRUE(queues.add("newcomer", request(2)));
    EXPECT_EQ(queues.size(), aServerQueues::kMaxQueued);
    // flood0 is refused a further request.
    EXPECT_FALSE(queues.add("flood0", request(0)));
    size_t newcomer = 0;
    while (queues.next(identity, next)) newcomer += identity == "newcomer";
    EXPECT_EQ(newcomer, 2u);
    queues.add("a", request(0));
    queues.clear();
    EXPECT_EQ(queues.size(), 0u);
    EXPECT_FALSE(queues.next(identity, next));
}

TEST(ServerLists, SubscribersAreUniqueAndBounded) {
    aServerSubscribers subscribers;
    // Adding a subscriber who is already there fails, and the list keeps a single entry.
    EXPECT_TRUE(subscribers.add("a"));
    EXPECT_FALSE(subscribers.add("a"));
    for (size_t i = 1; i < aServerSubscribers::kMax; ++i) ASSERT_TRUE(subscribers.add("s" + std::to_string(i)));
    EXPECT_FALSE(subscribers.add("one too many"));
    subscribers.remove("a");
    // Removing one subscriber frees a place under kMax.
    EXPECT_TRUE(subscribers.add("one too many"));
    EXPECT_EQ(subscribers.all().size(), aServerSubscribers::kMax);
}

TEST(ServerReplies, AReplyAnswersTheRequestItRepeats) {
    struct Case {
        const char* what;
        aPacket request;
        aPacket reply;
        bool answers;
    };
    const aPacket modelReply = packet(4, {0x03, 0x08, 0x00, 19});
    // Each failing case changes one thing from a matching reply: the option byte, the index byte,
    // the command, or the module's address.
    const Case cases[] = {
        {"model get and its reply", kModelGet, modelReply, true},
        {"the error reply", kModelGet, packet(4, {0x03, 0x08, 0x80, 29}), true},
        {"set and its acknowledgement", packet(4, {0x03, 0x84, 0x20, 1}), packet(4, {0x03, 0xC4, 0x00}), true},
        {"byte-array packet of the value", packet(4, {0x03, 0x60, 0x20}), packet(4, {0x03, 0x20, 0x00, 'a', 0x80}),
         true},
        {"another option", kModelGet, packet(4, {0x03, 0x09, 0x00, 1, 2, 3, 4}), false},
        {"another index", kModelGet, packet(4, {0x03, 0x08, 0x01, 19}), false},
        {"another command", kModelGet, packet(4, {23, 0x08, 0x00}), false},
        {"another module", kModelGet, packet(6, {0x03, 0x08, 0x00, 19}), false},
        {"a stream sample", packet(4, {0x30, 0x41, 0x20}), packet(4, {0x30, 0x01, 0x40, 0, 0, 0, 1}), false},
        {"system command: the command byte only", packet(4, {23, 1, 2}), packet(4, {23, 9, 9}), true},
        {"address query, from the module's address", packet(0xAD, {}), packet(4, {}), true},
        {"address query, a reply with data", packet(0xAD, {}), modelReply, false},
        {"a reply without data to a request with data", kModelGet, packet(4, {}), false},
    };
    // In these cases, a command 23 reply needs only the command byte to match; a magic query is
    // answered only by a packet with no data, and a packet with no data answers no request that
    // has data.
    for (const Case& c : cases) EXPECT_EQ(aServer_IsReplyTo(c.request, c.reply), c.answers) << c.what;

    // Requests alike: one reply could answer both.
    EXPECT_TRUE(aServer_RepliesAlike(kModelGet, packet(4, {0x03, 0x88, 0x20, 7})));
    EXPECT_TRUE(aServer_RepliesAlike(packet(4, {23, 1}), packet(4, {23, 2})));
    EXPECT_TRUE(aServer_RepliesAlike(packet(0xAD, {}), packet(4, {})));
    EXPECT_FALSE(aServer_RepliesAlike(kModelGet, packet(4, {0x03, 0x49, 0x20})));
    EXPECT_FALSE(aServer_RepliesAlike(kModelGet, packet(6, {0x03, 0x48, 0x20})));
    EXPECT_FALSE(aServer_RepliesAlike(packet(0xAD, {}), kModelGet));
}

TEST(ServerReplies, AGivenUpRequestHoldsBackOnlyRequestsItsReplyCouldAnswer) {
    aServerLate late;
    const aPacket echo = packet(4, {23, 1});
    // Giving up on a request at 1000 ms holds back alike requests until 1000 + kHoldMS, which
    // nextEnd reports.
    late.gaveUp(kModelGet, 1000);
    EXPECT_EQ(late.nextEnd(), 1000 + aServerLate::kHoldMS);
    // Only requests alike to the one given up are held; the echo and the get to module 6 pass.
    EXPECT_TRUE(late.holds(packet(4, {0x03, 0x48, 0x20}), 1001));
    EXPECT_FALSE(late.holds(echo, 1001));
    EXPECT_FALSE(late.holds(packet(6, {0x03, 0x48, 0x20}), 1001));
    // The late reply comes: nothing is held any more; a reply to nothing given up changes nothing.
    EXPECT_FALSE(late.arrived(packet(4, {23, 1})));
    EXPECT_TRUE(late.arrived(packet(4, {0x03, 0x08, 0x00, 19})));
    EXPECT_FALSE(late.holds(kModelGet, 1002));
    EXPECT_EQ(late.nextEnd(), 0u);
    // It never comes: the hold ends.
    late.gaveUp(kModelGet, 2000);
    // The hold ends exclusively at the given-up time plus kHoldMS, and the expired entry is
    // removed: size is 0 afterwards.
    EXPECT_TRUE(late.holds(kModelGet, 2000 + aServerLate::kHoldMS - 1));
    EXPECT_FALSE(late.holds(kModelGet, 2000 + aServerLate::kHoldMS));
    EXPECT_EQ(late.size(), 0u);
    // Entries stop at kMax, however many requests are given up.
    for (size_t i = 0; i < aServerLate::kMax + 10; ++i) late.gaveUp(echo, 3000);
    EXPECT_EQ(late.size(), aServerLate::kMax);
}

TEST(ServerLists, HeldRequestsAndSlowClientsLetTheOthersGoFirst) {
    auto request = [](const aPacket& p) {
        aServerRequest r;
        r.packets.push_back(p);
        r.reply = true;
        return r;
    };
    const aPacket held = packet(4, {0x03, 0x48, 0x20});
    const aPacket echo = packet(4, {23, 0});
    aServerQueues queues;
    ASSERT_TRUE(queues.add("slow", request(echo)));
    ASSERT_TRUE(queues.add("a", request(held)));
    ASSERT_TRUE(queues.add("a", request(echo)));  // behind a's held request
    ASSERT_TRUE(queues.add("b", request(echo)));
    queues.setSlow("slow", true);
    // Requests to the 0x03 command count as not ready, standing for a get held back by a given-up
    // request.
    const aServerQueues::Ready ready = [&](const aServerRequest& r) { return r.packets[0].data[0] != 0x03; };
    // For "slow", b's echo is ready. For b, the only others are a, whose front request is held,
    // and the slow client, which is not counted.
    EXPECT_TRUE(queues.othersReady("slow", ready));
    EXPECT_FALSE(queues.othersReady("b", ready));  // the slow client does not count

    aServerIdentity identity;
    aServerRequest next;
    // b goes first, then the slow client last; a's echo waits behind its held request and never
    // jumps ahead.
    ASSERT_TRUE(queues.next(identity, next, ready));
    EXPECT_EQ(identity, "b");
    ASSERT_TRUE(queues.next(identity, next, ready));
    EXPECT_EQ(identity, "slow");
    EXPECT_FALSE(queues.next(identity, next, ready));
    // The hold ends: a's requests go, in order.
    ASSERT_TRUE(queues.next(identity, next));
    EXPECT_EQ(identity, "a");
    EXPECT_EQ(next.packets[0].data[0], 0x03);
    ASSERT_TRUE(queues.next(identity, next));
    EXPECT_EQ(next.packets[0].data[0], 23);

    // Answered again, the client takes its turn as before; a client that has gone is not slow.
    queues.setSlow("slow", false);
    queues.add("slow", request(echo));
    queues.add("b", request(echo));
    ASSERT_TRUE(queues.next(identity, next));
    // With the slow flag cleared, "slow" is served before b again.
    EXPECT_EQ(identity, "slow");
    queues.setSlow("b", true);
    // Forgetting a client also clears its slow flag.
    queues.forget("b");
    EXPECT_FALSE(queues.isSlow("b"));
}

TEST(ServerLists, ClientsHoldPlacesUntilTheyGoOrLongIdle) {
    aServerClients clients;
    std::set<std::string> gone;
    const aServerClients::Gone isGone = [&](const aServerIdentity& id) { return gone.count(id) != 0; };
    std::vector<aServerIdentity> departed;
    std::vector<aServerIdentity> evicted;
    for (size_t i = 0; i < aServerClients::kMax; ++i)
        ASSERT_EQ(clients.admit("c" + std::to_string(i), 100 + i, isGone, departed, evicted), aServerClients::Admitted);
    // Admitting a client already known returns Known, and the client's time is refreshed to 200.
    EXPECT_EQ(clients.admit("c0", 200, isGone, departed, evicted), aServerClients::Known);
    EXPECT_EQ(clients.admit("new", 200, isGone, departed, evicted), aServerClients::Refused);
    EXPECT_TRUE(departed.empty() && evicted.empty());

    // Clients that have gone make room.
    gone = {"c3", "c7"};
    // The Gone callback runs only when room is needed; each departed client is removed and
    // reported in departed, not in evicted.
    EXPECT_EQ(clients.admit("new", 300, isGone, departed, evicted), aServerClients::Admitted);
    std::sort(departed.begin(), departed.end());
    EXPECT_EQ(departed, (std::vector<aServerIdentity>{"c3", "c7"}));
    EXPECT_TRUE(evicted.empty());
    EXPECT_FALSE(clients.has("c3"));
    EXPECT_EQ(clients.admit("new2", 300, isGone, departed, evicted), aServerClients::Admitted);
    // The two freed places are now filled by new and new2, so new3 is refused.
    EXPECT_EQ(clients.admit("new3", 300, isGone, departed, evicted), aServerClients::Refused);

    // The client idle the longest loses its place once it has been idle long enough;
    // clients served samples are not idle.
    clients.active("c1", 5000);
    departed.clear();
    // c0 was refreshed at 200 and c1 was marked active at 5000, so the longest idle is c2 at 102.
    // At later + 1 its idle time reaches exactly kIdleMS, and it is evicted; one millisecond
    // earlier, the request is refused.
    const uint64_t later = 101 + aServerClients::kIdleMS;
    EXPECT_EQ(clients.admit("new3", later - 1, isGone, departed, evicted), aServerClients::Refused);
    EXPECT_EQ(clients.admit("new3", later, isGone, departed, evicted), aServerClients::Refused);
    EXPECT_EQ(clients.admit("new3", later + 1, isGone, departed, evicted), aServerClients::Admitted);
    EXPECT_EQ(evicted, (std::vector<aServerIdentity>{"c2"}));
    // One client left and one came in, so the table is still full.
    EXPECT_EQ(clients.size(), aServerClients::kMax);
    clients.remove("new3");
    EXPECT_EQ(clients.size(), aServerClients::kMax - 1);
}
