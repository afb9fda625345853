// Device-protocol packets: one address byte, one length byte (0-28) and the data bytes.
// Records are heap-allocated, tagged while valid, and owned by whoever created them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "aCommands.h"
#include "aError.h"

#define aPACKET_TAG 0xBEEF
#define aPACKET_MAX_DATA 28
#define aPACKET_MAX_BYTES (aPACKET_MAX_DATA + 2)

typedef struct aPacket {
    uint16_t tag;   // aPACKET_TAG while the record is valid
    uint8_t count;  // bytes taken by the assembler, address and length included
    uint8_t address;
    uint8_t length;
    uint8_t data[aPACKET_MAX_DATA];
} aPacket;

// Selects packets in queues and links; may write into reference. Returns true for a match.
typedef bool (*aPacketFilter)(const aPacket* packet, void* reference);

aPacket* aPacket_Create();
// A packet built in place (at most 28 data bytes), for the queues and links that copy what
// they are given.
inline aPacket aPacket_Make(uint8_t address, std::initializer_list<uint8_t> data) {
    aPacket packet{};
    packet.tag = aPACKET_TAG;
    packet.address = address;
    for (uint8_t byte : data)
        if (packet.length < aPACKET_MAX_DATA) packet.data[packet.length++] = byte;
    packet.count = uint8_t(packet.length + 2);
    return packet;
}
// Null when data is null or length exceeds 28. Any address is accepted.
aPacket* aPacket_CreateWithData(uint8_t address, size_t length, const uint8_t* data);
aPacket* aPacket_Copy(const aPacket* packet);
aErr aPacket_Destroy(aPacket** packet);

bool aPacket_IsValid(const aPacket* packet);

// Data byte 0; data byte 1 without the request bits; data byte 2 without its flag bits.
aErr aPacket_GetCmd(const aPacket* packet, uint8_t* command);
aErr aPacket_GetOption(const aPacket* packet, uint8_t* option);
aErr aPacket_GetIndex(const aPacket* packet, uint8_t* index);

aErr aPacket_Reset(aPacket* packet);
// Feeds one received byte; test aPacket_IsComplete after each and reset after any error.
aErr aPacket_AddByte(aPacket* packet, uint8_t byte);
bool aPacket_IsComplete(const aPacket* packet);
// Copies the wire form (address, length, data); written may be null.
aErr aPacket_GetBytes(const aPacket* packet, uint8_t* buffer, size_t size, size_t* written);

// Accepts every zero-length packet: the answers to magic packets.
bool MatchMagic(const aPacket* packet, void* reference);
