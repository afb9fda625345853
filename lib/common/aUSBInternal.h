// The USB transport's record and its back ends, one source each: user-space over libusb
// (aUSB_Libusb.cpp) and the kernel driver's device node (aUSB_Kernel.cpp). A transport takes
// its back end when it is created and keeps it; aUSB.cpp hands every operation to it.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "aUSB.h"

inline constexpr size_t kMvusbSerialMax = 256;
inline constexpr size_t kMvusbReceiveSize = 1024;

// What a back end does for a transport. The public entry points (aUSB.cpp) have checked
// their arguments and that the transport is one of this back end.
struct mvusbOps {
    void (*init)(mvusb* transport);  // on creation
    aErr (*open)(mvusb* transport, const char* serialText);
    aErr (*write)(mvusb* transport, const uint8_t* data, size_t count);
    aErr (*get)(mvusb* transport, uint8_t* byte);
    aErr (*close)(mvusb* transport);
};

extern const mvusbOps kMvusbUserSpaceOps;
extern const mvusbOps kMvusbKernelOps;

struct mvusb {
    const mvusbOps* ops;  // its back end
    char serial[kMvusbSerialMax + 1];
    int descriptor;                // kernel driver: the open device node
    libusb_device_handle* handle;  // user-space: the open device
    // Written by both the reader and the writer thread.
    std::atomic<uint8_t> state;
    int interface;
    uint8_t outEndpoint;
    uint8_t inEndpoint;
    // Receive buffer, used by the reader only.
    uint8_t receive[kMvusbReceiveSize];
    size_t readPosition;
    size_t pending;
    uint16_t inMaxPacket;
    uint16_t outMaxPacket;
    std::atomic<uint8_t> errorCount;
};
