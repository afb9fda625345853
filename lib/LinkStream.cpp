// Link: module streaming. Samples are taken out of the link by a packet filter in the link's
// reader thread, cached per item, and handed to user callbacks on one worker thread per Link
// through a lock-free ring, so the reader never runs user code.
#include <cstring>

#include "Link.h"
#include "LinkImpl.h"
#include "aLink.h"
#include "aTime.h"

namespace {

constexpr uint8_t kStreamOn = ueiOPTION_SET | streamENABLE;
constexpr uint8_t kStreamOff = ueiOPTION_SET | streamDISABLE;
constexpr uint8_t kStreamState = ueiOPTION_GET | streamENABLE;
constexpr uint8_t kStreamEntityIndex = 0 | ueiINDEX_REQUEST;
// 2^4 - 1 combinations of the four elements a mask may wildcard (index, option, command,
// subindex). The module element is never wildcarded.
constexpr int kGenericMasks = 15;

// Data length of each sample type (0: not a sample).
constexpr uint8_t kSampleLength[8] = {0, 14, 15, 17, 0, 15, 16, 18};

// Registrations always carry 255 in the subindex, so getStreamStatus uses this test to skip them
// and report only learned items.
bool isWildcardKey(uint64_t key) {
    for (int e = STREAM_KEY_MODULE; e <= STREAM_KEY_SUBINDEX; ++e)
        if (Link::getStreamKeyElement(key, e) == STREAM_KEY_WILDCARD) return true;
    return false;
}

// wanted follows STREAM_KEY order (module, command, option, index, subindex). A 255 in wanted
// matches anything, while a 255 in the key is compared literally.
bool keyMatches(uint64_t key, const uint8_t wanted[5]) {
    for (int e = 0; e < 5; ++e)
        if (wanted[e] != STREAM_KEY_WILDCARD && Link::getStreamKeyElement(key, e) != wanted[e]) return false;
    return true;
}

// Entries without a callback (enableStream registrations and learned entries) queue nothing. The
// queued item owns a fresh copy of the packet. If the copy fails, the delivery is skipped.
void queueAsyncCallback(Link::impl* impl, const StreamEntry& entry, const aPacket* packet) {
    if (!entry.callback) return;
    // Whenever push refuses the item, its destructor frees the copied packet at the end of this
    // scope.
    asyncPacket item;
    item.packet = aPacket_Copy(packet);
    if (!item.packet) return;
    item.callback = entry.callback;
    item.userData = entry.userData;
    impl->callbackQueue.push(std::move(item));  // a full ring drops the delivery
}

// Runs in the link's reader thread for every complete packet; true consumes it.
bool linkStreamFilter(const aPacket* packet, void* reference) {
    // Non-stream packets return false and stay on the link for receivePacket and receiveUEI.
    uint8_t type = 0;
    if (!Link::getStreamPacketType(packet, &type)) return false;
    Link::impl* impl = static_cast<Link::impl*>(reference);
    // Only subindex types carry a subindex, in data[4]; every other type keys with subindex 0.
    uint8_t subindex = Link::isSubindexType(type) ? packet->data[4] : 0;
    // Option and index keep only the bits of ueiOPTION_MASK and ueiINDEX_MASK before forming the
    // key.
    uint64_t key = Link::createStreamKey(packet->address, packet->data[0], packet->data[1] & ueiOPTION_MASK,
                                         packet->data[2] & ueiINDEX_MASK, subindex);
    uint32_t value = 0;
    // Byte-array packets and wrongly sized ones fail here. They are still delivered to callbacks
    // but never update a cached value.
    bool sample = Link::getStreamSample(packet, nullptr, &value, nullptr) == aErrNone;

    // Held while queueing as well, because getStreamValue, registration and shutdown read and
    // change the same map.
    std::lock_guard<std::mutex> lock(impl->streamLock);
    // An exact hit is normally a learned entry; registrations store subindex 255 and are reached
    // through the masks below.
    auto exact = impl->streams.find(key);
    if (exact != impl->streams.end()) {
        queueAsyncCallback(impl, exact->second, packet);
        if (sample) {
            exact->second.value = value;
            exact->second.fresh = true;
        }
    }
    bool wildcard = false;
    // key | mask sets the chosen elements to 255. For example, a packet from module 4, command
    // 0x12, option 1, index 0, subindex 0 finds the registration createStreamKey(4, 0x12, 1, 0,
    // 255) at m = 7. Each matching registration gets its own delivery.
    for (int m = 0; m < kGenericMasks; ++m) {
        auto entry = impl->streams.find(key | Link::_getGenericStreamKeyMask(m));
        if (entry == impl->streams.end()) continue;
        queueAsyncCallback(impl, entry->second, packet);
        wildcard = true;
    }
    // The first sample that matches only a wildcard registration creates a concrete entry. After
    // that, getStreamValue and getStreamStatus can see this item by its real subindex.
    if (exact == impl->streams.end() && wildcard && sample) {
        StreamEntry learned;
        learned.key = key;
        learned.fresh = true;
        learned.value = value;
        impl->streams.emplace(key, std::move(learned));
    }
    // Every stream packet is consumed, matched or not, so none reaches the receive queues while
    // the filter is installed.
    return true;
}

// Delivers queued samples until stopped. The stop signal is checked after every delivery,
// so a worker that a callback stopped ends as soon as that callback returns.
void asyncWork(StreamQueue* queue, std::shared_ptr<std::atomic<bool>> stop) {
    // Sleeps 1 ms once the ring is empty. The stop signal is tested before each pop, so items
    // still queued at stop are left for stopWorker to drain.
    while (!stop->load()) {
        asyncPacket item;
        while (!stop->load() && queue->pop(item)) {
            item.callback(item.packet, item.userData);
            // Frees the copy before the next pop. A pop into item would also free it through move
            // assignment.
            item.release();
        }
        aTime_MSSleep(1);
    }
}

// Frees every pending copy. Called only after the worker is joined and the filter removed, so no
// producer or consumer runs meanwhile.
void drainQueue(StreamQueue& queue) {
    asyncPacket item;
    while (queue.pop(item)) item.release();
}

}  // namespace

