#include "packetfifo.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

namespace {

// A queued packet: its id within the queue and the queue's own copy of the packet.
struct SerialPacket {
    int64_t id;
    aPacket* packet;

    SerialPacket(int64_t id, aPacket* packet) : id(id), packet(packet) {}
    SerialPacket(SerialPacket&& other) noexcept : id(other.id), packet(std::exchange(other.packet, nullptr)) {}
    SerialPacket& operator=(SerialPacket&& other) noexcept {
        if (this != &other) {
            if (packet) aPacket_Destroy(&packet);
            id = other.id;
            packet = std::exchange(other.packet, nullptr);
        }
        return *this;
    }
    SerialPacket(const SerialPacket&) = delete;
    SerialPacket& operator=(const SerialPacket&) = delete;
    ~SerialPacket() {
        if (packet) aPacket_Destroy(&packet);
    }
};

using Clock = std::chrono::steady_clock;

struct packetFifo {
    std::deque<SerialPacket> queue;
    std::condition_variable signal;
    std::mutex lock;
    std::atomic<bool> alive{true};
    // Changed only with `lock` held; atomic so that they may be read without it.
    std::atomic<int64_t> windowStart{0};
    std::atomic<int64_t> nextId{0};

    // After any removal: the oldest queued id, or nextId when the queue is empty.
    void resyncWindow() {
        windowStart.store(queue.empty() ? nextId.load(std::memory_order_relaxed) : queue.front().id,
                          std::memory_order_relaxed);
    }

    // Hands the queued copy to the caller and erases its entry.
    aPacket* take(std::deque<SerialPacket>::iterator entry) {
        aPacket* packet = std::exchange(entry->packet, nullptr);
        queue.erase(entry);
        resyncWindow();
        return packet;
    }
};

// The handle dictionary and its mutex. Made on first use and never destroyed, so that
// queues work during static initialisation and while link threads outlive main. Every
// queue operation looks its handle up: lookups share the mutex, so that a link's reader,
// writer and caller never wait for one another here; only creating and destroying a queue
// holds it alone.
struct PacketFifoRegistry {
    std::unordered_map<aPacketFifoHandle, std::shared_ptr<packetFifo>> gpPacketFifoDictionary;
    std::shared_mutex gpPacketFifoDictionaryMutex;
};

PacketFifoRegistry& sRegistry() {
    static PacketFifoRegistry* registry = new PacketFifoRegistry;
    return *registry;
}

std::atomic<aPacketFifoHandle> gpSequentialId{1};

// The registered queue, kept alive by the returned reference until the caller lets go.
std::shared_ptr<packetFifo> sLookup(aPacketFifoHandle handle) {
    auto& [dictionary, mutex] = sRegistry();
    std::shared_lock<std::shared_mutex> guard(mutex);
    auto found = dictionary.find(handle);
    return found == dictionary.end() ? nullptr : found->second;
}

Clock::time_point sDeadline(uint32_t milliseconds) { return Clock::now() + std::chrono::milliseconds(milliseconds); }

}  // namespace

aPacketFifoHandle aPacketFifo_Create() {
    try {
        auto fifo = std::make_shared<packetFifo>();
        aPacketFifoHandle handle = gpSequentialId.fetch_add(1);
        if (handle == 0) handle = gpSequentialId.fetch_add(1);
        auto& [dictionary, mutex] = sRegistry();
        std::lock_guard<std::shared_mutex> guard(mutex);
        dictionary.emplace(handle, std::move(fifo));
        return handle;
    } catch (...) {
        return 0;
    }
}

aErr aPacketFifo_Destroy(aPacketFifoHandle* handle) {
    if (!handle) return aErrParam;
    std::shared_ptr<packetFifo> fifo;
    {
        auto& [dictionary, mutex] = sRegistry();
        std::lock_guard<std::shared_mutex> guard(mutex);
        auto found = dictionary.find(*handle);
        if (found != dictionary.end()) {
            fifo = std::move(found->second);
            dictionary.erase(found);
        }
    }
    *handle = 0;
    if (!fifo) return aErrNotFound;
    try {
        std::deque<SerialPacket> discarded;
        {
            std::lock_guard<std::mutex> guard(fifo->lock);
            discarded.swap(fifo->queue);
            fifo->windowStart.store(fifo->nextId.load());
            fifo->alive.store(false);
        }
        fifo->signal.notify_all();
    } catch (...) {
        return aErrUnknown;
    }
    return aErrNone;
}

aErr aPacketFifo_Put(aPacketFifoHandle handle, const aPacket* packet) {
    std::shared_ptr<packetFifo> fifo = sLookup(handle);
    if (!fifo || !aPacket_IsValid(packet)) return aErrParam;
    // Copy before locking so that the allocation does not lengthen the critical section.
    aPacket* copy = aPacket_Copy(packet);
    if (!copy) return aErrParam;
    std::deque<SerialPacket> discarded;
    {
        std::lock_guard<std::mutex> guard(fifo->lock);
        int64_t id = fifo->nextId.load(std::memory_order_relaxed);
        try {
            fifo->queue.emplace_back(id, copy);
        } catch (...) {
            aPacket_Destroy(&copy);
            return aErrResource;
        }
        fifo->nextId.store(id + 1, std::memory_order_relaxed);
        fifo->windowStart.store(fifo->queue.front().id, std::memory_order_relaxed);
        if (fifo->queue.size() > aPACKETFIFO_MAX_PACKETS) {
            // A queue nobody drains: drop everything, freed outside the lock.
            discarded.swap(fifo->queue);
            fifo->windowStart.store(id + 1, std::memory_order_relaxed);
            return aErrNone;
        }
    }
    fifo->signal.notify_all();
    return aErrNone;
}

