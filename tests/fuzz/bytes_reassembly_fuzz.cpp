// Reassembles a byte-array reply from arbitrary packets as a byte-array get does. The
// first two input bytes give the buffer's capacity (1-512); the rest are packets, each an
// address byte, a length byte and that many data bytes. The value never goes past the
// buffer (which is exactly as large as its capacity), and the receive ends within the
// capacity plus a few packets of the reply.
#include <cstdint>
#include <cstring>
#include <memory>

#include "Entity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t capacity = 1 + ((size_t(data[0]) << 8 | data[1]) % 512);
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[capacity]);
    UEIBytesReceiver receiver(2, 18, 5, 1, buffer.get(), capacity);

    size_t taken = 0;
    aErr err = aErrNotReady;
    for (size_t at = 2; at + 2 <= size && err == aErrNotReady;) {
        aPacket packet{};
        packet.tag = aPACKET_TAG;
        packet.address = data[at];
        packet.length = data[at + 1] % (aPACKET_MAX_DATA + 1);
        at += 2;
        size_t n = packet.length < size - at ? packet.length : size - at;
        std::memcpy(packet.data, data + at, n);
        at += n;
        packet.count = uint8_t(packet.length + 2);
        if (!UEIBytesReceiver::filter(&packet, &receiver.record)) continue;
        ++taken;
        err = receiver.next();
        if (receiver.count() > capacity) __builtin_trap();
    }
    if (taken > capacity + 5) __builtin_trap();
    // Success is a whole value: never with more packets announced, never after an error
    // reply (whatever its code).
    if (err == aErrNone && (receiver.record.more || (receiver.record.index & ueiINDEX_ERROR))) __builtin_trap();
    return 0;
}
