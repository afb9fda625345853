// TCP socket stream: a non-blocking connection that reconnects by itself when a read or
// a write finds it lost.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "aStream.h"
#include "aTime.h"

namespace {
constexpr uint16_t kSocketTag = 0xDEAD;
constexpr int kCloseWaitMS = 10;
constexpr int kWriteRetryWaitMS = 60;
constexpr int kWriteRetries = 10;
// Reconnects after a lost connection are spaced out: the first comes at once, each further
// one within kSettledMS of the previous waits twice as long as the one before.
constexpr int kBackoffFirstMS = 50;
constexpr int kBackoffMaxMS = 1000;
constexpr int kSettledMS = 2000;

struct SocketState {
    uint32_t address;  // network byte order, as the caller gave it
    uint16_t port;
    // The reader and writer threads both use the socket and either may reconnect it.
    std::atomic<int> fd{-1};
    std::atomic<bool> connected{false};
    std::mutex reconnectLock;
    // Under reconnectLock: when the last connection was opened, and the wait before the
    // next reconnect may be tried.
    std::chrono::steady_clock::time_point lastConnect;
    std::chrono::milliseconds backoff{0};
    // Held shared around every call on the socket and exclusively to close it, so that
    // one thread never closes the descriptor another is reading or writing.
    std::shared_mutex fdLock;
    // Bytes received but not yet delivered; used by the reading thread only. One receive
    // call takes what has arrived, so a reader taking a byte at a time costs one system
    // call per burst rather than two per byte.
    uint8_t received[512];
    size_t receivedCount = 0;
    size_t receivedNext = 0;
    uint16_t tag = kSocketTag;
};
}  // namespace

// errno value that stands for the peer's orderly shutdown: a receive of zero bytes.
constexpr int kPeerClosed = -1;

// A connection reset, closed in order by the peer, or not (or no longer) connected.
static bool sIsLostConnection(int error) {
    return error == ECONNRESET || error == ENOTCONN || error == ETIMEDOUT || error == kPeerClosed;
}

static void sClose(SocketState* state) {
    int fd;
    {
        std::unique_lock<std::shared_mutex> lock(state->fdLock);
        fd = state->fd.exchange(-1);
        if (fd >= 0) close(fd);
    }
    if (fd >= 0) aTime_MSSleep(kCloseWaitMS);
}

// Completes a non-blocking connect within the bound; the socket's pending error, or
// ETIMEDOUT when the handshake did not finish in time.
static int sAwaitConnect(int fd) {
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do {
        ready = poll(&p, 1, int(aStreamSocketConnectTimeoutMS.load()));
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return errno;
    if (ready == 0) return ETIMEDOUT;
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
    return error;
}

// Closes any open socket and connects a new one within the connect bound: no-delay, no
// receive timeout, abortive close (linger 0) and non-blocking.
static aErr sConnect(SocketState* state) {
    state->connected = false;
    sClose(state);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return aErrIO;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = state->address;
    peer.sin_port = htons(state->port);
    int error = 0;
    if (connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) != 0) {
        error = errno;
        if (error == EINPROGRESS || error == EINTR) error = sAwaitConnect(fd);
    }
    if (error != 0) {
        close(fd);
        if (error == ECONNREFUSED || error == ECONNRESET || error == ETIMEDOUT || error == EWOULDBLOCK ||
            error == EAGAIN || error == EINPROGRESS)
            return aErrConnection;
        return aErrIO;
    }
    int on = 1;
    timeval noTimeout{};
    linger abortive{1, 0};
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &noTimeout, sizeof(noTimeout)) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof(abortive)) != 0) {
        close(fd);
        return aErrIO;
    }
    state->fd = fd;
    state->connected = true;
    return aErrNone;
}

// Reconnects after the socket `failed` was found lost, unless the other thread has
// already replaced it. A module that takes connections and drops them at once would
// otherwise be reconnected as fast as the reader polls; until the back-off has passed
// the connection stays lost (aErrConnection) without a new attempt.
static aErr sReconnect(SocketState* state, int failed) {
    std::lock_guard<std::mutex> lock(state->reconnectLock);
    if (state->fd != failed && state->connected) return aErrNone;
    auto now = std::chrono::steady_clock::now();
    auto since = now - state->lastConnect;
    if (since < state->backoff) return aErrConnection;
    if (since >= std::chrono::milliseconds(kSettledMS))
        state->backoff = std::chrono::milliseconds(kBackoffFirstMS);
    else
        state->backoff = std::min(std::max(state->backoff * 2, std::chrono::milliseconds(kBackoffFirstMS)),
                                  std::chrono::milliseconds(kBackoffMaxMS));
    state->lastConnect = now;
    return sConnect(state);
}

