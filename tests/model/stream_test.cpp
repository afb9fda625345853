// Streaming through a Link: registration on the module, the sample filter in the reader
// thread, cached values, callbacks on the worker and the bounded ring.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "Link.h"
#include "fake_module.h"

namespace {

using Bytes = std::vector<uint8_t>;

// [command, option, index | 0x40, type, (subindex), timestamp (8), value, 0]
Bytes sample(uint8_t command, uint8_t option, uint8_t index, uint8_t type, uint32_t value, uint8_t subindex = 0) {
    // Sets the 0x40 bit on the index byte, so index 0 is sent as 0x40.
    Bytes d{command, option, uint8_t(index | 0x40), type};
    // Only types that Link::isSubindexType accepts carry the subindex byte; otherwise the argument
    // is ignored.
    if (Link::isSubindexType(type)) d.push_back(subindex);
    // Seven zeros then 1, so every sample carries the same timestamp.
    for (int i = 0; i < 7; ++i) d.push_back(0);
    d.push_back(1);
    // The width follows (type - 1) % 4: remainder 0 gives 1 byte, 1 gives 2, any other 4; type 3
    // gives 4 bytes, and type 7 gives 6 % 4 = 2, so also 4.
    int width = (type - 1) % 4 == 0 ? 1 : (type - 1) % 4 == 1 ? 2 : 4;
    // Most significant byte first, so 0x1234 of type 2 goes out as 0x12, 0x34.
    for (int i = width - 1; i >= 0; --i) d.push_back(uint8_t(value >> (8 * i)));
    d.push_back(0);
    return d;
}

// Counts deliveries and can hold the worker inside a callback.
struct Recorder {
    // Guards every field below; changed is signalled on each delivery, on holding and on release.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<uint32_t> values;
    std::vector<std::thread::id> threads;
    bool holdFirst = false;
    bool holding = false;
    bool released = false;

    StreamCallback callback() {
        return [this](const aPacket* packet, void* userData) -> uint8_t {
            uint32_t value = 0;
            Link::getStreamSample(packet, nullptr, &value, nullptr);
            std::unique_lock<std::mutex> lock(mutex);
            // userData must be the pointer given at registration, which is this recorder.
            EXPECT_EQ(userData, this);
            values.push_back(value);
            threads.push_back(std::this_thread::get_id());
            // With holdFirst the first delivery sets holding, wakes waitHolding and blocks the
            // worker until release() or 20 seconds; later deliveries never block.
            if (holdFirst && values.size() == 1) {
                holding = true;
                changed.notify_all();
                changed.wait_for(lock, std::chrono::seconds(20), [&] { return released; });
            }
            changed.notify_all();
            return 0;
        };
    }
    // Gives false after 10 seconds without n values, so a missing delivery fails instead of
    // hanging.
    bool waitCount(size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return values.size() >= n; });
    }
    bool waitHolding() {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return holding; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return values.size();
    }
};

class StreamOnFake : public ::testing::Test {
protected:
    void SetUp() override {
        fake.setHandler([this](const WirePacket& p, FakeModule& m) {
            // Only command 93 requests of at least three bytes get an answer.
            if (p.data.size() < 3 || p.data[0] != 93) return;
            uint8_t option = p.data[1];
            // Option 0x41 is the streaming-state query that isLinkStreaming sends, answered with
            // streamingAnswer whatever the other flags say.
            if (option == 0x41) return m.send(6, {93, 1, 0, streamingAnswer.load()});
            // With no reply, registration is expected to end in aErrTimeout.
            if (ignoreRequests) return;
            // The reply echoes the option with 0xC0 set, then 0x80 and the error code; the flags
            // are atomic because this handler runs on the fake's thread.
            if (errorReply) return m.send(6, {93, uint8_t(option | 0xC0), 0x80, errorReply});
            m.send(6, {93, uint8_t(option | 0xC0), 0});
        });
        ASSERT_EQ(connectDirect(link, fake.specifier()), aErrNone);
    }
    // Releases a held callback so a test ending with the worker blocked does not wait out the 20
    // seconds.
    void TearDown() override { recorder.release(); }

