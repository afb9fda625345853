// A scripted byte transport for stream tests: get hands out queued items (a byte, or a
// result code such as aErrNotReady), and answers aErrNotReady once the queue is empty
// (or `whenEmpty`). put and write are recorded.
#pragma once
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "aStream.h"

// The fake passes itself to the stream as ref, and each static callback below casts ref back to
// this object, so the fake must outlive any stream made from it.
struct FakeTransport {
    struct Item {
        bool isByte;
        uint8_t byte;
        aErr result;
    };
    // Queue that get consumes from the front; isByte decides whether an item hands out its byte or
    // returns its result.
    std::deque<Item> items;
    aErr whenEmpty = aErrNotReady;
    // Bytes from put and from write land here together in call order, so tests compare one
    // combined output.
    std::vector<uint8_t> written;
    std::vector<size_t> writeCalls;  // size of each write call
    size_t putCalls = 0;
    aErr putResult = aErrNone;
    aErr writeResult = aErrNone;
    int deletes = 0;

    void bytes(const std::string& text) {
        for (unsigned char c : text) items.push_back({true, c, aErrNone});
    }
    void bytes(const std::vector<uint8_t>& data) {
        for (uint8_t c : data) items.push_back({true, c, aErrNone});
    }
    void result(aErr err) { items.push_back({false, 0, err}); }

    static aErr get(uint8_t* byte, void* ref) {
        auto* t = static_cast<FakeTransport*>(ref);
        if (t->items.empty()) return t->whenEmpty;
        Item item = t->items.front();
        t->items.pop_front();
        // A result item is used up like a byte but leaves *byte untouched, so a code can sit
        // between bytes in the script.
        if (!item.isByte) return item.result;
        *byte = item.byte;
        return aErrNone;
    }
    static aErr put(uint8_t byte, void* ref) {
        auto* t = static_cast<FakeTransport*>(ref);
        t->putCalls++;
        // A failing put is still counted but records nothing.
        if (t->putResult != aErrNone) return t->putResult;
        t->written.push_back(byte);
        return aErrNone;
    }
    static aErr write(const uint8_t* data, size_t count, void* ref) {
        auto* t = static_cast<FakeTransport*>(ref);
        t->writeCalls.push_back(count);
        if (t->writeResult != aErrNone) return t->writeResult;
        t->written.insert(t->written.end(), data, data + count);
        return aErrNone;
    }
    static aErr del(void* ref) {
        static_cast<FakeTransport*>(ref)->deletes++;
        return aErrNone;
    }

    aStream* stream(bool withGet = true, bool withPut = true, bool withWrite = true) {
        // Passing false gives the stream a null callback for that operation, which the
        // write-dispatch tests rely on.
        return aStream_Create(withGet ? get : nullptr, withPut ? put : nullptr, withWrite ? write : nullptr, del, this);
    }
};

inline std::string text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }
