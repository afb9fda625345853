// USB transport, kernel-driver back end: the driver's device node "/dev/moravenix.%08X" of
// the module, read and written as a file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "aUSBInternal.h"

namespace {
// Bounds the write loop, so a node that keeps accepting zero bytes ends the write with aErrIO
// after 1000 calls.
constexpr int kKernelWriteCalls = 1000;

void sInit(mvusb*) {}

aErr sClose(mvusb* t) {
    // Closing an unopened transport succeeds and leaves its state alone. A failing close still
    // marks the transport closed but reports aErrCancel.
    if (t->descriptor < 0) return aErrNone;
    int rc = close(t->descriptor);
    t->descriptor = -1;
    t->state = kMvusbClosed;
    return rc == 0 ? aErrNone : aErrCancel;
}

aErr sOpen(mvusb* t, const char* serialText) {
    // Reopening closes the previous node first. The path is mvusbNodePrefix followed by serialText
    // as given.
    if (t->descriptor >= 0) sClose(t);
    snprintf(t->serial, sizeof(t->serial), "%s", serialText);
    char path[kMvusbSerialMax + 64];
    snprintf(path, sizeof(path), "%s%s", mvusbNodePrefix, serialText);
    int fd = open(path, O_RDWR | O_CLOEXEC);
    // A node already held elsewhere reports aErrBusy, and any other failure to open reports
    // aErrIO.
    if (fd < 0) return errno == EBUSY ? aErrBusy : aErrIO;
    t->descriptor = fd;
    t->state = kMvusbOpen;
    return aErrNone;
}

aErr sWrite(mvusb* t, const uint8_t* data, size_t count) {
    if (t->descriptor < 0) return aErrMode;
    size_t written = 0;
    for (int call = 0; call < kKernelWriteCalls && written < count; call++) {
        ssize_t n = write(t->descriptor, data + written, count - written);
        if (n < 0) return aErrIO;
        written += static_cast<size_t>(n);
    }
    return written < count ? aErrIO : aErrNone;
}

aErr sGet(mvusb* t, uint8_t* byte) {
    if (t->descriptor < 0) return aErrMode;
    ssize_t n = read(t->descriptor, byte, 1);
    if (n == 1) return aErrNone;
    // End of file, an interrupted read or EFAULT is reported as not ready, so the caller polls
    // again.
    if (n == 0 || errno == EFAULT || errno == EINTR) return aErrNotReady;
    return aErrIO;
}

}  // namespace

const mvusbOps kMvusbKernelOps = {sInit, sOpen, sWrite, sGet, sClose};
