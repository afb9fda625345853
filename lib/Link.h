// Link: the object-model handle on one core link. It keeps the specifier of the module to
// reach, creates and waits for the core link, and offers request/reply operations on the
// link's packet queues (raw packets, UEI values, the address query, store slots, factory
// data, the packet log) and the host side of module streaming (sample cache and callbacks
// delivered on a worker thread).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "aError.h"
#include "aLink.h"
#include "aLinkSpec.h"
#include "aPacket.h"
#include "aUEI.h"

// How a Link uses link-sharing servers.
struct TovnetConfig {
    bool enabled = true;                     // wrap direct links in a local server; allow link-sharing links
    bool fallback = true;                    // retry a failed discover-and-connect once with the other transport
    bool localOnly = true;                   // the local server accepts loopback clients only
    uint16_t port = 0;                       // port of the local server, filled in when it starts
    uint32_t networkInterface = 0x0100007F;  // 127.0.0.1 in network byte order
};

// Elements of a stream key.
enum STREAM_KEY : int {
    STREAM_KEY_MODULE = 0,
    STREAM_KEY_COMMAND = 1,
    STREAM_KEY_OPTION = 2,
    STREAM_KEY_INDEX = 3,
    STREAM_KEY_SUBINDEX = 4,
};

// Kinds of stream packet (data byte 3 of a sample).
enum STREAM_PACKET : uint8_t {
    STREAM_PACKET_NONE = 0,
    STREAM_PACKET_U8 = 1,
    STREAM_PACKET_U16 = 2,
    STREAM_PACKET_U32 = 3,
    STREAM_PACKET_BYTES = 4,
    STREAM_PACKET_U8_SUBINDEX = 5,
    STREAM_PACKET_U16_SUBINDEX = 6,
    STREAM_PACKET_U32_SUBINDEX = 7,
};

// In registered keys, 255 in an element matches every value.
#define STREAM_KEY_WILDCARD 0xFF

// Receives a sample packet and the registration's user data on the stream worker. The
// result is ignored.
typedef std::function<uint8_t(const aPacket* packet, void* userData)> StreamCallback;

struct StreamStatusEntry {
    uint64_t key;
    uint32_t value;
};

// Single-producer single-consumer ring of N slots; at most N - 1 entries are pending.
// The producer never writes the slot at the read index, so the consumer may publish the
// new read index before it moves the slot out.
template <typename T, size_t N>
class LocklessQueue_SPSC {
    static_assert(N >= 2 && N <= 65535);

public:
    bool push(T&& item) {
        uint16_t next = successor(m_write.load());
        if (next == m_read.load()) return false;
        m_slots[next] = std::move(item);
        m_write.store(next);
        return true;
    }
    bool pop(T& item) {
        uint16_t read = m_read.load();
        if (read == m_write.load()) return false;
        read = successor(read);
        m_read.store(read);
        item = std::move(m_slots[read]);
        m_slots[read] = T();
        return true;
    }

private:
    static uint16_t successor(uint16_t i) { return i + 1 == N ? 0 : uint16_t(i + 1); }
    T m_slots[N];
    std::atomic<uint16_t> m_write{0};
    std::atomic<uint16_t> m_read{0};
};

class Link {
public:
    explicit Link(const char* name);
    Link(const linkSpec& specifier, const char* name);
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    const char* getName() const;
    aErr getConfig(TovnetConfig* config) const;
    aErr setConfig(const TovnetConfig& config);
    aErr getLinkSpecifier(linkSpec* specifier) const;
    aErr setLinkSpecifier(const linkSpec& specifier);

    aErr connect();
    aErr discoverAndConnect(linkType type, uint32_t serialNumber, uint8_t model = 0);
    aErr connectThroughLinkModule(const Link& other);
    bool isConnected() const;
    // The core link's status (STOPPED ... FAILED); FAILED without a core link.
    uint32_t getStatus() const;
    aErr disconnect();
    aErr reset();
    aErr enablePooledPackets(bool on);

    aErr getModuleAddress(uint8_t* address);
    aErr sendUEI(const uei& request);
    aErr sendUEI(const uei& request, uint8_t subindex);
    aErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei* reply);
    aErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei* reply, aPacketFilter filter);
    // How long receiveUEI waits: ordinarily 1000 ms, 4000 ms for a byte array above 1000
    // bytes. Process-wide; tests that check the waits without taking their full time
    // shorten them with a ScopedSetting.
    static std::atomic<uint32_t> ueiReplyWaitMs;
    static std::atomic<uint32_t> largeUEIReplyWaitMs;
    aErr dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t index);
    // Removes every queued packet whose first length data bytes equal match.
    aErr dropMatchingPackets(uint8_t module, const uint8_t* match, uint8_t length);
    aErr sendPacket(uint8_t module, uint8_t command, uint8_t length, const uint8_t* data);
    // match holds length bytes; buffer must hold 28 bytes. length returns the data length.
    aErr receivePacket(uint8_t module, const uint8_t* match, uint8_t* length, uint8_t* buffer);
    // One request and its reply: sends request (the command, then length - 1 data bytes) and
    // waits as receivePacket does for a packet that starts with the request's first
    // matchLength bytes. reply must hold 28 bytes; replyLength returns its data length.
    aErr query(uint8_t module, const uint8_t* request, uint8_t length, uint8_t matchLength, uint8_t* reply,
               uint8_t* replyLength);

    aErr loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t* data, size_t length);
    aErr unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer, size_t capacity, size_t* count);
    aErr storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, size_t* size);
    aErr storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, size_t* capacity);
    aErr getFactoryData(uint8_t module, uint8_t selector, uint8_t* buffer, size_t capacity, size_t* count);
    aErr setFactoryData(uint8_t module, uint8_t selector, const uint8_t* data, size_t length);

    aErr enablePacketLog(const char* path);
    aErr disablePacketLog();

    // Streams.
    aErr registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool on,
                                StreamCallback callback, void* userData);
    aErr enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool on);
    aErr getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                        uint32_t* value);
    // Keys in the stream map whose elements equal the arguments; 255 in an argument matches any.
    std::vector<uint64_t> filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                                 uint8_t subindex, bool lock);
    aErr getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                         StreamStatusEntry* entries, size_t capacity, size_t* count);
    aErr isLinkStreaming(uint8_t module, uint8_t* status);

    static bool isStreamPacket(const aPacket* packet);
    static bool getStreamPacketType(const aPacket* packet, uint8_t* type);
    static bool isSubindexType(uint8_t type);
    static bool isStreamSample(const aPacket* packet);
    static aErr getStreamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value, uint8_t* subindex);
    static void getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low);
    static uint64_t createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex);
    static uint8_t getStreamKeyElement(uint64_t key, int element);
    static uint64_t _getGenericStreamKeyMask(int number);

    struct impl;

private:
    aErr linkCreateHelper();
    aErr connectHelper();
    aErr waitForLink();
    aErr discoverHelper(linkType type, uint32_t serialNumber, uint8_t model);
    aErr installStreamFilter(bool on);

    impl* m_impl;
};