// Either keeps a running worker, revives the retired worker when called from that worker's own
// callback, or joins a retired worker and then starts a new one.
void Link::impl::startWorker() {
    std::thread finished;
    {
        std::lock_guard<std::mutex> lock(workerLock);
        if (worker.joinable()) return;
        if (retired.joinable()) {
            if (retired.get_id() == std::this_thread::get_id()) {
                // Re-registered from the callback that stopped this worker: keep it running.
                retiredStop->store(false);
                stopSignal = retiredStop;
                worker = std::move(retired);
                retiredStop.reset();
                return;
            }
            // A retired worker may still be inside a callback that calls startWorker or stopWorker
            // and needs workerLock, so it is joined outside the lock.
            finished = std::move(retired);
            retiredStop.reset();
        }
    }
    if (finished.joinable()) finished.join();
    std::lock_guard<std::mutex> lock(workerLock);
    // Rechecked because another thread may have started a worker while the join ran. Each worker
    // keeps its own signal pointer, so later replacement of stopSignal never un-stops it.
    if (!worker.joinable()) worker = std::thread(asyncWork, &callbackQueue, stopSignal);
}

void Link::impl::stopWorker() {
    std::thread running;
    {
        std::lock_guard<std::mutex> lock(workerLock);
        if (!worker.joinable()) return;
        stopSignal->store(true);
        // A thread cannot join itself, so the worker is parked in retired with its already-set
        // signal, and a fresh signal is prepared for the next worker.
        if (worker.get_id() == std::this_thread::get_id()) {
            // A callback turned off the last stream: this worker cannot wait for itself.
            retired = std::move(worker);
            retiredStop = stopSignal;
            stopSignal = std::make_shared<std::atomic<bool>>(false);
            return;
        }
        running = std::move(worker);
        stopSignal = std::make_shared<std::atomic<bool>>(false);
    }
    running.join();
    // The filter is gone and the worker ended: nothing else touches the ring now.
    drainQueue(callbackQueue);
}

