/*
 * Packs and unpacks the big-endian fields of packet data and classifies packets. A packet is a
 * system command or an entity (UEI) payload; an entity payload may be an unsolicited stream value.
 * Byte-array helpers read the sequence number and continue bit from a packet's last data byte, and
 * MatchReply decides whether a packet answers a pending request record, copying the error into the
 * record when it does.
 */
#include "aUEI.h"

#include <cstring>

void aUEI_StoreShort(uint8_t* buffer, uint16_t value) {
    // Most significant byte first: 0x1234 is stored as 0x12, 0x34.
    buffer[0] = static_cast<uint8_t>(value >> 8);
    buffer[1] = static_cast<uint8_t>(value);
}

uint16_t aUEI_RetrieveShort(const uint8_t* buffer) { return static_cast<uint16_t>(buffer[0] << 8 | buffer[1]); }

void aUEI_StoreInt(uint8_t* buffer, uint32_t value) {
    buffer[0] = static_cast<uint8_t>(value >> 24);
    buffer[1] = static_cast<uint8_t>(value >> 16);
    buffer[2] = static_cast<uint8_t>(value >> 8);
    buffer[3] = static_cast<uint8_t>(value);
}

uint32_t aUEI_RetrieveInt(const uint8_t* buffer) {
    return static_cast<uint32_t>(buffer[0]) << 24 | static_cast<uint32_t>(buffer[1]) << 16 |
           static_cast<uint32_t>(buffer[2]) << 8 | buffer[3];
}

void aUEI_ModifyIntBuffer(uint32_t* words, size_t count) {
    if (!words) return;
    for (size_t i = 0; i < count; i++) {
        uint8_t bytes[4];
        // The bytes are read as big-endian: memory 00 00 01 00 becomes 256, so on a little-endian
        // host each word is byte-swapped and on a big-endian host it is unchanged.
        std::memcpy(bytes, &words[i], 4);
        words[i] = aUEI_RetrieveInt(bytes);
    }
}

static bool sHasLastByte(const aPacket* packet) {
    // Requiring a length between 1 and aPACKET_MAX_DATA keeps the index length-1 inside data.
    return aPacket_IsValid(packet) && packet->length > 0 && packet->length <= aPACKET_MAX_DATA;
}

uint8_t aUEI_getBytesSequence(const aPacket* packet) {
    if (!sHasLastByte(packet)) return 0;
    return packet->data[packet->length - 1] & ueiBYTES_SEQUENCE_MASK;
}

bool aUEI_getBytesContinue(const aPacket* packet) {
    if (!sHasLastByte(packet)) return false;
    return (packet->data[packet->length - 1] & ueiBYTES_CONTINUE) != 0;
}

bool aUEI_getBytesFullPacket(const aPacket* packet) {
    return aPacket_IsValid(packet) && (packet->length == 27 || packet->length == 28);
}

bool aUEI_isNotUEIPayload(const aPacket* packet) {
    // A packet without a command byte carries no UEI payload either.
    if (!aPacket_IsValid(packet) || packet->length == 0) return true;
    // The system commands; 1, 2, 9 and 24 are ones this library never sends.
    switch (packet->data[0]) {
        case cmdHEARTBEAT:
        case 1:
        case 2:
        case cmdSTORE:
        case cmdI2C:
        case 9:
        case cmdDEBUG:
        case 24:
        case cmdSYSINFO:
        case cmdFACTORY:
        case cmdUPGRADE:
        case aPACKET_MAGIC_ADDRESS:
        case cmdFORCEROUTE:
            return true;
        default:
            return false;
    }
}

bool aUEI_isUEIPayload(const aPacket* packet) { return !aUEI_isNotUEIPayload(packet); }

bool aUEI_isStreamPacket(const aPacket* packet) {
    // Length above 4 ensures command, option, index and at least one value byte; an option below
    // 64 has bits 6 and 7 clear.
    return aUEI_isUEIPayload(packet) && packet->length > 4 && packet->data[1] < 64 &&
           (packet->data[2] & ueiINDEX_STREAM) != 0;
}

aUEIReplyMatch aUEI_MatchReply(const aPacket* packet, uei* record) {
    // A reply must come from the request's module and be long enough to hold an index byte at
    // data[2].
    if (packet->address != record->module || packet->length <= 2) return aUEIReplyNone;
    if (packet->data[0] != record->command || packet->data[1] != record->option) return aUEIReplyNone;
    // The index is compared with its flag bits masked off, so an error reply for the same entity
    // still matches.
    if ((packet->data[2] & ueiINDEX_MASK) != record->index) return aUEIReplyNone;
    if (packet->data[2] & ueiINDEX_ERROR) {
        // The record keeps the whole index byte, flags included, and the error code from data[3].
        record->index = packet->data[2];
        record->value.byteVal = packet->data[3];
        return aUEIReplyError;
    }
    return aUEIReplyValue;
}
