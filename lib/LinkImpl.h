// The record behind a Link, shared by its connection and stream sources.
#pragma once
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Link.h"

typedef struct aLogger aLogger;

struct StreamEntry {
    uint64_t key = 0;
    bool fresh = false;  // a value arrived since it was last read
    StreamCallback callback;
    void* userData = nullptr;
    uint32_t value = 0;
};

// One queued callback delivery with its own copy of the sample packet.
struct asyncPacket {
    StreamCallback callback;
    void* userData = nullptr;
    aPacket* packet = nullptr;

    asyncPacket() = default;
    asyncPacket(const asyncPacket&) = delete;
    asyncPacket& operator=(const asyncPacket&) = delete;
    asyncPacket(asyncPacket&& other) noexcept { *this = std::move(other); }
    asyncPacket& operator=(asyncPacket&& other) noexcept {
        if (this != &other) {
            release();
            callback = std::move(other.callback);
            other.callback = nullptr;
            userData = other.userData;
            packet = other.packet;
            other.packet = nullptr;
        }
        return *this;
    }
    ~asyncPacket() { release(); }
    void release() {
        if (packet) aPacket_Destroy(&packet);
    }
};

constexpr size_t kStreamQueueSlots = 500;
typedef LocklessQueue_SPSC<asyncPacket, kStreamQueueSlots> StreamQueue;

struct Link::impl {
    explicit impl(Link& o) : owner(o) {}

    Link& owner;
    std::atomic<uint32_t> linkId{0};
    aLogger* logger = nullptr;
    TovnetConfig config;

    std::map<uint64_t, StreamEntry> streams;
    StreamQueue callbackQueue;
    std::mutex streamLock;  // guards streams
    // This Link's filter is installed on the core link. A shared core link has one filter
    // slot, so a Link only ever removes a filter it installed itself.
    std::atomic<bool> filterInstalled{false};

    // The worker, its stop signal, and a worker that stopped itself from inside a callback
    // and still has to be joined.
    std::mutex workerLock;
    std::thread worker;
    std::shared_ptr<std::atomic<bool>> stopSignal = std::make_shared<std::atomic<bool>>(false);
    std::thread retired;
    std::shared_ptr<std::atomic<bool>> retiredStop;

    std::string name;
    linkSpec* specifier = nullptr;

    void startWorker();
    void stopWorker();
    // Removes the stream filter, empties the map and stops the worker.
    void shutdownStreams();
};