void Link::impl::shutdownStreams() {
    // The filter goes first so the reader thread stops producing. The exchange means only the Link
    // that installed the filter removes it.
    if (filterInstalled.exchange(false) && linkId) aLink_InstallUserPacketFilter(linkId, nullptr, nullptr);
    {
        std::lock_guard<std::mutex> lock(streamLock);
        streams.clear();
    }
    stopWorker();
    std::thread finished;
    {
        std::lock_guard<std::mutex> lock(workerLock);
        finished = std::move(retired);
        retiredStop.reset();
    }
    // When shutdown runs inside the retired worker's own callback, that thread cannot join itself
    // and is detached.
    if (finished.joinable()) {
        if (finished.get_id() == std::this_thread::get_id())
            finished.detach();
        else
            finished.join();
    }
}

aErr Link::installStreamFilter(bool on) {
    uint32_t id = m_impl->linkId;
    // Without a core link nothing is installed. registerStreamCallback then removes the new
    // entries but, with linkId 0, cannot uninstall anything.
    if (id == 0) return aErrConnection;
    if (on) {
        // The worker is started even when installation fails; the caller's error path stops it
        // again if the map ends up empty.
        aErr err = aLink_InstallUserPacketFilter(id, linkStreamFilter, m_impl);
        if (err == aErrNone) m_impl->filterInstalled = true;
        m_impl->startWorker();
        return err;
    }
    aErr err = aErrNone;
    if (m_impl->filterInstalled.exchange(false)) err = aLink_InstallUserPacketFilter(id, nullptr, nullptr);
    {
        std::lock_guard<std::mutex> lock(m_impl->streamLock);
        // Turning the filter off discards every registration and learned value on this Link.
        m_impl->streams.clear();
    }
    m_impl->stopWorker();
    return err;
}

aErr Link::registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool on,
                                  StreamCallback callback, void* userData) {
    // Odd module addresses are rejected before the map is touched.
    if (module & 1) return aErrParam;
    // Subindex 255 makes one registration cover every subindex of the item.
    uint64_t key = createStreamKey(module, command, option, index, STREAM_KEY_WILDCARD);
    bool empty;
    {
        std::lock_guard<std::mutex> lock(m_impl->streamLock);
        if (on) {
            StreamEntry& entry = m_impl->streams[key];
            entry.key = key;
            entry.callback = std::move(callback);
            entry.userData = userData;
        } else {
            // lock is false because streamLock is already held and std::mutex is not recursive.
            // Learned entries for the item go too, whatever their subindex.
            for (uint64_t k : filterActiveStreamKeys(module, command, option, index, STREAM_KEY_WILDCARD, false))
                m_impl->streams.erase(k);
        }
        empty = m_impl->streams.empty();
    }

    // The filter stays installed only while the map has entries. Turning off the last stream
    // uninstalls it and clears the map before the disable request is sent.
    aErr err = installStreamFilter(!empty);
    if (err == aErrNone) {
        uei request{};
        request.module = module;
        request.command = cmdSTREAM;
        request.option = on ? kStreamOn : kStreamOff;
        request.index = kStreamEntityIndex;
        request.type = ueiTypeInt;
        // uint32_t(key) keeps index, option, command and module and drops the subindex byte at
        // bits 32 to 39.
        request.value.intVal = uint32_t(key);
        err = sendUEI(request);
    }
    if (err == aErrNone) {
        uei reply{};
        reply.module = module;
        reply.command = cmdSTREAM;
        reply.option = uint8_t((on ? kStreamOn : kStreamOff) | ueiOPTION_ACK);
        reply.index = 0;
        err = receiveUEI(module, reply.command, reply.option, reply.index, &reply);
        // An error flag in the reply index means byteVal carries the module's error code.
        if (err == aErrNone && (reply.index & ueiINDEX_ERROR)) err = reply.value.byteVal;
    }
    // On any failure, this item's entries are removed again. If that empties the map, the filter
    // is removed and the worker stopped.
    if (err != aErrNone) {
        {
            std::lock_guard<std::mutex> lock(m_impl->streamLock);
            for (uint64_t k : filterActiveStreamKeys(module, command, option, index, STREAM_KEY_WILDCARD, false))
                m_impl->streams.erase(k);
            empty = m_impl->streams.empty();
        }
        if (empty && m_impl->linkId) installStreamFilter(false);
    }
    return err;
}

