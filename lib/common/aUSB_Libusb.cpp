// USB transport, user-space back end: opens a module through libusb by its serial number,
// moves bytes over its bulk endpoints and tolerates short bursts of transfer errors.
#include <cstdio>
#include <cstring>

#include "aLinkDebug.h"
#include "aUSBInternal.h"

namespace {
constexpr unsigned kWriteTimeoutMS = 50;
constexpr unsigned kReadTimeoutMS = 1000;
constexpr int kWriteFailures = 10;
constexpr int kFullPacket = 512;
constexpr uint8_t kToleratedErrors = 3;

// Without a libusb context the transport can never open: state 0.
void sInit(mvusb* t) {
    // State 0 matches no case in sCheckState, so transfers report aErrIO, and sOpen refuses the
    // transport with aErrResource.
    if (Moravenix_libusb_init() != aErrNone) t->state = 0;
}

// Finds the module interface of configuration 0 (class 0xFF, subclass 0x88, protocol
// 0x10; a later match replaces an earlier one) and its bulk endpoints.
aErr sFindInterface(mvusb* t, libusb_device* device) {
    const mvusbLibusb& usb = *mvusbCalls;
    libusb_config_descriptor* config = nullptr;
    // Only configuration 0 is searched.
    if (usb.get_config_descriptor(device, 0, &config) != 0 || !config) return aErrConfiguration;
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
            // The flags restart for each matching setting, so both endpoints must come from the
            // last matching setting.
            haveIn = haveOut = false;
            for (int e = 0; e < setting.bNumEndpoints; e++) {
                const libusb_endpoint_descriptor& endpoint = setting.endpoint[e];
                // Endpoints without attribute bit 0x02 are skipped. Address bit 0x80 marks an IN
                // endpoint, so the setting's last IN and last OUT endpoints win.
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
    usb.free_config_descriptor(config);
    if (!haveIn || !haveOut) return aErrConfiguration;
    int inMax = usb.get_max_packet_size(device, t->inEndpoint);
    int outMax = usb.get_max_packet_size(device, t->outEndpoint);
    // A zero or negative size, which is a libusb error, fails the open, so a stored size is at
    // least 1.
    if (inMax <= 0 || outMax <= 0) return aErrConfiguration;
    t->inMaxPacket = static_cast<uint16_t>(inMax);
    t->outMaxPacket = static_cast<uint16_t>(outMax);
    aDEBUG_PRINT(aDEBUG_USB, "In Endpoint Max packet: %d\n", inMax);
    aDEBUG_PRINT(aDEBUG_USB, "Out Endpoint Max packet: %d\n", outMax);
    return aErrNone;
}

// Runs with t->handle already set by sOpen. On success it clears the receive buffer and the error
// count, so nothing from an earlier session carries over.
aErr sClaim(mvusb* t, libusb_device* device) {
    aErr err = sFindInterface(t, device);
    if (err != aErrNone) return err;
    int rc = mvusbCalls->claim_interface(t->handle, t->interface);
    if (rc == 0) {
        t->readPosition = t->pending = 0;
        t->errorCount = 0;
        t->state = kMvusbOpen;
        return aErrNone;
    }
    // A device held by another claimer or gone meanwhile reports busy, and a refused claim reports
    // aErrPermission.
    if (rc == LIBUSB_ERROR_BUSY || rc == LIBUSB_ERROR_NO_DEVICE) return aErrBusy;
    if (rc == LIBUSB_ERROR_ACCESS) return aErrPermission;
    return aErrUnknown;
}

aErr sClose(mvusb* t) {
    if (!t->handle) return aErrMode;
    const mvusbLibusb& usb = *mvusbCalls;
    // The release result is ignored, so the handle is closed in every case.
    usb.release_interface(t->handle, t->interface);
    usb.close(t->handle);
    t->handle = nullptr;
    t->state = kMvusbClosed;
    t->interface = -1;
    t->inEndpoint = t->outEndpoint = 0;
    return aErrNone;
}

aErr sOpen(mvusb* t, const char* serialText) {
    if (t->state == 0) return aErrResource;
    libusb_context* context = Moravenix_libusb_context();
    if (!context) return aErrResource;
    // Reopening closes the current handle first, so a failed reopen leaves the transport closed.
    if (t->handle) sClose(t);

    const mvusbLibusb& usb = *mvusbCalls;
    libusb_device** list = nullptr;
    ssize_t count = usb.get_device_list(context, &list);
    if (count < 0) return aErrIO;
    aErr result = aErrNotFound;
    for (ssize_t i = 0; i < count; i++) {
        libusb_device* device = list[i];
        libusb_device_descriptor descriptor;
        if (usb.get_device_descriptor(device, &descriptor) != 0) continue;
        if (!mvusb_is_module(descriptor.idVendor, descriptor.idProduct)) continue;
        libusb_device_handle* handle = nullptr;
        // Each module is opened only to read its serial descriptor, and a non-matching handle is
        // closed again at once.
        if (usb.open(device, &handle) != 0 || !handle) continue;
        unsigned char serial[kMvusbSerialMax + 1];
        int length = usb.get_string_descriptor_ascii(handle, descriptor.iSerialNumber, serial, kMvusbSerialMax);
        // A negative length is a libusb error. The buffer has one byte more than the length
        // requested, so a valid string can be terminated in place.
        if (length < 0 || static_cast<size_t>(length) > kMvusbSerialMax)
            length = -1;
        else
            serial[length] = '\0';
        if (length < 0 || strcmp(reinterpret_cast<char*>(serial), serialText) != 0) {
            usb.close(handle);
            continue;
        }
        // The first module whose serial matches ends the search, whether or not it can be claimed.
        // If none matches, the result stays aErrNotFound.
        snprintf(t->serial, sizeof(t->serial), "%s", serialText);
        t->handle = handle;
        // While claiming, concurrent transfers see this state and report aErrNotReady.
        t->state = kMvusbOpening;
        result = sClaim(t, device);
        if (result != aErrNone) {
            t->state = kMvusbClosed;
            usb.close(handle);
            t->handle = nullptr;
        }
        break;
    }
    // Unreferencing the listed devices leaves the kept handle usable, since an open libusb handle
    // holds its own device reference.
    usb.free_device_list(list, 1);
    return result;
}

// Whether a transfer may be attempted in the transport's state.
aErr sCheckState(const mvusb* t) {
    switch (t->state) {
        case kMvusbOpen:
            return aErrNone;
        case kMvusbClosed:
            return aErrConnection;
        case kMvusbCreated:
        case kMvusbOpening:
            return aErrNotReady;
        default:
            return aErrIO;
    }
}

// Tolerates short bursts of I/O failures: up to four in a row pass as success (aErrNone
// for a write, aErrNotReady for a read); the fifth puts the transport into the failed
// state. Any other result ends the burst.
aErr sHandleErrorTolerance(mvusb* t, aErr result, aErr tolerated) {
    if (result != aErrIO) {
        t->errorCount = 0;
        return result;
    }
    uint8_t before = t->errorCount.load();
    // The count stops at 0xFF instead of wrapping to 0, which would start a fresh run of tolerated
    // failures.
    if (before < 0xFF) t->errorCount = static_cast<uint8_t>(before + 1);
    // After the fifth failure, every further aErrIO fails the transport again until some other
    // result resets the count.
    if (before <= kToleratedErrors) return tolerated;
    t->state = kMvusbFailed;
    return aErrIO;
}

aErr sWrite(mvusb* t, const uint8_t* data, size_t count) {
    aErr result = sCheckState(t);
    if (result != aErrNone) {
        if (result != aErrNotReady) aDEBUG_PRINT(aDEBUG_USB, "libusb WRITE error dev state: %d\n", t->state.load());
        return result;
    }
    const mvusbLibusb& usb = *mvusbCalls;
    size_t sent = 0;
    int failures = 0;
    // A successful transfer does not reset the failure count, so up to ten failures add up over
    // the whole call.
    while (sent < count && failures < kWriteFailures) {
        size_t chunk = count - sent;
        // Example: 1000 bytes on a 512-byte endpoint go out as 511 and then 489 bytes, while a
        // 64-byte endpoint sends 64-byte chunks.
        if (chunk > t->outMaxPacket) chunk = t->outMaxPacket;
        // Never a full 512-byte packet: the last byte goes with the next transfer.
        if (chunk == kFullPacket) chunk--;
        int transferred = 0;
        int rc = usb.bulk_transfer(t->handle, t->outEndpoint, const_cast<uint8_t*>(data + sent),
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
        // A stalled endpoint is cleared before the retry. Only a failed clear marks the write as
        // an I/O error.
        if (rc == LIBUSB_ERROR_PIPE) {
            int halt = usb.clear_halt(t->handle, t->outEndpoint);
            if (halt != 0) {
                aDEBUG_PRINT(aDEBUG_USB, "libusb WRITE error clearing halt: %d\n", halt);
                result = aErrIO;
            }
        }
    }
    // A short write becomes aErrWrite, which is not aErrIO, so it resets the error count. An
    // aErrIO from a failed clear survives only when every byte was still sent, and it then counts
    // toward the tolerance.
    if (sent < count) result = aErrWrite;
    return sHandleErrorTolerance(t, result, aErrNone);
}

aErr sGet(mvusb* t, uint8_t* byte) {
    // Buffered bytes are served before the state is checked, so bytes already received stay
    // readable after the transport closes or fails.
    if (t->readPosition < t->pending) {
        *byte = t->receive[t->readPosition++];
        return aErrNone;
    }
    aErr result = sCheckState(t);
    if (result != aErrNone) {
        if (result != aErrNotReady) aDEBUG_PRINT(aDEBUG_USB, "libusb READ error dev state: %d\n", t->state.load());
        return result;
    }
    const mvusbLibusb& usb = *mvusbCalls;
    int transferred = 0;
    // Each refill asks for the whole receive buffer and waits up to one second.
    int rc = usb.bulk_transfer(t->handle, t->inEndpoint, t->receive, kMvusbReceiveSize, &transferred, kReadTimeoutMS);
    if (rc == LIBUSB_ERROR_PIPE) {
        usb.clear_halt(t->handle, t->inEndpoint);
        // A stall is cleared and reported as not ready. Since that is not aErrIO, it also resets
        // the error count.
        result = aErrNotReady;
    } else if (rc == 0 || rc == LIBUSB_ERROR_TIMEOUT) {
        // A timeout that still delivered bytes counts as success.
        result = transferred > 0 ? aErrNone : aErrNotReady;
    } else {
        aDEBUG_PRINT(aDEBUG_USB, "libusb READ error bulk transfer: %d\n", rc);
        result = aErrIO;
    }
    if (result == aErrNone) {
        // Example: a 64-byte transfer sets pending to 64 and returns the first byte. The next 63
        // calls are served from the buffer without any USB traffic.
        t->pending = static_cast<size_t>(transferred);
        t->readPosition = 0;
        *byte = t->receive[t->readPosition++];
    }
    return sHandleErrorTolerance(t, result, aErrNotReady);
}

}  // namespace

// The field order follows mvusbOps: init, open, write, get, close.
const mvusbOps kMvusbUserSpaceOps = {sInit, sOpen, sWrite, sGet, sClose};
