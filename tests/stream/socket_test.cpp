// TCP socket stream against a loopback listener made by the test: connect and refusal,
// both directions, orderly close and reset by the peer and the reconnect, and large writes
// that go out in parts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "aScopedSetting.h"
#include "aStream.h"

namespace {

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

struct Listener {
    int fd = -1;
    uint16_t port = 0;
    explicit Listener(int receiveBuffer = 0, int backlog = 4) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        if (receiveBuffer) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = kLoopback;
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        listen(fd, backlog);
    }
    ~Listener() { close(fd); }
    // Accepts a pending connection, waiting at most timeoutMS; -1 when none came.
    int accept(int timeoutMS = 5000) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMS) != 1) return -1;
        return ::accept(fd, nullptr, nullptr);
    }
};

// Reads count bytes from the stream, polling while it answers aErrNotReady (bounded).
aErr readAll(aStream* s, uint8_t* buffer, size_t count) {
    for (int i = 0; i < 500; i++) {
        aErr err = aStream_Read(s, buffer, count);
        if (err != aErrNotReady) return err;
    }
    return aErrTimeout;
}

std::string recvSome(int fd, size_t count) {
    std::string out;
    while (out.size() < count) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) break;
        char buf[256];
        ssize_t n = recv(fd, buf, std::min(sizeof(buf), count - out.size()), 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

struct SocketStream : ::testing::Test {
    Listener listener;
    aStream* s = nullptr;
    int peer = -1;
    void SetUp() override {
        ASSERT_EQ(aStream_CreateSocket(kLoopback, listener.port, &s), aErrNone);
        peer = listener.accept();
        ASSERT_GE(peer, 0);
    }
    void TearDown() override {
        if (peer >= 0) close(peer);
        aStream_Destroy(&s);
    }
    void resetPeer() {
        linger abortive{1, 0};
        setsockopt(peer, SOL_SOCKET, SO_LINGER, &abortive, sizeof(abortive));
        close(peer);
        peer = -1;
    }
};

TEST(SocketStreamCreate, RefusedConnectionAndBadArguments) {
    uint16_t port;
    {
        Listener closed;
        port = closed.port;
    }
    aStream* s = reinterpret_cast<aStream*>(&port);
    EXPECT_EQ(aStream_CreateSocket(kLoopback, port, &s), aErrResource);
    EXPECT_EQ(s, nullptr);
    Listener open;
    EXPECT_EQ(aStream_CreateSocket(kLoopback, open.port, nullptr), aErrResource);
}

// A port whose handshake never completes (its listener's accept queue is full, so new
// SYNs are dropped) gives up after the connect bound instead of the kernel's minutes.
TEST(SocketStreamCreate, HandshakeThatNeverCompletesGivesUpInTime) {
    auto listener = std::make_unique<Listener>(0, 0);
    int filler = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = kLoopback;
    a.sin_port = htons(listener->port);
    ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);

    ScopedSetting<std::atomic<uint32_t>> bound(aStreamSocketConnectTimeoutMS, 300);
    std::promise<aErr> result;
    std::future<aErr> done = result.get_future();
    aStream* s = nullptr;
    auto start = std::chrono::steady_clock::now();
    std::thread connecting([&] { result.set_value(aStream_CreateSocket(kLoopback, listener->port, &s)); });
    bool finished = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // Without the bound the connect is still waiting: closing the port ends it.
    listener.reset();
    close(filler);
    connecting.join();
    ASSERT_TRUE(finished) << "the connect was still waiting after 5 s";
    EXPECT_EQ(done.get(), aErrResource);
    EXPECT_EQ(s, nullptr);
    EXPECT_GE(ms, 300);
}

// A module that takes every connection and resets it at once: the reconnects that follow
// come further and further apart.
TEST(SocketStreamReconnect, ConnectionsDroppedAtOnceAreRetriedWithBackOff) {
    Listener listener;
    aStream* s = nullptr;
    ASSERT_EQ(aStream_CreateSocket(kLoopback, listener.port, &s), aErrNone);
    std::vector<std::chrono::steady_clock::time_point> accepted;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        uint8_t byte;
        for (int i = 0; i < 2000 && !stop; i++) {
            if (aStream_Read(s, &byte, 1) != aErrNotReady)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));  // as the link's reader waits
        }
    });
    for (int i = 0; i < 5; i++) {
        int peer = listener.accept(3000);
        if (peer < 0) break;
        accepted.push_back(std::chrono::steady_clock::now());
        linger abortive{1, 0};
        setsockopt(peer, SOL_SOCKET, SO_LINGER, &abortive, sizeof(abortive));
        close(peer);
    }
    stop = true;
    reader.join();
    aStream_Destroy(&s);
    ASSERT_EQ(accepted.size(), 5u);
    // After the first reconnect, waits of at least 50, 100 and 200 ms (350 ms, seen here
    // with some slack for when this thread took each connection).
    auto spread = std::chrono::duration_cast<std::chrono::milliseconds>(accepted[4] - accepted[1]).count();
    EXPECT_GE(spread, 250);
}