aErr Link::enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool on) {
    // A registration without a callback only caches values for getStreamValue.
    return registerStreamCallback(module, command, option, index, on, StreamCallback(), nullptr);
}

aErr Link::getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                          uint32_t* value) {
    // Needs the concrete key, so subindex must be the real one, or 0 for types without subindex.
    // The value is written even when stale. Reading clears fresh, so a second read before a new
    // sample returns aErrStreamStale.
    if (!value) return aErrParam;
    uint64_t key = createStreamKey(module, command, option, index, subindex);
    std::lock_guard<std::mutex> lock(m_impl->streamLock);
    auto entry = m_impl->streams.find(key);
    if (entry == m_impl->streams.end()) return aErrNotFound;
    *value = entry->second.value;
    if (!entry->second.fresh) return aErrStreamStale;
    entry->second.fresh = false;
    return aErrNone;
}

std::vector<uint64_t> Link::filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                                   uint8_t subindex, bool lock) {
    const uint8_t wanted[5] = {module, command, option, index, subindex};
    std::vector<uint64_t> keys;
    std::unique_lock<std::mutex> guard(m_impl->streamLock, std::defer_lock);
    // Callers that already hold streamLock pass false to avoid locking it twice.
    if (lock) guard.lock();
    for (const auto& [key, entry] : m_impl->streams)
        if (keyMatches(key, wanted)) keys.push_back(key);
    return keys;
}

aErr Link::getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                           StreamStatusEntry* entries, size_t capacity, size_t* count) {
    if (!isConnected()) return aErrConnection;
    if (!entries || !count || capacity == 0) return aErrParam;
    // Keys are gathered under one lock and looked up under a second, so entries removed in between
    // are skipped.
    std::vector<uint64_t> keys = filterActiveStreamKeys(module, command, option, index, subindex, true);
    std::lock_guard<std::mutex> lock(m_impl->streamLock);
    *count = 0;
    for (uint64_t key : keys) {
        if (isWildcardKey(key)) continue;
        auto entry = m_impl->streams.find(key);
        if (entry == m_impl->streams.end()) continue;  // removed since the keys were taken
        // When more entries match than fit, the first capacity are written, count equals capacity,
        // and aErrSize is returned.
        if (*count == capacity) return aErrSize;
        entries[(*count)++] = StreamStatusEntry{key, entry->second.value};
    }
    return aErrNone;
}

aErr Link::isLinkStreaming(uint8_t module, uint8_t* status) {
    if (!status) return aErrParam;
    uei request{};
    request.module = module;
    request.command = cmdSTREAM;
    request.option = kStreamState;
    request.index = kStreamEntityIndex;
    request.type = ueiTypeNone;
    aErr err = sendUEI(request);
    if (err != aErrNone) return err;
    uei reply{};
    reply.module = module;
    reply.command = cmdSTREAM;
    // The reply is matched on the masked option bits of the GET request. Its byteVal is either the
    // error code or the streaming status.
    reply.option = kStreamState & ueiOPTION_MASK;
    reply.index = 0;
    err = receiveUEI(module, reply.command, reply.option, reply.index, &reply);
    if (err != aErrNone) return err;
    if (reply.index & ueiINDEX_ERROR) return reply.value.byteVal;
    *status = reply.value.byteVal;
    return aErrNone;
}

bool Link::isStreamPacket(const aPacket* packet) { return aUEI_isStreamPacket(packet); }

bool Link::getStreamPacketType(const aPacket* packet, uint8_t* type) {
    uint8_t found = STREAM_PACKET_NONE;
    if (packet && aUEI_isStreamPacket(packet)) {
        // A non-zero last data byte marks a byte-array packet. Otherwise data[3] must be a type
        // from 1 to 7, or the result is NONE.
        if (packet->data[packet->length - 1] != 0)
            found = STREAM_PACKET_BYTES;
        else if (packet->data[3] >= STREAM_PACKET_U8 && packet->data[3] <= STREAM_PACKET_U32_SUBINDEX)
            found = packet->data[3];
    }
    if (type) *type = found;
    return found != STREAM_PACKET_NONE;
}

