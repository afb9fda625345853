// Talks to the running mvsim program (tests/support/sim_process.h starts it): a raw TCP client
// speaking packets, and bounded waits.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../support/sim_process.h"

namespace harness {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

inline int msLeft(Clock::time_point deadline) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return ms < 0 ? 0 : static_cast<int>(ms);
}

inline std::string tempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/mvsim-test-XXXXXX";
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data())) return "";
    return buf.data();
}

// A raw TCP connection speaking packets.
class Client {
public:
    explicit Client(int port, const char* address = "127.0.0.1") {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address, &sa.sin_addr);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
            error = errno;
            close(fd_);
            fd_ = -1;
        }
    }
    ~Client() {
        if (fd_ >= 0) close(fd_);
    }
    bool connected() const { return fd_ >= 0; }
    void send(const Bytes& b) {
        ASSERT_EQ(::send(fd_, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
    }

    // The next packet, or nothing when the connection ends or the time runs out.
    std::optional<Bytes> packet(int ms = 5000) {
        auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        Bytes head;
        if (!take(head, 2, deadline)) return std::nullopt;
        Bytes data;
        if (head[1] && !take(data, head[1], deadline)) return std::nullopt;
        head.insert(head.end(), data.begin(), data.end());
        return head;
    }
    // The next packet that is not a heartbeat; heartbeats are counted.
    std::optional<Bytes> reply(int ms = 5000) {
        for (;;) {
            auto p = packet(ms);
            if (!p || !((*p).size() == 4 && (*p)[1] == 2 && (*p)[2] == 0)) return p;
            ++heartbeats;
        }
    }
    // True when the peer closed the connection (orderly or, with `reset`, only by a reset) in time.
    bool closedByPeer(int ms = 5000, bool reset = false) {
        auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, msLeft(deadline)) <= 0) return false;
            char c[256];
            ssize_t n = recv(fd_, c, sizeof c, 0);
            if (n <= 0) return !reset || (n < 0 && errno == ECONNRESET);
        }
    }

    // How the connection ended: in order (the peer's FIN), by a reset, or not within ms.
    enum class Ending { None, Orderly, Reset };
    Ending ending(int ms = 5000) {
        auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, msLeft(deadline)) <= 0) return Ending::None;
            char c[256];
            ssize_t n = recv(fd_, c, sizeof c, 0);
            if (n == 0) return Ending::Orderly;
            if (n < 0) return errno == ECONNRESET ? Ending::Reset : Ending::None;
        }
    }
    // Nothing has arrived, not even the end of the connection.
    bool quiet() {
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, 0) == 0;
    }

    int error = 0;
    int heartbeats = 0;

private:
    bool take(Bytes& out, size_t n, Clock::time_point deadline) {
        while (out.size() < n) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, msLeft(deadline)) <= 0) return false;
            uint8_t c;
            if (recv(fd_, &c, 1, 0) != 1) return false;
            out.push_back(c);
        }
        return true;
    }
    int fd_ = -1;
};

}  // namespace harness
