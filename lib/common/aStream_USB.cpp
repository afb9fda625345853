// Byte stream over the USB transport: kernel-driver node when one exists for the module,
// libusb otherwise.
#include <cstdio>
#include <new>

#include "aStream.h"
#include "aUSB.h"

namespace {
// Written into each state when it is made and zeroed just before it is freed; sState accepts a
// reference only while it holds this value.
constexpr uint16_t kUSBStreamTag = 0xDEAD;

struct USBStreamState {
    uint32_t serialNumber;
    mvusb* transport;
    uint16_t tag;
};
}  // namespace

// Gives back the state only when the reference is non-null and tagged; the callbacks then answer
// aErrParam without touching the transport.
static USBStreamState* sState(void* reference) {
    USBStreamState* state = static_cast<USBStreamState*>(reference);
    return state && state->tag == kUSBStreamTag ? state : nullptr;
}

static aErr sUSBGet(uint8_t* byte, void* reference) {
    USBStreamState* state = sState(reference);
    return state ? mvusb_get_from_device(state->transport, byte) : aErrParam;
}

static aErr sUSBWrite(const uint8_t* data, size_t count, void* reference) {
    USBStreamState* state = sState(reference);
    return state ? mvusb_write_to_device(state->transport, data, count) : aErrParam;
}

// A single byte takes the same path as a write of length one.
static aErr sUSBPut(uint8_t byte, void* reference) { return sUSBWrite(&byte, 1, reference); }

static aErr sUSBDelete(void* reference) {
    USBStreamState* state = sState(reference);
    if (!state) return aErrParam;
    // The device is closed before its transport is destroyed, and the destroy result is what the
    // caller gets.
    mvusb_close_moravenix_device(state->transport);
    aErr err = mvusb_destroy(&state->transport);
    state->tag = 0;
    delete state;
    return err;
}

aErr aStream_CreateUSB(uint32_t serialNumber, aStream** stream) {
    if (!stream) return aErrParam;
    *stream = nullptr;
    if (serialNumber == 0) return aErrParam;
    bool kernel = mvusb_is_kernel_driver_installed(serialNumber);
    // A node for this serial picks the kernel back end (0); without one the libusb back end (1) is
    // used.
    mvusb* transport = mvusb_create_usb(kernel ? 0 : 1);
    if (!transport) return aErrMemory;
    char serialText[16];
    // Eight uppercase hex digits, e.g. serial 0x1A2B gives "00001A2B".
    snprintf(serialText, sizeof(serialText), "%08X", serialNumber);
    aErr err = mvusb_open_moravenix_device(transport, serialText);
    if (err != aErrNone) {
        mvusb_destroy(&transport);
        return err;
    }
    USBStreamState* state = new (std::nothrow) USBStreamState{serialNumber, transport, kUSBStreamTag};
    aStream* created = state ? aStream_Create(sUSBGet, sUSBPut, sUSBWrite, sUSBDelete, state) : nullptr;
    // Without a state only the transport is destroyed; with one, sUSBDelete closes the device and
    // frees both.
    if (!created) {
        if (state)
            sUSBDelete(state);
        else
            mvusb_destroy(&transport);
        return aErrResource;
    }
    *stream = created;
    return aErrNone;
}
