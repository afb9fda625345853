/*
 * Keeps records in a byte ring as direction, length, then data, with head and tail indices taken
 * modulo size. Put evicts whole records from head until the new one fits with a byte to spare, so
 * head equals tail only when the ring is empty. Get copies the record at head out and moves head
 * past it.
 */
#include "aPacketLog.h"

#include <new>

namespace {

// Example: size 10, head 7 and tail 2 give (2 + 10 - 7) % 10 = 5 bytes used; the 64-bit sum cannot
// wrap.
uint32_t sUsed(const aPacketLog* log) {
    return static_cast<uint32_t>((uint64_t{log->tail} + log->size - log->head) % log->size);
}

uint32_t sAdvance(const aPacketLog* log, uint32_t position, uint32_t by) {
    return static_cast<uint32_t>((uint64_t{position} + by) % log->size);
}

// Skips the direction byte, reads the length, then skips the length byte and the data. Example:
// head 8, size 10 and length 3 give (9 + 1 + 3) % 10 = 3.
void sEvictOldest(aPacketLog* log) {
    uint32_t lengthAt = sAdvance(log, log->head, 1);
    log->head = sAdvance(log, lengthAt, 1u + log->buffer[lengthAt]);
}

}  // namespace

aPacketLog* aPacketLog_Create(uint32_t size) {
    if (size == 0) return nullptr;
    aPacketLog* log = new (std::nothrow) aPacketLog{};
    if (!log) return nullptr;
    log->buffer = new (std::nothrow) uint8_t[size];
    if (!log->buffer) {
        delete log;
        return nullptr;
    }
    log->size = size;
    return log;
}

aErr aPacketLog_Put(aPacketLog* log, uint8_t direction, uint32_t length, const uint8_t* bytes) {
    if (!log || !log->buffer || (length && !bytes) || length > UINT8_MAX) return aErrParam;
    const uint32_t record = length + 2;
    uint32_t free = log->size - sUsed(log);
    // Free space must exceed the record so that tail never lands on head. When size is at most the
    // record, nothing is evicted and the check below refuses it.
    while (log->size > record && free <= record) {
        sEvictOldest(log);
        free = log->size - sUsed(log);
    }
    if (free <= record) return aErrOverrun;
    log->buffer[log->tail] = direction;
    log->tail = sAdvance(log, log->tail, 1);
    log->buffer[log->tail] = static_cast<uint8_t>(length);
    log->tail = sAdvance(log, log->tail, 1);
    for (uint32_t i = 0; i < length; i++) {
        log->buffer[log->tail] = bytes[i];
        log->tail = sAdvance(log, log->tail, 1);
    }
    return aErrNone;
}

aErr aPacketLog_Get(aPacketLog* log, uint8_t* direction, uint32_t* length, uint8_t* buffer) {
    if (!log || !log->buffer || !direction || !length || !buffer) return aErrParam;
    if (log->head == log->tail) return aErrNotFound;
    uint32_t lengthAt = sAdvance(log, log->head, 1);
    uint32_t recordLength = log->buffer[lengthAt];
    uint32_t capacity = *length;
    *direction = log->buffer[log->head];
    *length = recordLength;
    if (recordLength > capacity) return aErrOverrun;
    uint32_t position = sAdvance(log, lengthAt, 1);
    for (uint32_t i = 0; i < recordLength; i++) {
        buffer[i] = log->buffer[position];
        position = sAdvance(log, position, 1);
    }
    log->head = position;
    return aErrNone;
}

aErr aPacketLog_Destroy(aPacketLog** log) {
    if (!log) return aErrParam;
    if (*log) {
        (*log)->enabled = 0;
        delete[](*log)->buffer;
        delete *log;
        *log = nullptr;
    }
    return aErrNone;
}
