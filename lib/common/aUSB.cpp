// USB transport: opening a module by its serial number, bulk transfers with a short
// tolerance for transfer errors, and the process-wide libusb context.
#include "aUSB.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "aFile.h"
#include "aLinkDebug.h"

namespace {
constexpr size_t kSerialMax = 256;
constexpr size_t kReceiveSize = 1024;
constexpr unsigned kWriteTimeoutMS = 50;
constexpr unsigned kReadTimeoutMS = 1000;
constexpr int kWriteFailures = 10;
constexpr int kFullPacket = 512;
constexpr uint8_t kToleratedErrors = 3;
constexpr int kKernelWriteCalls = 1000;
constexpr char kDefaultNodePrefix[] = "/dev/moravenix.";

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

const mvusbLibusb* sUsb = &kLibusb;
const char* sNodePrefix = kDefaultNodePrefix;

std::mutex sContextLock;
libusb_context* sContext = nullptr;
}  // namespace

struct mvusb {
    uint8_t mode;  // 1 user-space (libusb), 0 kernel driver
    char serial[kSerialMax + 1];
    int descriptor;
    libusb_device_handle* handle;
    // Written by both the reader and the writer thread.
    std::atomic<uint8_t> state;
    int interface;
    uint8_t outEndpoint;
    uint8_t inEndpoint;
    // Receive buffer, used by the reader only.
    uint8_t receive[kReceiveSize];
    size_t readPosition;
    size_t pending;
    uint16_t inMaxPacket;
    uint16_t outMaxPacket;
    std::atomic<uint8_t> errorCount;
};

void mvusb_set_backend(const mvusbLibusb* calls, const char* nodePrefix) {
    sUsb = calls ? calls : &kLibusb;
    sNodePrefix = nodePrefix ? nodePrefix : kDefaultNodePrefix;
}

const mvusbLibusb* mvusb_backend() { return sUsb; }

bool mvusb_is_module(uint16_t vendorID, uint16_t productID) {
    return vendorID == kMoravenixVendorID && (productID & 0x8000) == 0;
}

uint8_t mvusb_module_model(uint16_t productID) { return static_cast<uint8_t>(productID & 0xFF); }

libusb_context* Moravenix_libusb_context() {
    std::lock_guard<std::mutex> lock(sContextLock);
    if (!sContext && sUsb->init(&sContext) != 0) sContext = nullptr;
    return sContext;
}

aErr Moravenix_libusb_init() { return Moravenix_libusb_context() ? aErrNone : aErrInitialization; }

void Moravenix_libusb_exit() {
    std::lock_guard<std::mutex> lock(sContextLock);
    if (sContext) sUsb->exit(sContext);
    sContext = nullptr;
}

bool mvusb_is_kernel_driver_installed(uint32_t serialNumber) {
    char path[64];
    snprintf(path, sizeof(path), "%s%08X", sNodePrefix, serialNumber);
    return aFile_Exists(path);
}

mvusb* mvusb_create_usb(int userSpace) {
    mvusb* transport = new (std::nothrow) mvusb;
    if (!transport) return nullptr;
    transport->mode = userSpace == 1 ? 1 : 0;
    transport->serial[0] = '\0';
    transport->descriptor = -1;
    transport->handle = nullptr;
    transport->state = kMvusbCreated;
    transport->interface = -1;
    transport->outEndpoint = transport->inEndpoint = 0;
    transport->readPosition = transport->pending = 0;
    transport->inMaxPacket = transport->outMaxPacket = 0;
    transport->errorCount = 0;
    // Without a libusb context a user-space transport can never open: state 0.
    if (transport->mode == 1 && Moravenix_libusb_init() != aErrNone) transport->state = 0;
    return transport;
}

uint8_t mvusb_get_state(const mvusb* transport) { return transport ? transport->state.load() : 0; }

aErr mvusb_destroy(mvusb** transport) {
    if (!transport || !*transport) return aErrParam;
    mvusb* t = *transport;
    *transport = nullptr;
    if (t->handle) mvusb_close_moravenix_USBlib_device(t);
    if (t->descriptor >= 0) mvusb_close_moravenix_kernel_device(t);
    delete t;
    return aErrNone;
}

