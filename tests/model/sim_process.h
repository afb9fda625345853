// Runs the virtual module program (mvsim) with a configuration written for the test, waits
// for its announcement, follows its traffic log and stops it with SIGTERM. Every wait is bounded.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "Link.h"

// Owns one mvsim child process together with its temporary configuration directory, its stdout
// pipe (used for the startup announcement) and its stderr pipe (the traffic log). A background
// thread fills the log, so the class cannot be copied.
class SimProcess {
public:
    // Any failure here (temporary directory, pipes, fork, exec, or no READY within 20 seconds)
    // returns early or leaves m_ready false, so callers should check ready() before using the
    // simulator.
    explicit SimProcess(const std::string& config)
    {
        char dir[] = "/tmp/mv-model-XXXXXX";
        if (!::mkdtemp(dir)) return;
        m_dir = dir;
        std::string path = m_dir + "/mvsim.conf";
        if (FILE* f = std::fopen(path.c_str(), "w")) {
            std::fputs(config.c_str(), f);
            std::fclose(f);
        }
        int out[2], err[2];
        // The pipes are close-on-exec, but dup2 gives descriptors 1 and 2 no such flag, so mvsim
        // keeps only the duplicated write ends.
        if (::pipe2(out, O_CLOEXEC) < 0 || ::pipe2(err, O_CLOEXEC) < 0) return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            ::execl(MV_BINARY_DIR "/sim/mvsim", "mvsim", "-c", path.c_str(), "-l", "-", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        // The parent has closed both write ends just above, so once mvsim exits, reads on these
        // descriptors return 0 instead of blocking forever.
        m_out = out[0];
        m_err = err[0];
        // The log thread starts before the READY wait so that stderr output during startup cannot
        // fill its pipe and stall the child.
        m_logReader = std::thread([this] { drainLog(); });
        auto deadline = Clock::now() + std::chrono::seconds(20);
        std::string line;
        // Every stdout line before READY is kept as an announcement for tcpSpec; one shared
        // deadline bounds the whole wait, not each line.
        while (readLine(m_out, m_outBuffer, line, deadline)) {
            if (line == "READY") {
                m_ready = true;
                break;
            }
            m_announce.push_back(line);
        }
    }
    // stop() must come before the join, because drainLog only returns when the child's stderr
    // write end closes.
    ~SimProcess()
    {
        stop();
        if (m_logReader.joinable()) m_logReader.join();
        if (m_out >= 0) ::close(m_out);
        if (m_err >= 0) ::close(m_err);
        if (!m_dir.empty()) std::system(("rm -rf '" + m_dir + "'").c_str());
    }
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    bool ready() const { return m_ready; }

    // TCP specifier of the module with this serial number (type 0 when not announced).
    linkSpec tcpSpec(uint32_t serialNumber) const
    {
        linkSpec specifier{};
        for (const auto& l : m_announce) {
            std::istringstream in(l);
            std::string kind, serial, address;
            int port = 0;
            if (!(in >> kind >> serial >> address >> port) || kind != "TCP") continue;
            if (std::stoul(serial, nullptr, 16) != serialNumber) continue;
            specifier.type = TCPIP;
            specifier.serialNumber = serialNumber;
            inet_pton(AF_INET, address.c_str(), &specifier.ipAddress);
            specifier.ipPort = uint32_t(port);
        }
        return specifier;
    }

    // Waits until count traffic-log lines containing needle have been seen.
    bool waitLog(const std::string& needle, size_t count = 1, int milliseconds = 5000)
    {
        std::unique_lock<std::mutex> lock(m_logMutex);
        // The predicate recounts from the start on every wakeup and counts matching lines, not
        // occurrences within a line. It returns false if the count is still short when the timeout
        // expires.
        return m_logChanged.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] {
            size_t seen = 0;
            for (const auto& l : m_log) seen += l.find(needle) != std::string::npos;
            return seen >= count;
        });
    }
    // Log lines seen so far that contain needle, in order.
    std::vector<std::string> logLines(const std::string& needle)
    {
        std::lock_guard<std::mutex> lock(m_logMutex);
        std::vector<std::string> out;
        for (const auto& l : m_log)
            if (l.find(needle) != std::string::npos) out.push_back(l);
        return out;
    }

    // Sends SIGTERM, then polls every 10 ms for up to 10 seconds before falling back to SIGKILL
    // and a blocking wait. Resetting m_pid afterwards makes repeated calls do nothing.
    void stop()
    {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGTERM);
        auto deadline = Clock::now() + std::chrono::seconds(10);
        int status = 0;
        while (::waitpid(m_pid, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, &status, 0);
                break;
            }
            ::poll(nullptr, 0, 10);
        }
        m_pid = -1;
    }

private:
    using Clock = std::chrono::steady_clock;

    // Keeps the log pipe drained (a busy simulator would otherwise block on it).
    void drainLog()
    {
        std::string buffer;
        char chunk[4096];
        for (;;) {
            ssize_t n = ::read(m_err, chunk, sizeof chunk);
            // A return of 0 means end of file, which happens once every writer of the pipe has
            // exited; a negative return also ends the thread.
            if (n <= 0) return;
            buffer.append(chunk, size_t(n));
            size_t nl;
            // The lock is taken after the read, so it is never held while blocking. A trailing
            // partial line stays in the local buffer until its newline arrives.
            std::lock_guard<std::mutex> lock(m_logMutex);
            while ((nl = buffer.find('\n')) != std::string::npos) {
                m_log.push_back(buffer.substr(0, nl));
                buffer.erase(0, nl + 1);
            }
            m_logChanged.notify_all();
        }
    }

    // Returns an already buffered line first and reads more only when none is complete. Each poll
    // uses the time left before the deadline, and the function returns false on timeout, end of
    // file or error, leaving any partial line in the buffer.
    static bool readLine(int fd, std::string& buffer, std::string& line, Clock::time_point deadline)
    {
        for (;;) {
            size_t nl = buffer.find('\n');
            if (nl != std::string::npos) {
                line = buffer.substr(0, nl);
                buffer.erase(0, nl + 1);
                return true;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, int(left)) <= 0) return false;
            char chunk[4096];
            ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n <= 0) return false;
            buffer.append(chunk, size_t(n));
        }
    }

    std::string m_dir;
    pid_t m_pid = -1;
    int m_out = -1;
    int m_err = -1;
    bool m_ready = false;
    std::string m_outBuffer;
    std::vector<std::string> m_announce;
    std::thread m_logReader;
    std::mutex m_logMutex;
    std::condition_variable m_logChanged;
    std::vector<std::string> m_log;
};