// Waits up to the read bound for bytes and takes what has arrived into the buffer: one poll
// and one receive per burst. Returns the number of bytes, or -1 with the error in `error`: a
// wait that ends without bytes is EAGAIN, the peer's orderly shutdown kPeerClosed.
static ssize_t sReceive(int fd, uint8_t* buffer, size_t size, int& error) {
    error = 0;
    if (fd < 0) {
        error = EBADF;
        return -1;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, aStreamReadWaitMS) <= 0) {
        error = EAGAIN;
        return -1;
    }
    ssize_t n = recv(fd, buffer, size, MSG_DONTWAIT);
    if (n < 0) error = errno;
    if (n == 0) {
        error = kPeerClosed;
        return -1;
    }
    return n;
}

// A stream whose last reconnect failed tries again, so that a link over it recovers by
// itself once the module accepts connections again.
static aErr sEnsureConnected(SocketState* state) {
    if (state->connected) return aErrNone;
    aErr err = sReconnect(state, state->fd);
    return err == aErrNone ? aErrNone : aErrConnection;
}

static aErr sSocketGet(uint8_t* byte, void* reference) {
    SocketState* state = static_cast<SocketState*>(reference);
    if (!state || state->tag != kSocketTag) return aErrParam;
    if (state->receivedNext < state->receivedCount) {
        *byte = state->received[state->receivedNext++];
        return aErrNone;
    }
    if (sEnsureConnected(state) != aErrNone) return aErrConnection;

    int fd;
    int error;
    ssize_t n;
    {
        std::shared_lock<std::shared_mutex> lock(state->fdLock);
        fd = state->fd;
        n = sReceive(fd, state->received, sizeof state->received, error);
    }
    // A module that closes its side in order has gone as surely as one that resets: a module
    // that reboots may do either.
    if (n < 0 && sIsLostConnection(error)) {
        state->connected = false;
        aErr err = sReconnect(state, fd);
        if (err != aErrNone) return err;
        std::shared_lock<std::shared_mutex> lock(state->fdLock);
        fd = state->fd;
        n = sReceive(fd, state->received, sizeof state->received, error);
    }
    if (n < 0) {
        if (error == EAGAIN || error == EWOULDBLOCK) return aErrNotReady;
        // The new connection was lost as well: the next call reconnects.
        if (sIsLostConnection(error)) state->connected = false;
        return aErrConnection;
    }
    state->receivedCount = static_cast<size_t>(n);
    state->receivedNext = 1;
    *byte = state->received[0];
    return aErrNone;
}

static aErr sSocketWrite(const uint8_t* data, size_t count, void* reference) {
    SocketState* state = static_cast<SocketState*>(reference);
    if (!state || state->tag != kSocketTag || (!data && count)) return aErrParam;
    if (sEnsureConnected(state) != aErrNone) return aErrConnection;

    size_t sent = 0;
    int retries = 0;
    while (sent < count && retries < kWriteRetries) {
        int fd;
        ssize_t n;
        int error;
        {
            std::shared_lock<std::shared_mutex> lock(state->fdLock);
            fd = state->fd;
            n = send(fd, data + sent, count - sent, MSG_NOSIGNAL);
            error = errno;
        }
        bool retry = false;
        if (n >= 0) {
            sent += static_cast<size_t>(n);
            if (sent < count) retries = 1;
        } else if (error == EAGAIN || error == EWOULDBLOCK) {
            retries++;
            retry = true;
        } else if (error == EPIPE || error == ECONNRESET || error == ENOTCONN || error == EBADF) {
            state->connected = false;
            aErr err = sReconnect(state, fd);
            if (err != aErrNone) return err;
            retries++;
            retry = true;
        } else {
            return aErrIO;
        }
        if (sent < count || retry) aTime_MSSleep(kWriteRetryWaitMS);
    }
    // Bytes still unsent after the last retry: the peer is not taking them.
    return sent < count ? aErrBusy : aErrNone;
}

static aErr sSocketPut(uint8_t byte, void* reference) { return sSocketWrite(&byte, 1, reference); }

static aErr sSocketDelete(void* reference) {
    SocketState* state = static_cast<SocketState*>(reference);
    if (!state || state->tag != kSocketTag) return aErrParam;
    sClose(state);
    state->tag = 0;
    delete state;
    return aErrNone;
}

// A port that never completes the handshake (its SYNs dropped) would otherwise hold the
// caller for the kernel's two minutes.
std::atomic<uint32_t> aStreamSocketConnectTimeoutMS{3000};

aErr aStream_CreateSocket(uint32_t address, uint16_t port, aStream** stream) {
    if (!stream) return aErrResource;
    *stream = nullptr;
    SocketState* state = new (std::nothrow) SocketState;
    if (!state) return aErrResource;
    state->address = address;
    state->port = port;
    state->lastConnect = std::chrono::steady_clock::now();
    if (sConnect(state) != aErrNone) {
        sSocketDelete(state);
        return aErrResource;
    }
    aStream* created = aStream_Create(sSocketGet, sSocketPut, sSocketWrite, sSocketDelete, state);
    if (!created) {
        sSocketDelete(state);
        return aErrResource;
    }
    *stream = created;
    return aErrNone;
}