    // Sends a marker after what was sent before and waits for it: everything before it has
    // then gone through the link's reader.
    void settle() {
        // A new marker each call, so an older marker still queued cannot match.
        fake.send(6, {99, ++marker});
        const uint8_t match[] = {99, marker};
        uint8_t length = 2, buffer[28];
        // length goes in as the number of bytes to match; 28 is the largest data size.
        ASSERT_EQ(link.receivePacket(6, match, &length, buffer), aErrNone);
    }
    // Whether a packet starting with these bytes reached the inbound queue.
    bool queued(const Bytes& start) {
        uint8_t length = uint8_t(start.size()), buffer[28];
        return link.receivePacket(6, start.data(), &length, buffer) == aErrNone;
    }
    std::vector<uint64_t> keys(uint8_t subindex = 255) {
        // The expected keys read, from low byte to high, index, option, command, module and
        // subindex; registration entries show 0xFF in the top byte, as 0xFF06030500 for module 6,
        // command 3, option 5, index 0.
        return link.filterActiveStreamKeys(6, 255, 255, 255, subindex, true);
    }

    FakeModule fake{6};
    Link link{"stream"};
    Recorder recorder;
    std::atomic<uint8_t> errorReply{0};
    std::atomic<bool> ignoreRequests{false};
    std::atomic<uint8_t> streamingAnswer{1};
    uint8_t marker = 0;
};

TEST_F(StreamOnFake, RegisteredItemIsCachedAndDelivered) {
    ASSERT_EQ(link.registerStreamCallback(6, 3, 5, 0, true, recorder.callback(), &recorder), aErrNone);
    ASSERT_TRUE(fake.waitReceived(1));
    EXPECT_EQ(fake.received()[0].address, 6);
    // The enable request: command 93, option 0x81, 0x20, then module, command, option and index.
    EXPECT_EQ(fake.received()[0].data, (Bytes{93, 0x81, 0x20, 6, 3, 5, 0}));
    EXPECT_EQ(keys(), (std::vector<uint64_t>{0xFF06030500ull}));

    uint32_t value = 0;
    EXPECT_EQ(link.getStreamValue(6, 3, 5, 0, 0, &value), aErrNotFound);
    fake.send(6, sample(3, 5, 0, 1, 0x42));
    ASSERT_TRUE(recorder.waitCount(1));
    // settle makes sure the reader has handled the sample before the cache is read.
    settle();
    EXPECT_EQ(link.getStreamValue(6, 3, 5, 0, 0, &value), aErrNone);
    EXPECT_EQ(value, 0x42u);
    // A value already read gives aErrStreamStale but is still written to value.
    EXPECT_EQ(link.getStreamValue(6, 3, 5, 0, 0, &value), aErrStreamStale);
    EXPECT_EQ(value, 0x42u);
    // The sample added the cached-value entry 0x06030500, which sorts before the registration.
    EXPECT_EQ(keys(), (std::vector<uint64_t>{0x06030500ull, 0xFF06030500ull}));

    // A sample of an item nobody registered is consumed and reaches no callback.
    fake.send(6, sample(18, 1, 0, 1, 7));
    settle();
    // The filter consumed it: not queued, not cached, no callback.
    EXPECT_FALSE(queued({18, 1}));
    EXPECT_EQ(link.getStreamValue(6, 18, 1, 0, 0, &value), aErrNotFound);
    EXPECT_EQ(recorder.count(), 1u);

    // The last registration turned off: filter and worker are gone, samples queue again.
    fake.clearReceived();
    ASSERT_EQ(link.registerStreamCallback(6, 3, 5, 0, false, StreamCallback(), nullptr), aErrNone);
    // The disable request differs only in option 0x82.
    EXPECT_EQ(fake.received()[0].data, (Bytes{93, 0x82, 0x20, 6, 3, 5, 0}));
    EXPECT_TRUE(keys().empty());
    fake.send(6, sample(3, 5, 0, 1, 0x43));
    // With no registration left the sample reaches the inbound queue and no callback.
    EXPECT_TRUE(queued({3, 5}));
    EXPECT_EQ(recorder.count(), 1u);
}

