// Runs the ISP client's whole dialogue (synchronisation, commands, identifier, a write with
// checksum groups) against arbitrary boot-loader output: every read of echoes, reply lines and
// return codes must stay inside its buffer and end, and an identifier is only taken whole.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "Log.h"
#include "NXPSerialClass.h"

namespace {

// The boot loader's side: the fuzz input, byte by byte; then silence, or a port that fails.
struct Peer {
    const uint8_t* data;
    size_t size;
    bool fails;
    size_t at = 0;
};

aErr sGet(uint8_t* byte, void* reference) {
    Peer* peer = static_cast<Peer*>(reference);
    if (peer->at >= peer->size) return peer->fails ? aErrIO : aErrNotReady;
    *byte = peer->data[peer->at++];
    return aErrNone;
}
aErr sPut(uint8_t, void*) { return aErrNone; }
aErr sWrite(const uint8_t*, size_t, void*) { return aErrNone; }
aErr sDelete(void*) { return aErrNone; }

// No real waiting: budgets still end, as each empty read costs at least a millisecond.
struct FuzzIsp : NXPSerialClass {
    void Sleep(uint32_t) override {}
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Log::SetOutput(fopen("/dev/null", "w"));
    Log::ActivatePackage(DEBUG_NXPSerial | DEBUG_NXPSerial_E | DEBUG_NXPSerial_SR);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    uint8_t control = data[0];
    Peer peer{data + 1, size - 1, (control & 0x40) != 0};
    FuzzIsp isp;
    isp.baudRate = 115200;
    isp.echo = control & 1;
    isp.stream = aStream_Create(sGet, sPut, sWrite, sDelete, &peer);
    if (!isp.stream) return 0;

    uint8_t image[1804];
    for (size_t i = 0; i < sizeof image; i++) image[i] = uint8_t(i * 31);
    uint32_t count = 4u * (1u + uint32_t((control >> 1) & 0x1F) * 14u);  // up to 1740 bytes: two groups

    if (control & 0x80) isp.Sync();
    isp.Unlock();
    if (isp.GetDeviceID() == aErrNone) {
        // Only a reply that carried four numbers can have filled the identifier.
        if (peer.at < 8) __builtin_trap();
    } else {
        for (uint32_t word : isp.deviceId)
            if (word) __builtin_trap();
    }
    isp.Prepare(0, 29);
    isp.Erase(0, 1);
    isp.Write(NXPSerialClass::WRITE_ADDRESS, count, image);
    isp.CopyToFlash(0, NXPSerialClass::WRITE_ADDRESS, 256);
    isp.SetEcho(!isp.echo);

    char line[64];
    size_t n = size - 1 < sizeof line - 1 ? size - 1 : sizeof line - 1;
    std::memcpy(line, data + 1, n);
    line[n] = 0;
    NXPSerialClass::GetErrorText(line);
    return 0;
}