// Finds the module interface of configuration 0 (class 0xFF, subclass 0x88, protocol
// 0x10; a later match replaces an earlier one) and its bulk endpoints.
static aErr sFindInterface(mvusb* t, libusb_device* device) {
    libusb_config_descriptor* config = nullptr;
    if (sUsb->get_config_descriptor(device, 0, &config) != 0 || !config)
        return aErrConfiguration;
    bool haveIn = false;
    bool haveOut = false;
    for (int i = 0; i < config->bNumInterfaces; i++) {
        const libusb_interface& interface = config->interface[i];
        for (int a = 0; a < interface.num_altsetting; a++) {
            const libusb_interface_descriptor& setting = interface.altsetting[a];
            if (setting.bInterfaceClass != 0xFF || setting.bInterfaceSubClass != 0x88 ||
                setting.bInterfaceProtocol != 0x10)
                continue;
            t->interface = setting.bInterfaceNumber;
            haveIn = haveOut = false;
            for (int e = 0; e < setting.bNumEndpoints; e++) {
                const libusb_endpoint_descriptor& endpoint = setting.endpoint[e];
                if (!(endpoint.bmAttributes & 0x02)) continue;
                if (endpoint.bEndpointAddress & 0x80) {
                    t->inEndpoint = endpoint.bEndpointAddress;
                    haveIn = true;
                } else {
                    t->outEndpoint = endpoint.bEndpointAddress;
                    haveOut = true;
                }
            }
        }
    }
    sUsb->free_config_descriptor(config);
    if (!haveIn || !haveOut) return aErrConfiguration;
    int inMax = sUsb->get_max_packet_size(device, t->inEndpoint);
    int outMax = sUsb->get_max_packet_size(device, t->outEndpoint);
    if (inMax <= 0 || outMax <= 0) return aErrConfiguration;
    t->inMaxPacket = static_cast<uint16_t>(inMax);
    t->outMaxPacket = static_cast<uint16_t>(outMax);
    aDEBUG_PRINT(aDEBUG_USB, "In Endpoint Max packet: %d\n", inMax);
    aDEBUG_PRINT(aDEBUG_USB, "Out Endpoint Max packet: %d\n", outMax);
    return aErrNone;
}

static aErr sClaim(mvusb* t, libusb_device* device) {
    aErr err = sFindInterface(t, device);
    if (err != aErrNone) return err;
    int rc = sUsb->claim_interface(t->handle, t->interface);
    if (rc == 0) {
        t->readPosition = t->pending = 0;
        t->errorCount = 0;
        t->state = kMvusbOpen;
        return aErrNone;
    }
    if (rc == LIBUSB_ERROR_BUSY || rc == LIBUSB_ERROR_NO_DEVICE) return aErrBusy;
    if (rc == LIBUSB_ERROR_ACCESS) return aErrPermission;
    return aErrUnknown;
}

aErr mvusb_open_moravenix_USBlib_device(mvusb* t, const char* serialText) {
    if (!t || !serialText) return aErrParam;
    if (t->mode != 1) return aErrMode;
    if (t->state == 0) return aErrResource;
    libusb_context* context = Moravenix_libusb_context();
    if (!context) return aErrResource;
    if (t->handle) mvusb_close_moravenix_USBlib_device(t);

    libusb_device** list = nullptr;
    ssize_t count = sUsb->get_device_list(context, &list);
    if (count < 0) return aErrIO;
    aErr result = aErrNotFound;
    for (ssize_t i = 0; i < count; i++) {
        libusb_device* device = list[i];
        libusb_device_descriptor descriptor;
        if (sUsb->get_device_descriptor(device, &descriptor) != 0) continue;
        if (!mvusb_is_module(descriptor.idVendor, descriptor.idProduct)) continue;
        libusb_device_handle* handle = nullptr;
        if (sUsb->open(device, &handle) != 0 || !handle) continue;
        unsigned char serial[kSerialMax + 1];
        int length = sUsb->get_string_descriptor_ascii(handle, descriptor.iSerialNumber, serial,
                                                       kSerialMax);
        if (length < 0 || static_cast<size_t>(length) > kSerialMax) length = -1;
        else serial[length] = '\0';
        if (length < 0 || strcmp(reinterpret_cast<char*>(serial), serialText) != 0) {
            sUsb->close(handle);
            continue;
        }
        snprintf(t->serial, sizeof(t->serial), "%s", serialText);
        t->handle = handle;
        t->state = kMvusbOpening;
        result = sClaim(t, device);
        if (result != aErrNone) {
            t->state = kMvusbClosed;
            sUsb->close(handle);
            t->handle = nullptr;
        }
        break;
    }
    sUsb->free_device_list(list, 1);
    return result;
}