bool Link::isSubindexType(uint8_t type) {
    return type >= STREAM_PACKET_U8_SUBINDEX && type <= STREAM_PACKET_U32_SUBINDEX;
}

bool Link::isStreamSample(const aPacket* packet) {
    uint8_t type;
    if (!getStreamPacketType(packet, &type) || type == STREAM_PACKET_BYTES) return false;
    // The length must equal the table entry. For example, U16_SUBINDEX is 4 header bytes + 1
    // subindex + 8 timestamp + 2 value + 1 trailing zero = 16.
    return packet->data[packet->length - 1] == 0 && packet->length == kSampleLength[type];
}

aErr Link::getStreamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value, uint8_t* subindex) {
    if (!packet || !aUEI_isStreamPacket(packet)) return aErrPacket;
    uint8_t type;
    if (!getStreamPacketType(packet, &type)) return aErrPacket;
    if (type == STREAM_PACKET_BYTES) return aErrSize;
    if (!isStreamSample(packet)) return aErrPacket;
    size_t at = 4;
    uint8_t sub = 0;
    if (isSubindexType(type)) sub = packet->data[at++];
    // The timestamp is two 32-bit reads, the high word first.
    uint64_t stamp = (uint64_t(aUEI_RetrieveInt(&packet->data[at])) << 32) | aUEI_RetrieveInt(&packet->data[at + 4]);
    at += 8;
    uint32_t v;
    switch (type) {
        case STREAM_PACKET_U8:
        case STREAM_PACKET_U8_SUBINDEX:
            v = packet->data[at];
            break;
        case STREAM_PACKET_U16:
        case STREAM_PACKET_U16_SUBINDEX:
            v = aUEI_RetrieveShort(&packet->data[at]);
            break;
        // Only the U32 types reach this branch, because isStreamSample already limited type to 1
        // to 3 and 5 to 7.
        default:
            v = aUEI_RetrieveInt(&packet->data[at]);
            break;
    }
    if (timestamp) *timestamp = stamp;
    if (value) *value = v;
    if (subindex) *subindex = sub;
    return aErrNone;
}

void Link::getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low) {
    if (high) *high = uint32_t(timestamp >> 32);
    if (low) *low = uint32_t(timestamp);
}

uint64_t Link::createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex) {
    // Bits 0-7 hold index, 8-15 option, 16-23 command, 24-31 module and 32-39 subindex. For
    // example, (4, 0x12, 1, 0, 255) gives 0xFF04120100.
    return uint64_t(index) | uint64_t(option) << 8 | uint64_t(command) << 16 | uint64_t(module) << 24 |
           uint64_t(subindex) << 32;
}

uint8_t Link::getStreamKeyElement(uint64_t key, int element) {
    static const int shift[5] = {24, 16, 8, 0, 32};
    // Element numbers outside STREAM_KEY_MODULE to STREAM_KEY_SUBINDEX yield 0.
    if (element < STREAM_KEY_MODULE || element > STREAM_KEY_SUBINDEX) return 0;
    return uint8_t(key >> shift[element]);
}

uint64_t Link::_getGenericStreamKeyMask(int number) {
    // Masks 0-14 are the non-empty combinations of wildcarded index, option, command and
    // subindex: bit 0 of number + 1 selects the index, bit 1 the option, bit 2 the command,
    // bit 3 the subindex.
    if (number < 0 || number >= kGenericMasks) return 0;
    // For example, number 0 gives combination 1 and the mask 0xFF (index only), while number 14
    // gives 15 and the mask 0xFF00FFFFFF.
    unsigned combination = unsigned(number) + 1;
    uint64_t mask = 0;
    if (combination & 1) mask |= 0xFFull;
    if (combination & 2) mask |= 0xFF00ull;
    if (combination & 4) mask |= 0xFF0000ull;
    if (combination & 8) mask |= 0xFF00000000ull;
    return mask;
}
