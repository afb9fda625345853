// Reads arbitrary datagrams as network discovery replies. The input is a sequence of
// datagrams, each a length byte and that many bytes (the last one cut short where the
// input ends). Only a 16-byte datagram is a reply, and its specifier carries exactly the
// reply's fields, the sender's address and nothing else.
#include <cstdint>
#include <cstring>

#include "aDiscovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint32_t sender = 0x0200E70A;  // 10.231.0.2
    for (size_t at = 0; at < size;) {
        size_t length = data[at++];
        if (length > size - at) length = size - at;
        const uint8_t* datagram = data + at;
        at += length;

        linkSpec specifier;
        std::memset(&specifier, 0xA5, sizeof specifier);
        bool taken = aDiscovery_ParseNetworkReply(datagram, length, sender, &specifier);
        if (taken != (length == 16)) __builtin_trap();
        if (!taken) {
            for (size_t i = 0; i < sizeof specifier; ++i)
                if (reinterpret_cast<const uint8_t*>(&specifier)[i] != 0xA5) __builtin_trap();
            continue;
        }
        uint32_t serial = 0;
        for (int i = 3; i >= 0; --i) serial = serial << 8 | datagram[4 + i];
        if (specifier.type != TCPIP || specifier.serialNumber != serial || specifier.routerSerialNumber != serial ||
            specifier.module != datagram[1] || specifier.router != datagram[1] || specifier.model != datagram[12] ||
            specifier.ipAddress != sender || specifier.ipPort != (uint32_t(datagram[2]) | uint32_t(datagram[3]) << 8))
            __builtin_trap();
        for (size_t i = 8; i < sizeof specifier.transport; ++i)
            if (specifier.transport[i] != 0) __builtin_trap();
    }
    return 0;
}
