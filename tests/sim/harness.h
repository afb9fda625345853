// Runs the real mvsim program for tests: writes its configuration, waits for its READY line,
// follows its traffic log (standard error) and stops it with SIGTERM. Every wait is bounded.
#pragma once
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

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

class SimProcess {
public:
    explicit SimProcess(const std::string& config) {
        dir = tempDir();
        std::string path = dir + "/mvsim.conf";
        FILE* f = std::fopen(path.c_str(), "w");
        if (f) {
            std::fputs(config.c_str(), f);
            std::fclose(f);
        }
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) < 0 || pipe2(err, O_CLOEXEC) < 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            dup2(err[1], 2);
            execl(MVSIM_PROGRAM, "mvsim", "-c", path.c_str(), "-l", "-", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
        auto deadline = Clock::now() + std::chrono::seconds(20);
        std::string line;
        while (readLine(out_, outBuf_, line, deadline)) {
            announce.push_back(line);
            if (line == "READY") {
                ready = true;
                break;
            }
        }
    }
    ~SimProcess() {
        stop();
        if (out_ >= 0) close(out_);
        if (err_ >= 0) close(err_);
        if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
    }

    // Port of the module with this serial number (as printed, upper-case hex), or 0.
    int tcpPort(const std::string& serial) const {
        for (const auto& l : announce) {
            std::istringstream in(l);
            std::string kind, s, addr;
            int port = 0;
            if (in >> kind >> s >> addr >> port && kind == "TCP" && s == serial) return port;
        }
        return 0;
    }
    std::string ptyPath(const std::string& serial) const {
        for (const auto& l : announce) {
            std::istringstream in(l);
            std::string kind, s, path;
            if (in >> kind >> s >> path && kind == "PTY" && s == serial) return path;
        }
        return "";
    }

    // Waits until a log line containing `needle` has been seen (at any time so far).
    bool waitLog(const std::string& needle, int ms = 10000) {
        auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            for (const auto& l : log)
                if (l.find(needle) != std::string::npos) return true;
            std::string line;
            if (!readLine(err_, errBuf_, line, deadline)) return false;
            log.push_back(line);
        }
    }
    size_t countLog(const std::string& needle) const {
        size_t n = 0;
        for (const auto& l : log) n += l.find(needle) != std::string::npos;
        return n;
    }

    // SIGTERM, then the exit status (-1 when it did not exit in time or was killed).
    int stop() {
        if (pid_ <= 0) return status_;
        kill(pid_, SIGTERM);
        auto deadline = Clock::now() + std::chrono::seconds(20);
        int st = 0;
        while (waitpid(pid_, &st, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &st, 0);
                pid_ = 0;
                return status_ = -1;
            }
            // Draining the log keeps the program from blocking on a full pipe.
            std::string line;
            if (readLine(err_, errBuf_, line, Clock::now() + std::chrono::milliseconds(20))) log.push_back(line);
        }
        std::string line;
        while (readLine(err_, errBuf_, line, Clock::now() + std::chrono::milliseconds(200))) log.push_back(line);
        pid_ = 0;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return status_;
    }

    std::string dir;
    bool ready = false;
    std::vector<std::string> announce;
    std::vector<std::string> log;

private:
    static bool readLine(int fd, std::string& buf, std::string& line, Clock::time_point deadline) {
        for (;;) {
            auto nl = buf.find('\n');
            if (nl != std::string::npos) {
                line = buf.substr(0, nl);
                buf.erase(0, nl + 1);
                return true;
            }
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, msLeft(deadline)) <= 0) return false;
            char chunk[4096];
            ssize_t n = read(fd, chunk, sizeof chunk);
            if (n <= 0) return false;
            buf.append(chunk, static_cast<size_t>(n));
        }
    }
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    int status_ = -1;
    std::string outBuf_, errBuf_;
};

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
    void send(const Bytes& b) { ASSERT_EQ(::send(fd_, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size())); }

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
    // True when the peer closed the connection (orderly or by reset) in time.
    bool closedByPeer(int ms = 5000) {
        auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, msLeft(deadline)) <= 0) return false;
            char c[256];
            ssize_t n = recv(fd_, c, sizeof c, 0);
            if (n <= 0) return true;
        }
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
