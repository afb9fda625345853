/*
 * Exercises a handle-based packet queue through its C functions: handles are created and
 * destroyed, Put stores a copy of the caller's packet, and packets are taken in order, by filter,
 * or by waiting with a timeout. Packets are told apart by their first data byte through small
 * helpers that also free what they take. The tests cover the 1000-packet bound, where the put past
 * it empties the queue. They also cover AwaitFirst offering each packet to its filter once per
 * call, waiters woken by a put or a destroy, and several threads sharing or racing to destroy one
 * queue.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "packetfifo.h"

namespace {

// Packets are told apart by data byte 0.
aPacket* tagged(uint8_t mark) {
    // Address 4 and two data bytes, the first of them the mark.
    const uint8_t data[2] = {mark, 0};
    return aPacket_CreateWithData(4, 2, data);
}

aErr putTagged(aPacketFifoHandle fifo, uint8_t mark) {
    aPacket* packet = tagged(mark);
    aErr err = aPacketFifo_Put(fifo, packet);
    // Put keeps its own copy, so the helper frees its packet whatever the result.
    aPacket_Destroy(&packet);
    return err;
}

// Takes the packet's mark and frees it; -1 for none.
int markOf(aPacket* packet) {
    // A null from a Get or Await maps to -1, so any getter's result can be passed straight in.
    if (!packet) return -1;
    int mark = packet->data[0];
    aPacket_Destroy(&packet);
    return mark;
}

std::vector<int> drainMarks(aPacketFifoHandle fifo) {
    std::vector<int> marks;
    while (aPacket* packet = aPacketFifo_Get(fifo)) marks.push_back(markOf(packet));
    return marks;
}

void spinUntil(const std::function<bool()>& done) {
    while (!done()) std::this_thread::yield();
}

// Counts how often each packet was offered and accepts the marks listed in `accept`.
struct Offers {
    // One counter per mark, indexed by data byte 0; atomic because AwaitFirst calls the filter on
    // the waiting thread.
    std::atomic<int> calls[256] = {};
    std::atomic<int> total{0};
    // By default only mark 0xFF is accepted, and no test that uses Offers puts that mark.
    uint8_t accept = 0xFF;
};

bool offerFilter(const aPacket* packet, void* reference) {
    auto* offers = static_cast<Offers*>(reference);
    offers->calls[packet->data[0]]++;
    offers->total++;
    return packet->data[0] == offers->accept;
}

bool evenFilter(const aPacket* packet, void*) { return packet->data[0] % 2 == 0; }
bool allFilter(const aPacket*, void*) { return true; }
bool noneFilter(const aPacket*, void*) { return false; }

class Fifo : public ::testing::Test {
protected:
    void SetUp() override {
        fifo = aPacketFifo_Create();
        ASSERT_NE(fifo, 0u);
    }
    void TearDown() override {
        // Tests that destroy the fixture's queue leave fifo at 0, so it is not destroyed twice.
        if (fifo) aPacketFifo_Destroy(&fifo);
    }
    aPacketFifoHandle fifo = 0;
};

TEST_F(Fifo, HandlesAndDestroyedHandles) {
    aPacketFifoHandle other = aPacketFifo_Create();
    EXPECT_NE(other, 0u);
    EXPECT_NE(other, fifo);
    // stale keeps the handle value after Destroy zeroes other.
    aPacketFifoHandle stale = other;
    ASSERT_EQ(putTagged(other, 1), aErrNone);
    // Destroying a queue that still holds a packet succeeds.
    EXPECT_EQ(aPacketFifo_Destroy(&other), aErrNone);
    EXPECT_EQ(other, 0u);

    Offers offers;
    // Every call on the destroyed handle fails without effect: Put gives aErrParam, the getters
    // null or 0, and the filter is never called.
    EXPECT_EQ(putTagged(stale, 1), aErrParam);
    EXPECT_EQ(aPacketFifo_Get(stale), nullptr);
    EXPECT_EQ(aPacketFifo_Await(stale, 10), nullptr);
    EXPECT_EQ(aPacketFifo_GetFirst(stale, allFilter, nullptr), nullptr);
    EXPECT_EQ(aPacketFifo_AwaitFirst(stale, offerFilter, &offers, 10), nullptr);
    EXPECT_EQ(aPacketFifo_DrainPackets(stale, allFilter, nullptr), 0u);
    EXPECT_EQ(aPacketFifo_GetLength(stale), 0u);
    EXPECT_EQ(offers.total, 0);
    // A second Destroy reports aErrNotFound yet still zeroes the caller's variable.
    EXPECT_EQ(aPacketFifo_Destroy(&stale), aErrNotFound);
    EXPECT_EQ(stale, 0u);
    EXPECT_EQ(aPacketFifo_Destroy(nullptr), aErrParam);
    EXPECT_EQ(aPacketFifo_GetLength(0), 0u);
}

TEST_F(Fifo, PutKeepsItsOwnCopy) {
    aPacket* mine = tagged(7);
    ASSERT_EQ(aPacketFifo_Put(fifo, mine), aErrNone);
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(mine->data[0], 7);
    mine->data[0] = 8;
    aPacket* out = aPacketFifo_Get(fifo);
    ASSERT_NE(out, nullptr);
    // The queued packet is a separate copy, so the change to mine after Put does not show in it.
    EXPECT_NE(out, mine);
    EXPECT_EQ(out->data[0], 7);
    EXPECT_TRUE(aPacket_IsComplete(out));
    aPacket_Destroy(&out);
    aPacket_Destroy(&mine);

    aPacket untagged{};
    // A zero-initialized record that did not come from aPacket_Create is refused, as is null, and
    // nothing is queued.
    EXPECT_EQ(aPacketFifo_Put(fifo, &untagged), aErrParam);
    EXPECT_EQ(aPacketFifo_Put(fifo, nullptr), aErrParam);
    EXPECT_EQ(aPacketFifo_GetLength(fifo), 0u);
}

TEST_F(Fifo, FirstInFirstOut) {
    EXPECT_EQ(aPacketFifo_Get(fifo), nullptr);
    // A zero timeout returns at once: null on an empty queue, the head packet otherwise.
    EXPECT_EQ(aPacketFifo_Await(fifo, 0), nullptr);
    for (uint8_t mark = 1; mark <= 3; mark++) ASSERT_EQ(putTagged(fifo, mark), aErrNone);
    EXPECT_EQ(aPacketFifo_GetLength(fifo), 3u);
    EXPECT_EQ(markOf(aPacketFifo_Await(fifo, 0)), 1);
    EXPECT_EQ(drainMarks(fifo), (std::vector<int>{2, 3}));
}

TEST_F(Fifo, ThePutPastTheBoundEmptiesTheQueue) {
    for (int i = 0; i < aPACKETFIFO_MAX_PACKETS; i++) ASSERT_EQ(putTagged(fifo, static_cast<uint8_t>(i)), aErrNone);
    EXPECT_EQ(aPacketFifo_GetLength(fifo), 1000u);
    // The put past the bound reports success but empties the queue, the new packet included.
    EXPECT_EQ(putTagged(fifo, 1), aErrNone);
    EXPECT_EQ(aPacketFifo_GetLength(fifo), 0u);
    EXPECT_EQ(aPacketFifo_Await(fifo, 0), nullptr);

    // Still usable afterwards, and AwaitFirst's window starts at the new packets.
    Offers offers;
    offers.accept = 9;
    ASSERT_EQ(putTagged(fifo, 9), aErrNone);
    // Only packet 9 is offered, once, so nothing from before the reset remains in AwaitFirst's
    // window.
    EXPECT_EQ(markOf(aPacketFifo_AwaitFirst(fifo, offerFilter, &offers, 0)), 9);
    EXPECT_EQ(offers.total, 1);
}

TEST_F(Fifo, GetFirstTakesTheMatchAndKeepsTheOrder) {
    for (uint8_t mark : {1, 2, 3}) putTagged(fifo, mark);
    Offers offers;
    offers.accept = 2;
    // Only the first match is removed; 1 and 3 keep their order.
    EXPECT_EQ(markOf(aPacketFifo_GetFirst(fifo, offerFilter, &offers)), 2);
    EXPECT_EQ(aPacketFifo_GetFirst(fifo, noneFilter, nullptr), nullptr);
    // A null filter matches nothing and removes nothing.
    EXPECT_EQ(aPacketFifo_GetFirst(fifo, nullptr, nullptr), nullptr);
    EXPECT_EQ(drainMarks(fifo), (std::vector<int>{1, 3}));
}

TEST_F(Fifo, DrainPackets) {
    for (uint8_t mark = 1; mark <= 6; mark++) putTagged(fifo, mark);
    EXPECT_EQ(aPacketFifo_DrainPackets(fifo, noneFilter, nullptr), 0u);
    EXPECT_EQ(aPacketFifo_DrainPackets(fifo, nullptr, nullptr), 0u);
    // The evens 2, 4 and 6 are removed and counted; 1, 3 and 5 remain in order.
    EXPECT_EQ(aPacketFifo_DrainPackets(fifo, evenFilter, nullptr), 3u);
    EXPECT_EQ(aPacketFifo_GetLength(fifo), 3u);
    EXPECT_EQ(markOf(aPacketFifo_Get(fifo)), 1);
    putTagged(fifo, 7);
    // After 1 was taken and 7 added, all of 3, 5 and 7 go.
    EXPECT_EQ(aPacketFifo_DrainPackets(fifo, allFilter, nullptr), 3u);
    EXPECT_EQ(aPacketFifo_GetLength(fifo), 0u);

    // The window follows the drained queue: the next AwaitFirst sees only new packets.
    for (uint8_t mark = 1; mark <= 4; mark++) putTagged(fifo, mark);
    EXPECT_EQ(aPacketFifo_DrainPackets(fifo, evenFilter, nullptr), 2u);
    EXPECT_EQ(drainMarks(fifo), (std::vector<int>{1, 3}));
}

TEST_F(Fifo, AwaitFirstTimesOutHavingOfferedEachPacketOnce) {
    for (uint8_t mark = 1; mark <= 3; mark++) putTagged(fifo, mark);
    Offers offers;
    // Over the 30 ms wait each packet is offered only once, not rescanned on each wakeup, and none
    // is removed.
    EXPECT_EQ(aPacketFifo_AwaitFirst(fifo, offerFilter, &offers, 30), nullptr);
    for (int mark = 1; mark <= 3; mark++) EXPECT_EQ(offers.calls[mark], 1) << mark;
    EXPECT_EQ(offers.total, 3);
    EXPECT_EQ(aPacketFifo_GetLength(fifo), 3u);
    EXPECT_EQ(aPacketFifo_AwaitFirst(fifo, nullptr, nullptr, 0), nullptr);
}

// A waiting AwaitFirst sees each packet once: those present at the start, then each new
// one, even after another thread removed packets in front of the ones it has seen.
TEST_F(Fifo, AwaitFirstOffersEveryPacketOncePerCall) {
    for (uint8_t mark = 1; mark <= 3; mark++) putTagged(fifo, mark);
    Offers offers;
    offers.accept = 9;
    int result = 0;
    std::thread waiter([&] { result = markOf(aPacketFifo_AwaitFirst(fifo, offerFilter, &offers, 60000)); });

    // Once the first three were offered the waiter sleeps on the queue: it holds the lock
    // from the scan until it waits.
    spinUntil([&] { return offers.total == 3; });
    // Packet 1, already offered, is removed from in front of the packets the waiter has seen.
    EXPECT_EQ(markOf(aPacketFifo_Get(fifo)), 1);
    putTagged(fifo, 4);
    // The new packet 4 is offered exactly once although the queue shifted under the waiter.
    spinUntil([&] { return offers.calls[4] == 1; });
    // GetFirst with evenFilter takes 2, the first even, ahead of 4.
    EXPECT_EQ(markOf(aPacketFifo_GetFirst(fifo, evenFilter, nullptr)), 2);
    putTagged(fifo, 5);
    spinUntil([&] { return offers.calls[5] == 1; });
    // Mark 9 is the accepted one, so this put ends the wait.
    putTagged(fifo, 9);
    waiter.join();

    EXPECT_EQ(result, 9);
    for (int mark : {1, 2, 3, 4, 5, 9}) EXPECT_EQ(offers.calls[mark], 1) << mark;
    EXPECT_EQ(offers.total, 6);
    EXPECT_EQ(drainMarks(fifo), (std::vector<int>{3, 4, 5}));
}

TEST_F(Fifo, AwaitIsWokenByAPut) {
    std::atomic<bool> started{false};
    int result = 0;
    std::thread waiter([&] {
        // started is set just before the call, so the put may come first; Await returns the packet
        // either way.
        started = true;
        result = markOf(aPacketFifo_Await(fifo, 60000));
    });
    spinUntil([&] { return started.load(); });
    putTagged(fifo, 5);
    waiter.join();
    EXPECT_EQ(result, 5);
    EXPECT_EQ(aPacketFifo_GetLength(fifo), 0u);
}

TEST_F(Fifo, DestroyWakesEveryWaiter) {
    putTagged(fifo, 1);
    Offers offers;
    std::vector<std::thread> waiters;
    std::atomic<int> returnedNull{0};
    for (int i = 0; i < 3; i++)
        waiters.emplace_back([&, handle = fifo] {
            if (!aPacketFifo_AwaitFirst(handle, offerFilter, &offers, 60000)) returnedNull++;
        });
    // Each AwaitFirst waiter has seen packet 1 once it is asleep on the queue.
    spinUntil([&] { return offers.calls[1] == 3; });
    // Removing packet 1 leaves nothing for the plain Await waiters to take.
    EXPECT_EQ(markOf(aPacketFifo_Get(fifo)), 1);
    std::atomic<int> started{0};
    for (int i = 0; i < 2; i++)
        waiters.emplace_back([&, handle = fifo] {
            started++;
            if (!aPacketFifo_Await(handle, 60000)) returnedNull++;
        });
    // started only shows the threads reached the call, so they may be asleep on the queue or find
    // it destroyed; both cases must give null.
    spinUntil([&] { return started == 2; });
    aPacketFifoHandle handle = fifo;
    ASSERT_EQ(aPacketFifo_Destroy(&fifo), aErrNone);
    EXPECT_EQ(fifo, 0u);
    for (auto& waiter : waiters) waiter.join();
    // All five waiters, three AwaitFirst and two Await, returned null.
    EXPECT_EQ(returnedNull, 5);
    EXPECT_EQ(aPacketFifo_Destroy(&handle), aErrNotFound);
}

// Several producers and consumers over one queue: every packet arrives exactly once and
// each producer's packets arrive in order.
TEST_F(Fifo, ProducersAndConsumers) {
    constexpr int kProducers = 3, kPerProducer = 2000, kTotal = kProducers * kPerProducer;
    std::atomic<int> received{0};
    std::vector<std::vector<uint8_t>> seen(kProducers, std::vector<uint8_t>(kPerProducer, 0));
    std::atomic<bool> outOfOrder{false};

    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; p++)
        threads.emplace_back([&, p] {
            for (int n = 0; n < kPerProducer; n++) {
                // Stay well below the bound so that no packet is dropped.
                while (aPacketFifo_GetLength(fifo) > 500) std::this_thread::yield();
                // Producer index, then the sequence number's high and low bytes; 1999 fits in 16
                // bits.
                uint8_t data[3] = {static_cast<uint8_t>(p), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
                aPacket* packet = aPacket_CreateWithData(4, 3, data);
                ASSERT_EQ(aPacketFifo_Put(fifo, packet), aErrNone);
                aPacket_Destroy(&packet);
            }
        });
    for (int c = 0; c < 3; c++)
        threads.emplace_back([&, c] {
            // Each consumer tracks the last sequence number it saw per producer; its share of one
            // producer's packets must arrive increasing.
            std::vector<int> last(kProducers, -1);
            while (received < kTotal) {
                // Consumer 0 waits in Await and 1 in AwaitFirst for 20 ms, while 2 polls GetFirst;
                // the short waits let each recheck received.
                aPacket* packet = c == 0   ? aPacketFifo_Await(fifo, 20)
                                  : c == 1 ? aPacketFifo_AwaitFirst(fifo, allFilter, nullptr, 20)
                                           : aPacketFifo_GetFirst(fifo, allFilter, nullptr);
                if (!packet) continue;
                int p = packet->data[0], n = packet->data[1] << 8 | packet->data[2];
                aPacket_Destroy(&packet);
                if (n <= last[p]) outOfOrder = true;
                last[p] = n;
                seen[p][n]++;
                received++;
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(outOfOrder);
    for (int p = 0; p < kProducers; p++)
        for (int n = 0; n < kPerProducer; n++) ASSERT_EQ(seen[p][n], 1) << p << "/" << n;
}

// Operations racing a destroy either complete on the live queue or find the handle gone;
// none touches freed memory (the sanitizer builds check that).
TEST(FifoRace, OperationsRacingADestroy) {
    for (int round = 0; round < 20; round++) {
        aPacketFifoHandle fifo = aPacketFifo_Create();
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; t++)
            threads.emplace_back([&, t, handle = fifo] {
                spinUntil([&] { return go.load(); });
                for (int i = 0; i < 200; i++) {
                    putTagged(handle, static_cast<uint8_t>(t));
                    // The 1 ms timeouts keep each thread short once the queue is gone, and markOf
                    // takes the null a failed get returns.
                    markOf(t == 0   ? aPacketFifo_Await(handle, 1)
                           : t == 1 ? aPacketFifo_AwaitFirst(handle, evenFilter, nullptr, 1)
                                    : aPacketFifo_GetFirst(handle, allFilter, nullptr));
                    aPacketFifo_DrainPackets(handle, noneFilter, nullptr);
                }
            });
        go = true;
        std::this_thread::yield();
        // The destroy must succeed whatever the threads are doing at that moment.
        EXPECT_EQ(aPacketFifo_Destroy(&fifo), aErrNone);
        for (auto& thread : threads) thread.join();
    }
}

}  // namespace
