// Packet log: a fixed-size ring of records (direction, length, bytes) in which the oldest
// records give way to new ones. The log has no lock of its own; its owner serialises
// every put and get.
#pragma once
#include <cstdint>
#include "aError.h"

// Record directions.
#define aPACKETLOG_SENT 1
#define aPACKETLOG_RECEIVED 2
#define aPACKETLOG_NOTE 3

typedef struct aPacketLog {
    uint32_t enabled;  // recording switched on by the link's owner
    uint8_t* buffer;
    uint32_t size;
    uint32_t head;  // oldest record
    uint32_t tail;  // where the next record goes; head == tail when empty
} aPacketLog;

// Null for size 0 or when memory runs out.
aPacketLog* aPacketLog_Create(uint32_t size);
// Evicts the oldest records as needed. aErrOverrun when length + 2 bytes do not fit even
// an empty ring (one byte always stays free); aErrParam for a length above 255, which
// the record's length byte cannot hold.
aErr aPacketLog_Put(aPacketLog* log, uint8_t direction, uint32_t length, const uint8_t* bytes);
// Removes the oldest record. *length carries the buffer's capacity in and the record's
// length out. aErrNotFound when empty; aErrOverrun, leaving the record, when it does not fit.
aErr aPacketLog_Get(aPacketLog* log, uint8_t* direction, uint32_t* length, uint8_t* buffer);
// Accepts a null log.
aErr aPacketLog_Destroy(aPacketLog** log);