TEST_F(StreamOnFake, CallbacksRunOnTheWorkerNotTheReader) {
    recorder.holdFirst = true;
    ASSERT_EQ(link.registerStreamCallback(6, 3, 5, 0, true, recorder.callback(), &recorder), aErrNone);
    fake.send(6, sample(3, 5, 0, 1, 1));
    ASSERT_TRUE(recorder.waitHolding());
    // With a callback held, the reader still delivers replies and caches samples.
    uint8_t status = 0;
    // A request and its reply still get through while the worker is blocked.
    EXPECT_EQ(link.isLinkStreaming(6, &status), aErrNone);
    EXPECT_EQ(status, 1);
    fake.send(6, sample(3, 5, 0, 1, 2));
    settle();
    uint32_t value = 0;
    // The second sample is cached though its delivery still waits behind the held callback.
    EXPECT_EQ(link.getStreamValue(6, 3, 5, 0, 0, &value), aErrNone);
    EXPECT_EQ(value, 2u);
    recorder.release();
    ASSERT_TRUE(recorder.waitCount(2));
    std::lock_guard<std::mutex> lock(recorder.mutex);
    // Both deliveries ran on one thread other than the test's.
    EXPECT_NE(recorder.threads[0], std::this_thread::get_id());
    EXPECT_EQ(recorder.threads[0], recorder.threads[1]);
}

TEST_F(StreamOnFake, WildcardRegistrationLearnsItems) {
    // Option 255 covers every option of command 3 at index 0 and is sent as 255.
    ASSERT_EQ(link.registerStreamCallback(6, 3, 255, 0, true, recorder.callback(), &recorder), aErrNone);
    EXPECT_EQ(fake.received()[0].data, (Bytes{93, 0x81, 0x20, 6, 3, 255, 0}));
    fake.send(6, sample(3, 1, 0, 2, 0x1234));
    fake.send(6, sample(3, 2, 0, 7, 0xCAFEBABE, 2));
    fake.send(6, sample(3, 2, 1, 1, 5));  // another index: not covered
    ASSERT_TRUE(recorder.waitCount(2));
    settle();
    EXPECT_EQ(recorder.count(), 2u);
    // Each covered sample adds a cached entry; the type 7 sample's key carries subindex 2 in its
    // top byte.
    EXPECT_EQ(keys(), (std::vector<uint64_t>{0x06030100ull, 0x0206030200ull, 0xFF0603FF00ull}));
    EXPECT_EQ(keys(2), (std::vector<uint64_t>{0x0206030200ull}));

    StreamStatusEntry entries[4];
    size_t count = 0;
    // count is 2: the two cached items in key order, not the registration entry.
    ASSERT_EQ(link.getStreamStatus(6, 3, 255, 0, 255, entries, 4, &count), aErrNone);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(entries[0].key, 0x06030100ull);
    EXPECT_EQ(entries[0].value, 0x1234u);
    EXPECT_EQ(entries[1].value, 0xCAFEBABEu);
    // Room for one of two entries gives aErrSize with count 1; room for none gives aErrParam.
    EXPECT_EQ(link.getStreamStatus(6, 3, 255, 0, 255, entries, 1, &count), aErrSize);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(link.getStreamStatus(6, 3, 255, 0, 255, entries, 0, &count), aErrParam);

    // An exact registration and the wildcard both get the item's samples.
    Recorder exact;
    ASSERT_EQ(link.registerStreamCallback(6, 3, 1, 0, true, exact.callback(), &exact), aErrNone);
    fake.send(6, sample(3, 1, 0, 2, 0x99));
    ASSERT_TRUE(exact.waitCount(1));
    // The wildcard recorder already had two values, so this sample makes three.
    ASSERT_TRUE(recorder.waitCount(3));

    // Turning the wildcard off removes every entry it covers, the exact registration included.
    ASSERT_EQ(link.registerStreamCallback(6, 3, 255, 0, false, StreamCallback(), nullptr), aErrNone);
    EXPECT_TRUE(keys().empty());
}

TEST_F(StreamOnFake, FullRingDropsDeliveriesButKeepsValues) {
    recorder.holdFirst = true;
    ASSERT_EQ(link.registerStreamCallback(6, 3, 5, 0, true, recorder.callback(), &recorder), aErrNone);
    fake.send(6, sample(3, 5, 0, 3, 0));
    ASSERT_TRUE(recorder.waitHolding());
    // 499 deliveries fill the ring; the next ten are dropped.
    for (uint32_t v = 1; v <= 509; ++v) fake.send(6, sample(3, 5, 0, 3, v));
    // The cache holds the newest value, 509, though values 500 to 509 were never delivered.
    settle();
    uint32_t value = 0;
    EXPECT_EQ(link.getStreamValue(6, 3, 5, 0, 0, &value), aErrNone);
    EXPECT_EQ(value, 509u);

    recorder.release();
    // The held value 0 plus 499 queued deliveries make 500 values, 0 through 499 in order.
    ASSERT_TRUE(recorder.waitCount(500));
    fake.send(6, sample(3, 5, 0, 3, 1000));
    // Once the ring has drained, new samples are delivered again.
    ASSERT_TRUE(recorder.waitCount(501));
    std::lock_guard<std::mutex> lock(recorder.mutex);
    ASSERT_EQ(recorder.values.size(), 501u);
    for (uint32_t v = 0; v < 500; ++v) ASSERT_EQ(recorder.values[v], v);
    EXPECT_EQ(recorder.values[500], 1000u);
}