TEST_F(SocketStream, BytesBothWays) {
    uint8_t byte;
    EXPECT_EQ(aStream_Read(s, &byte, 1), aErrNotReady);
    ASSERT_EQ(send(peer, "hello", 5, 0), 5);
    uint8_t buf[5];
    ASSERT_EQ(readAll(s, buf, 5), aErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "hello");

    ASSERT_EQ(aStream_Write(s, reinterpret_cast<const uint8_t*>("world"), 5), aErrNone);
    ASSERT_EQ(aStream_Write(s, reinterpret_cast<const uint8_t*>("!"), 1), aErrNone);
    EXPECT_EQ(recvSome(peer, 6), "world!");
}

// An orderly close by the peer loses the connection as a reset does: the reader reconnects
// at once and reads what the new connection brings.
TEST_F(SocketStream, PeerCloseMakesGetReconnect) {
    close(peer);
    peer = -1;
    uint8_t byte;
    EXPECT_EQ(aStream_Read(s, &byte, 1), aErrNotReady);
    peer = listener.accept();
    ASSERT_GE(peer, 0);
    ASSERT_EQ(send(peer, "z", 1, 0), 1);
    ASSERT_EQ(readAll(s, &byte, 1), aErrNone);
    EXPECT_EQ(byte, 'z');
}

TEST_F(SocketStream, ResetPeerMakesGetReconnect) {
    resetPeer();
    uint8_t byte;
    EXPECT_EQ(aStream_Read(s, &byte, 1), aErrNotReady);
    peer = listener.accept();
    ASSERT_GE(peer, 0);
    ASSERT_EQ(send(peer, "z", 1, 0), 1);
    ASSERT_EQ(readAll(s, &byte, 1), aErrNone);
    EXPECT_EQ(byte, 'z');
}

// The link reads a stream on one thread while it writes it on another.
TEST_F(SocketStream, ReaderAndWriterThreadsTogether) {
    std::thread echo([this] {
        char buf[4096];
        for (;;) {
            pollfd p{peer, POLLIN, 0};
            if (poll(&p, 1, 5000) != 1) break;
            ssize_t n = recv(peer, buf, sizeof(buf), 0);
            if (n <= 0 || send(peer, buf, static_cast<size_t>(n), 0) != n) break;
        }
    });
    std::vector<uint8_t> sent, got;
    for (int i = 0; i < 2000; i++) sent.push_back(static_cast<uint8_t>(i * 7));
    std::thread reader([&] {
        uint8_t b;
        for (int i = 0; i < 5000 && got.size() < sent.size(); i++) {
            aErr err = aStream_Read(s, &b, 1);
            if (err == aErrNone) {
                got.push_back(b);
                i = 0;
            } else if (err != aErrNotReady) {
                break;
            }
        }
    });
    for (size_t i = 0; i < sent.size(); i += 25) ASSERT_EQ(aStream_Write(s, &sent[i], 25), aErrNone);
    reader.join();
    shutdown(peer, SHUT_RDWR);
    echo.join();
    EXPECT_TRUE(got == sent);
}

// The peer goes away for good, with a reset or an orderly close: the stream reports the
// connection lost, not that no data have come yet.
TEST(SocketStreamReconnect, FailedReconnectLeavesTheStreamDisconnected) {
    for (bool abortive : {true, false}) {
        SCOPED_TRACE(abortive ? "reset" : "orderly close");
        auto listener = std::make_unique<Listener>();
        aStream* s = nullptr;
        ASSERT_EQ(aStream_CreateSocket(kLoopback, listener->port, &s), aErrNone);
        int peer = listener->accept();
        ASSERT_GE(peer, 0);
        listener.reset();
        if (abortive) {
            linger reset{1, 0};
            setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
        }
        close(peer);

        uint8_t byte;
        EXPECT_EQ(aStream_Read(s, &byte, 1), aErrConnection);
        EXPECT_EQ(aStream_Read(s, &byte, 1), aErrConnection);
        EXPECT_EQ(aStream_Write(s, &byte, 1), aErrConnection);
        aStream_Destroy(&s);
    }
}

// A block far larger than the socket buffers goes out in several partial sends while the
// peer reads; with a peer that never reads, the write gives up with aErrBusy.
TEST(SocketStreamPartial, LargeWriteCompletesOrReportsBusy) {
    Listener listener(4096);
    aStream* s = nullptr;
    ASSERT_EQ(aStream_CreateSocket(kLoopback, listener.port, &s), aErrNone);
    int peer = listener.accept();
    ASSERT_GE(peer, 0);

    std::vector<uint8_t> block(4 << 20);
    for (size_t i = 0; i < block.size(); i++) block[i] = static_cast<uint8_t>(i * 31 + (i >> 12));
    std::vector<uint8_t> received;
    std::thread reader([&] {
        uint8_t buf[65536];
        while (received.size() < block.size()) {
            pollfd p{peer, POLLIN, 0};
            if (poll(&p, 1, 5000) != 1) break;
            ssize_t n = recv(peer, buf, sizeof(buf), 0);
            if (n <= 0) break;
            received.insert(received.end(), buf, buf + n);
        }
    });
    EXPECT_EQ(aStream_Write(s, block.data(), block.size()), aErrNone);
    reader.join();
    EXPECT_TRUE(received == block);

    // Nobody reads now: the buffers fill and the retries run out.
    EXPECT_EQ(aStream_Write(s, block.data(), block.size()), aErrBusy);
    close(peer);
    aStream_Destroy(&s);
}

}  // namespace