aPacket* aPacketFifo_Get(aPacketFifoHandle handle) {
    std::shared_ptr<packetFifo> fifo = sLookup(handle);
    if (!fifo) return nullptr;
    std::lock_guard<std::mutex> guard(fifo->lock);
    if (fifo->queue.empty()) return nullptr;
    return fifo->take(fifo->queue.begin());
}

aPacket* aPacketFifo_Await(aPacketFifoHandle handle, uint32_t milliseconds) {
    std::shared_ptr<packetFifo> fifo = sLookup(handle);
    if (!fifo) return nullptr;
    auto deadline = sDeadline(milliseconds);
    std::unique_lock<std::mutex> guard(fifo->lock);
    fifo->signal.wait_until(guard, deadline, [&] { return !fifo->queue.empty() || !fifo->alive; });
    if (fifo->queue.empty()) return nullptr;
    return fifo->take(fifo->queue.begin());
}

aPacket* aPacketFifo_GetFirst(aPacketFifoHandle handle, aPacketFilter filter, void* reference) {
    if (!filter) return nullptr;
    std::shared_ptr<packetFifo> fifo = sLookup(handle);
    if (!fifo) return nullptr;
    std::lock_guard<std::mutex> guard(fifo->lock);
    for (auto entry = fifo->queue.begin(); entry != fifo->queue.end(); ++entry) {
        if (filter(entry->packet, reference)) return fifo->take(entry);
    }
    return nullptr;
}

aPacket* aPacketFifo_AwaitFirst(aPacketFifoHandle handle, aPacketFilter filter, void* reference,
                                uint32_t milliseconds) {
    return aPacketFifo_AwaitFirstWhile(handle, filter, reference, milliseconds, nullptr, nullptr);
}

aPacket* aPacketFifo_AwaitFirstWhile(aPacketFifoHandle handle, aPacketFilter filter, void* reference,
                                     uint32_t milliseconds, aPacketFifoCondition condition, void* conditionReference) {
    if (!filter) return nullptr;
    std::shared_ptr<packetFifo> fifo = sLookup(handle);
    if (!fifo) return nullptr;
    auto deadline = sDeadline(milliseconds);
    std::unique_lock<std::mutex> guard(fifo->lock);
    // Ids only grow, so everything up to lastSeen has been offered to this call already,
    // whatever other threads have removed in the meantime.
    int64_t lastSeen = fifo->windowStart.load(std::memory_order_relaxed) - 1;
    auto& queue = fifo->queue;
    // Deque iterators do not survive a put, so `accepted` counts only when `found` is set
    // by the last evaluation of the condition.
    bool found = false;
    std::deque<SerialPacket>::iterator accepted;
    // A packet that came before the caller's condition failed is still taken.
    auto done = [&] {
        if (!fifo->alive.load(std::memory_order_relaxed)) return true;
        auto entry = std::upper_bound(queue.begin(), queue.end(), lastSeen,
                                      [](int64_t id, const SerialPacket& e) { return id < e.id; });
        for (; entry != queue.end(); ++entry) {
            lastSeen = entry->id;
            if (filter(entry->packet, reference)) {
                found = true;
                accepted = entry;
                return true;
            }
        }
        return condition && !condition(conditionReference);
    };
    fifo->signal.wait_until(guard, deadline, done);
    // The condition ran last with the lock held and nothing has changed since.
    if (!found) return nullptr;
    return fifo->take(accepted);
}

aErr aPacketFifo_Wake(aPacketFifoHandle handle) {
    std::shared_ptr<packetFifo> fifo = sLookup(handle);
    if (!fifo) return aErrParam;
    // Taking the lock once lets a waiter that checked its condition before the change go to
    // sleep first, so that the notification reaches it.
    { std::lock_guard<std::mutex> guard(fifo->lock); }
    fifo->signal.notify_all();
    return aErrNone;
}

uint32_t aPacketFifo_DrainPackets(aPacketFifoHandle handle, aPacketFilter filter, void* reference) {
    if (!filter) return 0;
    std::shared_ptr<packetFifo> fifo = sLookup(handle);
    if (!fifo) return 0;
    std::lock_guard<std::mutex> guard(fifo->lock);
    auto& queue = fifo->queue;
    size_t before = queue.size();
    auto kept = queue.begin();
    for (auto entry = queue.begin(); entry != queue.end(); ++entry) {
        if (filter(entry->packet, reference)) continue;
        if (kept != entry) *kept = std::move(*entry);
        ++kept;
    }
    queue.erase(kept, queue.end());  // frees the accepted packets
    fifo->resyncWindow();
    return static_cast<uint32_t>(before - queue.size());
}

uint32_t aPacketFifo_GetLength(aPacketFifoHandle handle) {
    std::shared_ptr<packetFifo> fifo = sLookup(handle);
    if (!fifo) return 0;
    std::lock_guard<std::mutex> guard(fifo->lock);
    return static_cast<uint32_t>(fifo->queue.size());
}