aErr mvusb_open_moravenix_kernel_device(mvusb* t, const char* serialText) {
    if (!t || !serialText) return aErrParam;
    if (t->mode != 0) return aErrMode;
    if (t->descriptor >= 0) mvusb_close_moravenix_kernel_device(t);
    snprintf(t->serial, sizeof(t->serial), "%s", serialText);
    char path[kSerialMax + 64];
    snprintf(path, sizeof(path), "%s%s", sNodePrefix, serialText);
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return errno == EBUSY ? aErrBusy : aErrIO;
    t->descriptor = fd;
    t->state = kMvusbOpen;
    return aErrNone;
}

aErr mvusb_open_moravenix_device(mvusb* t, const char* serialText) {
    if (!t) return aErrParam;
    return t->mode == 1 ? mvusb_open_moravenix_USBlib_device(t, serialText)
                        : mvusb_open_moravenix_kernel_device(t, serialText);
}

// Whether a transfer may be attempted in the transport's state.
static aErr sCheckState(const mvusb* t) {
    switch (t->state) {
        case kMvusbOpen: return aErrNone;
        case kMvusbClosed: return aErrConnection;
        case kMvusbCreated:
        case kMvusbOpening: return aErrNotReady;
        default: return aErrIO;
    }
}

// Tolerates short bursts of I/O failures: up to four in a row pass as success (aErrNone
// for a write, aErrNotReady for a read); the fifth puts the transport into the failed
// state. Any other result ends the burst.
static aErr sHandleErrorTolerance(mvusb* t, aErr result, aErr tolerated) {
    if (result != aErrIO) {
        t->errorCount = 0;
        return result;
    }
    uint8_t before = t->errorCount.load();
    if (before < 0xFF) t->errorCount = static_cast<uint8_t>(before + 1);
    if (before <= kToleratedErrors) return tolerated;
    t->state = kMvusbFailed;
    return aErrIO;
}

aErr mvusb_write_to_USBlib_device(mvusb* t, const uint8_t* data, size_t count) {
    if (!t || (!data && count)) return aErrParam;
    if (t->mode != 1) return aErrMode;
    aErr result = sCheckState(t);
    if (result != aErrNone) {
        if (result != aErrNotReady) aDEBUG_PRINT(aDEBUG_USB, "libusb WRITE error dev state: %d\n", t->state.load());
        return result;
    }
    size_t sent = 0;
    int failures = 0;
    while (sent < count && failures < kWriteFailures) {
        size_t chunk = count - sent;
        if (chunk > t->outMaxPacket) chunk = t->outMaxPacket;
        // Never a full 512-byte packet: the last byte goes with the next transfer.
        if (chunk == kFullPacket) chunk--;
        int transferred = 0;
        int rc = sUsb->bulk_transfer(t->handle, t->outEndpoint, const_cast<uint8_t*>(data + sent),
                                     static_cast<int>(chunk), &transferred, kWriteTimeoutMS);
        // Bytes the device accepted count even when the transfer then timed out;
        // sending them again would duplicate them.
        if (transferred > 0) sent += static_cast<size_t>(transferred);
        if (rc == 0 && transferred > 0) {
            aDEBUG_PRINT(aDEBUG_USB, "libusb lenSent: %d - nSize: %d\n", transferred, static_cast<int>(chunk));
            continue;
        }
        failures++;
        aDEBUG_PRINT(aDEBUG_USB, "libusb error: %d\n", rc);
        if (rc == LIBUSB_ERROR_PIPE) {
            int halt = sUsb->clear_halt(t->handle, t->outEndpoint);
            if (halt != 0) {
                aDEBUG_PRINT(aDEBUG_USB, "libusb WRITE error clearing halt: %d\n", halt);
                result = aErrIO;
            }
        }
    }
    if (sent < count) result = aErrWrite;
    return sHandleErrorTolerance(t, result, aErrNone);
}

