#include "aPacket.h"

#include <cstring>
#include <new>

aPacket* aPacket_Create() {
    aPacket* packet = new (std::nothrow) aPacket{};
    if (packet) packet->tag = aPACKET_TAG;
    return packet;
}

aPacket* aPacket_CreateWithData(uint8_t address, size_t length, const uint8_t* data) {
    if (!data || length > aPACKET_MAX_DATA) return nullptr;
    aPacket* packet = aPacket_Create();
    if (!packet) return nullptr;
    packet->address = address;
    packet->length = static_cast<uint8_t>(length);
    packet->count = static_cast<uint8_t>(length + 2);
    if (length) std::memcpy(packet->data, data, length);
    return packet;
}

aPacket* aPacket_Copy(const aPacket* packet) {
    if (!aPacket_IsValid(packet)) return nullptr;
    aPacket* copy = new (std::nothrow) aPacket;
    if (copy) *copy = *packet;
    return copy;
}

aErr aPacket_Destroy(aPacket** packet) {
    if (!packet || !aPacket_IsValid(*packet)) return aErrParam;
    (*packet)->tag = 0;
    delete *packet;
    *packet = nullptr;
    return aErrNone;
}

bool aPacket_IsValid(const aPacket* packet) { return packet && packet->tag == aPACKET_TAG; }

// Data byte `position` once the packet is long enough to hold it.
static aErr sDataByte(const aPacket* packet, unsigned position, uint8_t mask, uint8_t* out) {
    if (!out) return aErrParam;
    if (!aPacket_IsValid(packet) || packet->length <= position) return aErrPacket;
    *out = packet->data[position] & mask;
    return aErrNone;
}

aErr aPacket_GetCmd(const aPacket* packet, uint8_t* command) { return sDataByte(packet, 0, 0xFF, command); }

aErr aPacket_GetOption(const aPacket* packet, uint8_t* option) { return sDataByte(packet, 1, 0x3F, option); }

aErr aPacket_GetIndex(const aPacket* packet, uint8_t* index) { return sDataByte(packet, 2, 0x1F, index); }

aErr aPacket_Reset(aPacket* packet) {
    if (!aPacket_IsValid(packet)) return aErrParam;
    packet->count = 0;
    packet->address = 0;
    packet->length = 0;
    std::memset(packet->data, 0, sizeof packet->data);
    return aErrNone;
}

aErr aPacket_AddByte(aPacket* packet, uint8_t byte) {
    if (!aPacket_IsValid(packet)) return aErrParam;
    // Every byte counts, rejected ones too. The count stops at its maximum instead of
    // wrapping, so a caller that keeps feeding without a reset never reaches the data
    // store with a small count again.
    if (packet->count < UINT8_MAX) packet->count++;
    if (packet->count > aPACKET_MAX_BYTES) return aErrOverrun;
    if (packet->address == 0) {
        if (byte == 0) return aErrPacket;
        packet->address = byte;
        return aErrNone;
    }
    if (packet->length == 0) {
        packet->length = byte;
        return byte > aPACKET_MAX_DATA ? aErrPacket : aErrNone;
    }
    if (packet->count > packet->length + 2) return aErrPacket;
    // count >= 3 here: address and length were taken at earlier counts, and count <= 30.
    packet->data[packet->count - 3] = byte;
    return aErrNone;
}

bool aPacket_IsComplete(const aPacket* packet) {
    return aPacket_IsValid(packet) && packet->count == packet->length + 2;
}

aErr aPacket_GetBytes(const aPacket* packet, uint8_t* buffer, size_t size, size_t* written) {
    if (!aPacket_IsValid(packet) || !buffer) return aErrParam;
    // The length byte of an assembly that failed may exceed 28; never read past the data.
    if (packet->length > aPACKET_MAX_DATA) return aErrPacket;
    size_t total = packet->length + 2u;
    if (size < total) return aErrOverrun;
    buffer[0] = packet->address;
    buffer[1] = packet->length;
    std::memcpy(buffer + 2, packet->data, packet->length);
    if (written) *written = total;
    return aErrNone;
}

bool MatchMagic(const aPacket* packet, void*) { return aPacket_IsValid(packet) && packet->length == 0; }
