// A module at the other end of a byte stream, in memory: the test hands it bytes to
// deliver to the link's reader and sees every block the link's writer wrote. It answers
// magic packets with its address like a module, can hold a write until released, and can
// make reads fail with a given error (a failed stream, a lost connection, a bad frame).
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "aStream.h"

class MemoryModule {
public:
    using Bytes = std::vector<uint8_t>;

    // A stream over this module; the link that takes it deletes it, the module stays.
    aStream* stream() { return aStream_Create(sGet, nullptr, sWrite, sDelete, this); }

    // Address used to answer magic packets; 0 answers none.
    void setAddress(uint8_t address) {
        std::lock_guard<std::mutex> lock(mLock);
        mAddress = address;
    }
    void send(const Bytes& bytes) {
        std::lock_guard<std::mutex> lock(mLock);
        mToHost.insert(mToHost.end(), bytes.begin(), bytes.end());
        mSignal.notify_all();
    }
    // Drops the bytes not yet delivered to the host.
    void discardPending() {
        std::lock_guard<std::mutex> lock(mLock);
        mToHost.clear();
    }
    // Reads fail with the error until failReads(false).
    void failReads(bool fail, aErr error = aErrIO) {
        std::lock_guard<std::mutex> lock(mLock);
        mFailing = fail;
        mReadError = error;
    }
    // Holds the next write until release(): lets a test queue packets behind it.
    void holdNextWrite() {
        std::lock_guard<std::mutex> lock(mLock);
        mHold = true;
    }
    void release() {
        std::lock_guard<std::mutex> lock(mLock);
        mHold = false;
        mSignal.notify_all();
    }
    // True while a write waits to be released.
    bool writeHeld() {
        std::lock_guard<std::mutex> lock(mLock);
        return mHeldWrites > 0;
    }
    bool deleted() {
        std::lock_guard<std::mutex> lock(mLock);
        return mDeleted;
    }

    std::vector<Bytes> writes() {
        std::lock_guard<std::mutex> lock(mLock);
        return mWrites;
    }
    // Every packet written, in order, split out of the written blocks.
    std::vector<Bytes> packets() {
        std::lock_guard<std::mutex> lock(mLock);
        return split(mWrites);
    }
    size_t count(const Bytes& packet) {
        size_t n = 0;
        for (const Bytes& p : packets()) n += p == packet;
        return n;
    }
    // Waits (bounded) until the condition holds: woken by the module's own traffic and
    // every few milliseconds for changes it does not see (the link's status).
    template <typename Condition>
    bool waitUntil(Condition condition, int milliseconds = 5000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::unique_lock<std::mutex> lock(mLock);
            mSignal.wait_for(lock, std::chrono::milliseconds(5));
        }
        return true;
    }

private:
    static std::vector<Bytes> split(const std::vector<Bytes>& blocks) {
        std::vector<Bytes> packets;
        for (const Bytes& block : blocks)
            for (size_t at = 0; at + 2 <= block.size();) {
                size_t size = 2 + block[at + 1];
                packets.emplace_back(block.begin() + at, block.begin() + std::min(at + size, block.size()));
                at += size;
            }
        return packets;
    }

    static aErr sGet(uint8_t* byte, void* reference) {
        auto* self = static_cast<MemoryModule*>(reference);
        std::unique_lock<std::mutex> lock(self->mLock);
        if (self->mFailing) {
            return self->mReadError;
        }
        if (self->mToHost.empty()) self->mSignal.wait_for(lock, std::chrono::milliseconds(2));
        if (self->mToHost.empty()) return aErrNotReady;
        *byte = self->mToHost.front();
        self->mToHost.pop_front();
        return aErrNone;
    }

    static aErr sWrite(const uint8_t* data, size_t count, void* reference) {
        auto* self = static_cast<MemoryModule*>(reference);
        std::unique_lock<std::mutex> lock(self->mLock);
        ++self->mHeldWrites;
        self->mSignal.wait(lock, [self] { return !self->mHold; });
        --self->mHeldWrites;
        self->mWrites.emplace_back(data, data + count);
        for (const Bytes& packet : split({self->mWrites.back()}))
            if (packet == Bytes{0xAD, 0x00} && self->mAddress != 0) {
                self->mToHost.push_back(self->mAddress);
                self->mToHost.push_back(0x00);
            }
        self->mSignal.notify_all();
        return aErrNone;
    }

    static aErr sDelete(void* reference) {
        auto* self = static_cast<MemoryModule*>(reference);
        std::lock_guard<std::mutex> lock(self->mLock);
        self->mDeleted = true;
        return aErrNone;
    }

    std::mutex mLock;
    std::condition_variable mSignal;
    std::deque<uint8_t> mToHost;
    std::vector<Bytes> mWrites;
    uint8_t mAddress = 4;
    bool mFailing = false;
    aErr mReadError = aErrIO;
    bool mHold = false;
    int mHeldWrites = 0;
    bool mDeleted = false;
};
