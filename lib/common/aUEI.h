// Universal Entity Interface: the meaning of a packet's data bytes (command, option,
// index, big-endian value) and the in-memory request/reply record.
#pragma once
#include <cstddef>
#include <cstdint>
#include "aCommands.h"
#include "aPacket.h"

// Value types of a uei record.
enum : uint32_t {
    ueiTypeNone = 0,
    ueiTypeByte = 1,
    ueiTypeShort = 2,
    ueiTypeInt = 4,
    ueiTypeBytes = 5,
};

typedef union ueiValue {
    uint8_t byteVal;  // also the error code of an error reply
    uint16_t shortVal;
    uint32_t intVal;
    uint8_t* bytes;  // byte-array buffer
    uint64_t raw;
} ueiValue;

typedef struct uei {
    uint8_t module;
    uint8_t command;
    uint8_t option;  // request bits included when sending
    uint8_t index;   // after an error reply: the whole index byte, bit 7 set
    ueiValue value;
    uint8_t sequence;    // byte arrays: next expected sequence number
    uint8_t more;        // byte arrays: continue bit of the last packet received
    uint64_t length;     // byte arrays: bytes to send, or receive capacity
    uint64_t* received;  // byte-array receives: bytes received so far
    uint32_t type;       // ueiType*
} uei;

void aUEI_StoreShort(uint8_t* buffer, uint16_t value);
uint16_t aUEI_RetrieveShort(const uint8_t* buffer);
void aUEI_StoreInt(uint8_t* buffer, uint32_t value);
uint32_t aUEI_RetrieveInt(const uint8_t* buffer);
// Converts count words in place from big-endian byte order to host order.
void aUEI_ModifyIntBuffer(uint32_t* words, size_t count);

// Sequence number and continue bit of a byte-array packet (its last data byte); 0 for null.
uint8_t aUEI_getBytesSequence(const aPacket* packet);
bool aUEI_getBytesContinue(const aPacket* packet);
// A byte-array packet is full at data length 27 or 28.
bool aUEI_getBytesFullPacket(const aPacket* packet);

// System commands do not carry UEI payloads; every other command is an entity command.
bool aUEI_isNotUEIPayload(const aPacket* packet);
bool aUEI_isUEIPayload(const aPacket* packet);
// Unsolicited value: length above 4, entity command, no request bits, index bit 6 set.
bool aUEI_isStreamPacket(const aPacket* packet);

// How a packet answers a request record (module, command, option and entity index):
// not at all, with an error reply (index and error code then stored in the record), or
// with a reply whose value starts at data[3].
enum aUEIReplyMatch { aUEIReplyNone, aUEIReplyError, aUEIReplyValue };
aUEIReplyMatch aUEI_MatchReply(const aPacket* packet, uei* record);
