// Reads arbitrary bytes through the serial packet framing (COBS and CRC-8). Every packet it
// delivers must be a well-formed wire packet, and framing that packet again and decoding
// the frame must give it back unchanged.
#include <cstdint>
#include <cstring>
#include <vector>

#include "aPacket.h"
#include "aStream.h"

namespace {

struct Source {
    const uint8_t* data;
    size_t size;
    size_t next = 0;
};

aErr sGet(uint8_t* byte, void* reference) {
    auto* source = static_cast<Source*>(reference);
    if (source->next == source->size) return aErrEOF;
    *byte = source->data[source->next++];
    return aErrNone;
}

aErr sCapture(const uint8_t* data, size_t count, void* reference) {
    auto* sink = static_cast<std::vector<uint8_t>*>(reference);
    sink->insert(sink->end(), data, data + count);
    return aErrNone;
}

// Every packet that the framing delivers from the bytes: whole packets in wire form.
std::vector<std::vector<uint8_t>> Decode(const uint8_t* data, size_t size) {
    Source source{data, size};
    aStream* stream = nullptr;
    if (aStream_CreateCobsEncoding(sGet, nullptr, nullptr, nullptr, &source, &stream) != aErrNone) __builtin_trap();
    std::vector<std::vector<uint8_t>> packets;
    std::vector<uint8_t> current;
    // Each source byte takes one call and each delivered byte one more; once the source
    // is used up, two calls in a row without a byte mean nothing is pending.
    int idle = 0;
    for (size_t calls = 0; calls < 3 * size + 64 && idle < 2; ++calls) {
        uint8_t byte;
        aErr err = aStream_Read(stream, &byte, 1);
        if (err == aErrNone) {
            idle = 0;
            current.push_back(byte);
            if (current.size() >= 2 && current.size() == size_t(current[1]) + 2) {
                packets.push_back(current);
                current.clear();
            }
            continue;
        }
        if (err != aErrNotReady && err != aErrPacket) __builtin_trap();
        if (source.next == size) ++idle;
    }
    if (!current.empty()) __builtin_trap();  // a packet delivered only in part
    aStream_Destroy(&stream);
    return packets;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (const std::vector<uint8_t>& packet : Decode(data, size)) {
        if (packet[1] > aPACKET_MAX_DATA) __builtin_trap();
        // Address 0 is no packet the writer takes: its assembler rejects that byte and reads
        // on from the next, which may start another packet. Nothing to compare.
        if (packet[0] == 0) continue;
        std::vector<uint8_t> frame;
        aStream* writer = nullptr;
        if (aStream_CreateCobsEncoding(nullptr, nullptr, sCapture, nullptr, &frame, &writer) != aErrNone)
            __builtin_trap();
        if (aStream_Write(writer, packet.data(), packet.size()) != aErrNone) __builtin_trap();
        aStream_Destroy(&writer);
        std::vector<std::vector<uint8_t>> again = Decode(frame.data(), frame.size());
        if (again.size() != 1 || again[0] != packet) __builtin_trap();
    }
    return 0;
}