TEST_F(StreamOnFake, FailedRegistrationLeavesNothingBehind) {
    struct Case {
        const char* what;
        bool ignore;
        uint8_t error;
        aErr expected;
    };
    const Case cases[] = {
        {"no acknowledgement", true, 0, aErrTimeout},
        {"error reply", false, aErrParam, aErrParam},
    };
    for (const Case& c : cases) {
        ignoreRequests = c.ignore;
        errorReply = c.error;
        // A failed registration must leave no keys, and the item's samples must be queued rather
        // than filtered.
        EXPECT_EQ(link.registerStreamCallback(6, 3, 5, 0, true, recorder.callback(), &recorder), c.expected) << c.what;
        EXPECT_TRUE(keys().empty()) << c.what;
        fake.send(6, sample(3, 5, 0, 1, 1));
        EXPECT_TRUE(queued({3, 5})) << c.what;
    }
    EXPECT_EQ(recorder.count(), 0u);
    // Module 7 rather than the connected module 6 is expected to give aErrParam.
    EXPECT_EQ(link.registerStreamCallback(7, 3, 5, 0, true, StreamCallback(), nullptr), aErrParam);
    Link unconnected("none");
    // A link that never connected gives aErrConnection for requests and status queries.
    EXPECT_EQ(unconnected.enableStream(6, 3, 5, 0, true), aErrConnection);
    StreamStatusEntry entry;
    size_t count;
    EXPECT_EQ(unconnected.getStreamStatus(6, 3, 5, 0, 0, &entry, 1, &count), aErrConnection);
}

TEST_F(StreamOnFake, CallbackMayTurnOffTheLastStream) {
    std::atomic<int> calls{0};
    std::atomic<aErr> result{aErrUnknown};
    StreamCallback stopper = [&](const aPacket*, void*) -> uint8_t {
        // Turns its own stream off from the worker on the first delivery and counts every later
        // call.
        if (calls++ == 0) result = link.registerStreamCallback(6, 3, 5, 0, false, StreamCallback(), nullptr);
        return 0;
    };
    ASSERT_EQ(link.registerStreamCallback(6, 3, 5, 0, true, stopper, nullptr), aErrNone);
    fake.send(6, sample(3, 5, 0, 1, 1));
    // The second request is the disable sent from inside the callback.
    ASSERT_TRUE(fake.waitReceived(2));  // the stream-off request from inside the callback
    fake.send(6, sample(3, 5, 0, 1, 2));
    EXPECT_TRUE(queued({3, 5}));
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(keys().empty());

    // Streaming starts again with a fresh worker.
    ASSERT_EQ(link.registerStreamCallback(6, 3, 5, 0, true, recorder.callback(), &recorder), aErrNone);
    EXPECT_EQ(result, aErrNone);
    fake.send(6, sample(3, 5, 0, 1, 3));
    ASSERT_TRUE(recorder.waitCount(1));
}

TEST_F(StreamOnFake, AnotherUserOfTheLinkLeavesTheFilterAlone) {
    ASSERT_EQ(link.registerStreamCallback(6, 3, 5, 0, true, recorder.callback(), &recorder), aErrNone);
    {
        Link other("other");
        TovnetConfig config;
        config.enabled = false;
        other.setConfig(config);
        other.setLinkSpecifier(fake.specifier());
        // This second link goes away at the end of the block; the first link's filter and worker
        // must survive it.
        ASSERT_EQ(other.connectThroughLinkModule(link), aErrNone);
    }
    fake.send(6, sample(3, 5, 0, 1, 1));
    ASSERT_TRUE(recorder.waitCount(1));
}

TEST_F(StreamOnFake, StreamingStateOfTheModule) {
    // Starts at 9 so the check sees the 0 written from the reply.
    uint8_t status = 9;
    streamingAnswer = 0;
    ASSERT_EQ(link.isLinkStreaming(6, &status), aErrNone);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(fake.received().back().data, (Bytes{93, 0x41, 0x20}));
    EXPECT_EQ(link.isLinkStreaming(6, nullptr), aErrParam);
}

}  // namespace
