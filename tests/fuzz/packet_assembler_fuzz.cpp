// Feeds arbitrary bytes to the packet assembler as a link's reader does: reset after a
// rejected byte and after each complete packet. Every complete packet must be exactly the
// bytes fed since the last reset, with a length the protocol allows.
#include <cstdint>
#include <cstring>
#include <vector>

#include "aPacket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    aPacket* packet = aPacket_Create();
    if (!packet) __builtin_trap();
    std::vector<uint8_t> fed;
    for (size_t i = 0; i < size; ++i) {
        fed.push_back(data[i]);
        if (aPacket_AddByte(packet, data[i]) != aErrNone) {
            aPacket_Reset(packet);
            fed.clear();
            continue;
        }
        if (!aPacket_IsComplete(packet)) {
            if (fed.size() >= aPACKET_MAX_BYTES) __builtin_trap();  // incomplete yet full
            continue;
        }
        uint8_t wire[aPACKET_MAX_BYTES];
        size_t written = 0;
        if (aPacket_GetBytes(packet, wire, sizeof wire, &written) != aErrNone) __builtin_trap();
        if (packet->length > aPACKET_MAX_DATA || packet->address == 0) __builtin_trap();
        if (written != fed.size() || std::memcmp(wire, fed.data(), written) != 0) __builtin_trap();
        aPacket_Reset(packet);
        fed.clear();
    }
    aPacket_Destroy(&packet);
    return 0;
}
