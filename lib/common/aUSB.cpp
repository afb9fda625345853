// USB transport: the process-wide libusb context and calls, module identification, and the
// transport's life: created with one of the two back ends (aUSBInternal.h), which then does
// every operation.
#include "aUSB.h"

#include <cstdio>
#include <mutex>
#include <new>

#include "aFile.h"
#include "aUSBInternal.h"

namespace {

// The fields are filled by position, so this order must follow the order of the mvusbLibusb
// members.
constexpr mvusbLibusb kLibusb = {
    libusb_init,
    libusb_exit,
    libusb_get_device_list,
    libusb_free_device_list,
    libusb_get_device_descriptor,
    libusb_open,
    libusb_close,
    libusb_get_string_descriptor_ascii,
    libusb_get_config_descriptor,
    libusb_free_config_descriptor,
    libusb_get_max_packet_size,
    libusb_claim_interface,
    libusb_release_interface,
    libusb_bulk_transfer,
    libusb_clear_halt,
};

// Guards sContext, the one libusb context the process shares, made on first use.
std::mutex sContextLock;
libusb_context* sContext = nullptr;
}  // namespace

// Every libusb call in this transport goes through this pointer; it and the node prefix are plain
// globals that can be reassigned.
const mvusbLibusb* mvusbCalls = &kLibusb;
const char* mvusbNodePrefix = "/dev/moravenix.";

bool mvusb_is_module(uint16_t vendorID, uint16_t productID) {
    // The vendor must match and bit 15 of the product ID be clear: product 0x0012 passes, 0x8012
    // does not.
    return vendorID == kMoravenixVendorID && (productID & 0x8000) == 0;
}

// The model is the product ID's low byte: 0x0312 gives 0x12.
uint8_t mvusb_module_model(uint16_t productID) { return static_cast<uint8_t>(productID & 0xFF); }

libusb_context* Moravenix_libusb_context() {
    std::lock_guard<std::mutex> lock(sContextLock);
    // A failed init leaves the context null, so the next caller tries again; callers get null
    // until one succeeds.
    if (!sContext && mvusbCalls->init(&sContext) != 0) sContext = nullptr;
    return sContext;
}

aErr Moravenix_libusb_init() { return Moravenix_libusb_context() ? aErrNone : aErrInitialization; }

void Moravenix_libusb_exit() {
    std::lock_guard<std::mutex> lock(sContextLock);
    if (sContext) mvusbCalls->exit(sContext);
    // Nulling the context after exit lets a later Moravenix_libusb_context call create a fresh
    // one.
    sContext = nullptr;
}

bool mvusb_is_kernel_driver_installed(uint32_t serialNumber) {
    char path[64];
    // Prefix plus eight uppercase hex digits, e.g. serial 0x1A2B gives "/dev/moravenix.00001A2B";
    // whether that path exists alone decides the back end.
    snprintf(path, sizeof(path), "%s%08X", mvusbNodePrefix, serialNumber);
    return aFile_Exists(path);
}

mvusb* mvusb_create_usb(int userSpace) {
    mvusb* transport = new (std::nothrow) mvusb;
    if (!transport) return nullptr;
    // Any value other than 1 selects the kernel back end.
    transport->ops = userSpace == 1 ? &kMvusbUserSpaceOps : &kMvusbKernelOps;
    transport->serial[0] = '\0';
    transport->descriptor = -1;
    transport->handle = nullptr;
    transport->state = kMvusbCreated;
    transport->interface = -1;
    transport->outEndpoint = transport->inEndpoint = 0;
    transport->readPosition = transport->pending = 0;
    transport->inMaxPacket = transport->outMaxPacket = 0;
    transport->errorCount = 0;
    // The back end's init runs only after every field holds its starting value.
    transport->ops->init(transport);
    return transport;
}

uint8_t mvusb_get_state(const mvusb* transport) { return transport ? transport->state.load() : 0; }

aErr mvusb_destroy(mvusb** transport) {
    if (!transport || !*transport) return aErrParam;
    // The caller's pointer is cleared before the close, so it is never left pointing at the freed
    // transport.
    mvusb* t = *transport;
    *transport = nullptr;
    // Closes what is still open; a back end with nothing open does nothing.
    t->ops->close(t);
    delete t;
    return aErrNone;
}

// The operations, for a transport of the given back end: aErrParam for a missing argument,
// aErrMode for a transport of the other back end.
namespace {

// The back-end entry points pass their own ops table, so a transport made with the other back end
// gets aErrMode; the generic entry points pass the transport's own table, so this check always
// passes for them.
aErr sOpen(const mvusbOps& ops, mvusb* t, const char* serialText) {
    if (!t || !serialText) return aErrParam;
    return t->ops == &ops ? ops.open(t, serialText) : aErrMode;
}

aErr sWrite(const mvusbOps& ops, mvusb* t, const uint8_t* data, size_t count) {
    // Null data is accepted only together with a count of zero.
    if (!t || (!data && count)) return aErrParam;
    return t->ops == &ops ? ops.write(t, data, count) : aErrMode;
}

aErr sGet(const mvusbOps& ops, mvusb* t, uint8_t* byte) {
    if (!t || !byte) return aErrParam;
    return t->ops == &ops ? ops.get(t, byte) : aErrMode;
}

aErr sClose(const mvusbOps& ops, mvusb* t) {
    if (!t) return aErrParam;
    return t->ops == &ops ? ops.close(t) : aErrMode;
}

}  // namespace

// The generic entry points dispatch to whichever back end the transport was created with.
aErr mvusb_open_moravenix_device(mvusb* t, const char* serialText) {
    return t ? sOpen(*t->ops, t, serialText) : aErrParam;
}
aErr mvusb_open_moravenix_USBlib_device(mvusb* t, const char* serialText) {
    return sOpen(kMvusbUserSpaceOps, t, serialText);
}
aErr mvusb_open_moravenix_kernel_device(mvusb* t, const char* serialText) {
    return sOpen(kMvusbKernelOps, t, serialText);
}

aErr mvusb_write_to_device(mvusb* t, const uint8_t* data, size_t count) {
    return t ? sWrite(*t->ops, t, data, count) : aErrParam;
}
aErr mvusb_write_to_USBlib_device(mvusb* t, const uint8_t* data, size_t count) {
    return sWrite(kMvusbUserSpaceOps, t, data, count);
}
aErr mvusb_write_to_kernel_device(mvusb* t, const uint8_t* data, size_t count) {
    return sWrite(kMvusbKernelOps, t, data, count);
}

aErr mvusb_get_from_device(mvusb* t, uint8_t* byte) { return t ? sGet(*t->ops, t, byte) : aErrParam; }
aErr mvusb_get_from_USBlib_device(mvusb* t, uint8_t* byte) { return sGet(kMvusbUserSpaceOps, t, byte); }
aErr mvusb_get_from_kernel_device(mvusb* t, uint8_t* byte) { return sGet(kMvusbKernelOps, t, byte); }

aErr mvusb_close_moravenix_device(mvusb* t) { return t ? sClose(*t->ops, t) : aErrParam; }
aErr mvusb_close_moravenix_USBlib_device(mvusb* t) { return sClose(kMvusbUserSpaceOps, t); }
aErr mvusb_close_moravenix_kernel_device(mvusb* t) { return sClose(kMvusbKernelOps, t); }