aErr mvusb_get_from_USBlib_device(mvusb* t, uint8_t* byte) {
    if (!t || !byte) return aErrParam;
    if (t->mode != 1) return aErrMode;
    if (t->readPosition < t->pending) {
        *byte = t->receive[t->readPosition++];
        return aErrNone;
    }
    aErr result = sCheckState(t);
    if (result != aErrNone) {
        if (result != aErrNotReady) aDEBUG_PRINT(aDEBUG_USB, "libusb READ error dev state: %d\n", t->state.load());
        return result;
    }
    int transferred = 0;
    int rc = sUsb->bulk_transfer(t->handle, t->inEndpoint, t->receive, kReceiveSize, &transferred,
                                 kReadTimeoutMS);
    if (rc == LIBUSB_ERROR_PIPE) {
        sUsb->clear_halt(t->handle, t->inEndpoint);
        result = aErrNotReady;
    } else if (rc == 0 || rc == LIBUSB_ERROR_TIMEOUT) {
        result = transferred > 0 ? aErrNone : aErrNotReady;
    } else {
        aDEBUG_PRINT(aDEBUG_USB, "libusb READ error bulk transfer: %d\n", rc);
        result = aErrIO;
    }
    if (result == aErrNone) {
        t->pending = static_cast<size_t>(transferred);
        t->readPosition = 0;
        *byte = t->receive[t->readPosition++];
    }
    return sHandleErrorTolerance(t, result, aErrNotReady);
}

aErr mvusb_close_moravenix_USBlib_device(mvusb* t) {
    if (!t) return aErrParam;
    if (t->mode != 1 || !t->handle) return aErrMode;
    sUsb->release_interface(t->handle, t->interface);
    sUsb->close(t->handle);
    t->handle = nullptr;
    t->state = kMvusbClosed;
    t->interface = -1;
    t->inEndpoint = t->outEndpoint = 0;
    return aErrNone;
}

aErr mvusb_write_to_kernel_device(mvusb* t, const uint8_t* data, size_t count) {
    if (!t || (!data && count)) return aErrParam;
    if (t->mode != 0 || t->descriptor < 0) return aErrMode;
    size_t written = 0;
    for (int call = 0; call < kKernelWriteCalls && written < count; call++) {
        ssize_t n = write(t->descriptor, data + written, count - written);
        if (n < 0) return aErrIO;
        written += static_cast<size_t>(n);
    }
    return written < count ? aErrIO : aErrNone;
}

aErr mvusb_get_from_kernel_device(mvusb* t, uint8_t* byte) {
    if (!t || !byte) return aErrParam;
    if (t->mode != 0 || t->descriptor < 0) return aErrMode;
    ssize_t n = read(t->descriptor, byte, 1);
    if (n == 1) return aErrNone;
    if (n == 0 || errno == EFAULT || errno == EINTR) return aErrNotReady;
    return aErrIO;
}

aErr mvusb_close_moravenix_kernel_device(mvusb* t) {
    if (!t) return aErrParam;
    if (t->mode != 0) return aErrMode;
    if (t->descriptor < 0) return aErrNone;
    int rc = close(t->descriptor);
    t->descriptor = -1;
    t->state = kMvusbClosed;
    return rc == 0 ? aErrNone : aErrCancel;
}

aErr mvusb_write_to_device(mvusb* t, const uint8_t* data, size_t count) {
    if (!t) return aErrParam;
    return t->mode == 1 ? mvusb_write_to_USBlib_device(t, data, count)
                        : mvusb_write_to_kernel_device(t, data, count);
}

aErr mvusb_get_from_device(mvusb* t, uint8_t* byte) {
    if (!t) return aErrParam;
    return t->mode == 1 ? mvusb_get_from_USBlib_device(t, byte)
                        : mvusb_get_from_kernel_device(t, byte);
}

aErr mvusb_close_moravenix_device(mvusb* t) {
    if (!t) return aErrParam;
    return t->mode == 1 ? mvusb_close_moravenix_USBlib_device(t)
                        : mvusb_close_moravenix_kernel_device(t);
}
