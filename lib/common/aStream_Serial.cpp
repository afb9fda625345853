// Serial port streams over termios: a plain raw byte stream, and the same port wrapped
// in the packet framing.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "aStream.h"

namespace {
constexpr uint16_t kSerialTag = 0xBEEF;
constexpr size_t kMaxPath = 4096;
// rateIndex indexes this table in the order the header lists.
constexpr speed_t kRates[] = {B2400, B4800, B9600, B19200, B38400, B57600, B115200, B230400};

struct SerialState {
    uint32_t rateIndex;
    char path[kMaxPath + 1];
    int fd;
    // saved is read before the new settings are applied, so that sSerialDelete can restore it.
    termios saved;    // the port's settings as found, restored on delete
    termios applied;  // the settings this stream put in place
    uint16_t tag;
};
}  // namespace

static SerialState* sState(void* reference) {
    SerialState* state = static_cast<SerialState*>(reference);
    return state && state->tag == kSerialTag ? state : nullptr;
}

// poll waits up to aStreamReadWaitMS for a byte. Because VMIN and VTIME are 0, read then returns
// at once with what is there.
static aErr sSerialGet(uint8_t* byte, void* reference) {
    SerialState* state = sState(reference);
    if (!state) return aErrParam;
    // Wait a short while for a byte so that a polling reader sleeps instead of spinning.
    pollfd p{state->fd, POLLIN, 0};
    if (poll(&p, 1, aStreamReadWaitMS) == 0) return aErrNotReady;
    ssize_t n = read(state->fd, byte, 1);
    if (n == 1) return aErrNone;
    if (n == 0 || errno == EAGAIN || errno == EINTR) return aErrNotReady;
    return aErrIO;
}

// The block is sent with one write. tcdrain makes the call return only after the bytes have been
// transmitted. A short write gives aErrIO.
static aErr sSerialWrite(const uint8_t* data, size_t count, void* reference) {
    SerialState* state = sState(reference);
    if (!state || (!data && count)) return aErrParam;
    ssize_t n = write(state->fd, data, count);
    if (n < 0 || static_cast<size_t>(n) != count) return aErrIO;
    tcdrain(state->fd);
    return aErrNone;
}

static aErr sSerialPut(uint8_t byte, void* reference) { return sSerialWrite(&byte, 1, reference); }

static aErr sSerialDelete(void* reference) {
    SerialState* state = sState(reference);
    if (!state) return aErrParam;
    tcsetattr(state->fd, TCSANOW, &state->saved);
    close(state->fd);
    state->tag = 0;
    delete state;
    return aErrNone;
}

// Opens and configures the port; on failure nothing stays open.
static aErr sOpenSerial(const char* path, uint32_t rateIndex, uint32_t parity, uint32_t dataBits, uint32_t stopBits,
                        SerialState** out) {
    *out = nullptr;
    if (!path) return aErrParam;
    // The arguments are checked before anything is opened. A path longer than kMaxPath is refused,
    // so the strcpy fits path.
    if (dataBits > 1 || stopBits > 1 || rateIndex >= sizeof(kRates) / sizeof(kRates[0])) return aErrParam;
    if (strlen(path) > kMaxPath) return aErrFileNameLength;

    // The port is opened non-blocking so that open does not wait on the modem lines. Blocking mode
    // is restored once the port is open.
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return aErrNotFound;
        if (errno == EACCES) return aErrPermission;
        return aErrIO;
    }
    SerialState* state = new (std::nothrow) SerialState;
    if (!state) {
        close(fd);
        return aErrMemory;
    }
    state->rateIndex = rateIndex;
    strcpy(state->path, path);
    state->fd = fd;

    int flags = fcntl(fd, F_GETFL);
    bool ok = flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 && tcgetattr(fd, &state->saved) == 0;
    if (ok) {
        termios& t = state->applied;
        memset(&t, 0, sizeof(t));
        // The zeroed termios leaves echo, canonical input and output processing off, so the port
        // is raw. CLOCAL ignores the modem lines and CREAD enables the receiver.
        t.c_cflag = CREAD | CLOCAL | (dataBits == 0 ? CS8 : CS7) | (stopBits == 1 ? CSTOPB : 0);
        t.c_iflag = IGNBRK;
        if (parity) {
            t.c_cflag |= PARENB;
            // IGNPAR drops bytes that arrive with parity errors.
            t.c_iflag |= IGNPAR;
        }
        t.c_oflag = 0;
        t.c_lflag = 0;
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
        ok = cfsetispeed(&t, kRates[rateIndex]) == 0 && cfsetospeed(&t, kRates[rateIndex]) == 0 &&
             tcsetattr(fd, TCSANOW, &t) == 0 && tcflush(fd, TCIOFLUSH) == 0;
    }
    // The port is released by hand because the tag is not yet set, so sSerialDelete would refuse
    // the state.
    if (!ok) {
        close(fd);
        delete state;
        return aErrIO;
    }
    // The tag is set only after every step has succeeded.
    state->tag = kSerialTag;
    *out = state;
    return aErrNone;
}

aErr aStream_CreateSerial(const char* path, uint32_t rateIndex, uint32_t parity, uint32_t dataBits, uint32_t stopBits,
                          aStream** stream) {
    if (!stream) return aErrParam;
    *stream = nullptr;
    SerialState* state;
    aErr err = sOpenSerial(path, rateIndex, parity, dataBits, stopBits, &state);
    if (err != aErrNone) return err;
    aStream* created = aStream_Create(sSerialGet, sSerialPut, sSerialWrite, sSerialDelete, state);
    if (!created) {
        sSerialDelete(state);
        return aErrResource;
    }
    *stream = created;
    return aErrNone;
}

aErr aStream_CreateSerial_Packetized(const char* path, uint32_t rateIndex, uint32_t parity, uint32_t dataBits,
                                     uint32_t stopBits, aStream** stream) {
    if (!stream) return aErrParam;
    *stream = nullptr;
    SerialState* state;
    aErr err = sOpenSerial(path, rateIndex, parity, dataBits, stopBits, &state);
    if (err != aErrNone) return err;
    // The framing stream takes over the serial state and calls sSerialDelete when it is destroyed.
    // On failure it leaves the state with the caller, so the port is closed here.
    err = aStream_CreateCobsEncoding(sSerialGet, sSerialPut, sSerialWrite, sSerialDelete, state, stream);
    if (err != aErrNone) sSerialDelete(state);
    return err;
}
