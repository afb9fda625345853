// Runs the virtual module program (mvsim) for a test: writes the configuration into a scratch
// directory, starts the program, waits for its READY announcement, follows its traffic log and
// stops it with SIGTERM. When the test has failed, the traffic log goes to standard error as
// the helper ends, so that the failure shows what the module saw. Every wait is bounded.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

class SimProcess {
public:
    // `program`: the mvsim executable; suites that run it define MVSIM_PROGRAM.
    explicit SimProcess(const std::string& config, const std::string& program = defaultProgram())
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/mvsim-test-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            return;
        m_dir = pattern;
        std::string path = m_dir + "/mvsim.conf";
        if (FILE* f = std::fopen(path.c_str(), "w")) {
            std::fputs(config.c_str(), f);
            std::fclose(f);
        }
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) < 0)
            return;
        if (::pipe2(err, O_CLOEXEC) < 0) {
            ::close(out[0]);
            ::close(out[1]);
            return;
        }
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            ::execl(program.c_str(), "mvsim", "-c", path.c_str(), "-l", "-", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        m_out = out[0];
        m_err = err[0];
        if (m_pid < 0)
            return;
        // The log (standard error, where mvsim also says why it failed) is drained all along,
        // so that a busy module never blocks on a full pipe.
        m_logReader = std::thread([this] { drainLog(); });
        auto deadline = Clock::now() + std::chrono::seconds(20);
        std::string line;
        while (readLine(line, deadline)) {
            if (line == "READY") {
                m_ready = true;
                break;
            }
            m_announcement.push_back(line);
        }
    }

    ~SimProcess()
    {
        stop();
        if (m_logReader.joinable())
            m_logReader.join();
        if (m_out >= 0)
            ::close(m_out);
        if (m_err >= 0)
            ::close(m_err);
        if (::testing::Test::HasFailure() && !m_log.empty()) {
            std::fprintf(stderr, "--- mvsim traffic log\n");
            for (const auto& l : m_log)
                std::fprintf(stderr, "%s\n", l.c_str());
            std::fprintf(stderr, "--- end of the mvsim traffic log\n");
        }
        std::error_code ignored;
        if (!m_dir.empty())
            std::filesystem::remove_all(m_dir, ignored);
    }
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // True once the program announced READY.
    bool ready() const { return m_ready; }
    // The announcement lines before READY ("TCP 4D560001 127.0.0.1 40321", "PTY ...", ...).
    const std::vector<std::string>& announcement() const { return m_announcement; }

    // Where the announcement puts the module with this serial number; 0 or empty when it
    // does not.
    int tcpPort(uint32_t serial) const
    {
        std::string address;
        return tcpEndpoint(serial, address);
    }
    int tcpEndpoint(uint32_t serial, std::string& address) const
    {
        auto words = announced("TCP", serial);
        if (words.size() < 4)
            return 0;
        address = words[2];
        return std::atoi(words[3].c_str());
    }
    std::string ptyPath(uint32_t serial) const
    {
        auto words = announced("PTY", serial);
        return words.size() < 3 ? "" : words[2];
    }

    // Waits until `count` traffic-log lines containing `needle` have been seen.
    bool waitLog(const std::string& needle, size_t count = 1, int milliseconds = 10000)
    {
        std::unique_lock<std::mutex> lock(m_logMutex);
        return m_logChanged.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                     [&] { return seen(needle) >= count; });
    }
    size_t countLog(const std::string& needle)
    {
        std::lock_guard<std::mutex> lock(m_logMutex);
        return seen(needle);
    }
    // Log lines seen so far that contain `needle`, in order.
    std::vector<std::string> logLines(const std::string& needle)
    {
        std::lock_guard<std::mutex> lock(m_logMutex);
        std::vector<std::string> out;
        for (const auto& l : m_log)
            if (l.find(needle) != std::string::npos)
                out.push_back(l);
        return out;
    }

    void signal(int number) const
    {
        if (m_pid > 0)
            ::kill(m_pid, number);
    }
    // SIGTERM, then the exit status: -1 when the program had to be killed or never ran.
    int stop()
    {
        if (m_pid <= 0)
            return m_status;
        ::kill(m_pid, SIGTERM);
        auto deadline = Clock::now() + std::chrono::seconds(20);
        int status = 0;
        while (::waitpid(m_pid, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, &status, 0);
                m_pid = -1;
                return m_status = -1;
            }
            ::poll(nullptr, 0, 10);
        }
        m_pid = -1;
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // The program has gone: its last log lines are read before the status is returned.
        std::unique_lock<std::mutex> lock(m_logMutex);
        m_logChanged.wait_for(lock, std::chrono::seconds(5), [this] { return m_logEnded || !m_logReader.joinable(); });
        return m_status;
    }

private:
    using Clock = std::chrono::steady_clock;

    static std::string defaultProgram()
    {
#ifdef MVSIM_PROGRAM
        return MVSIM_PROGRAM;
#else
        return "";
#endif
    }

    // The words of the announcement line of this kind for this serial number.
    std::vector<std::string> announced(const char* kind, uint32_t serial) const
    {
        char text[12];
        std::snprintf(text, sizeof text, "%08X", serial);
        for (const auto& l : m_announcement) {
            std::istringstream in(l);
            std::vector<std::string> words;
            for (std::string w; in >> w;)
                words.push_back(w);
            if (words.size() >= 2 && words[0] == kind && words[1] == text)
                return words;
        }
        return {};
    }

    size_t seen(const std::string& needle) const
    {
        size_t n = 0;
        for (const auto& l : m_log)
            n += l.find(needle) != std::string::npos;
        return n;
    }

    void drainLog()
    {
        std::string buffer;
        char chunk[4096];
        for (;;) {
            ssize_t n = ::read(m_err, chunk, sizeof chunk);
            if (n <= 0) {
                std::lock_guard<std::mutex> lock(m_logMutex);
                m_logEnded = true;
                m_logChanged.notify_all();
                return;
            }
            buffer.append(chunk, size_t(n));
            std::lock_guard<std::mutex> lock(m_logMutex);
            for (size_t nl; (nl = buffer.find('\n')) != std::string::npos; buffer.erase(0, nl + 1))
                m_log.push_back(buffer.substr(0, nl));
            m_logChanged.notify_all();
        }
    }

    bool readLine(std::string& line, Clock::time_point deadline)
    {
        for (;;) {
            size_t nl = m_outBuffer.find('\n');
            if (nl != std::string::npos) {
                line = m_outBuffer.substr(0, nl);
                m_outBuffer.erase(0, nl + 1);
                return true;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd p{m_out, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, int(left)) <= 0)
                return false;
            char chunk[4096];
            ssize_t n = ::read(m_out, chunk, sizeof chunk);
            if (n <= 0)
                return false;
            m_outBuffer.append(chunk, size_t(n));
        }
    }

    std::string m_dir;
    pid_t m_pid = -1;
    int m_status = -1;
    int m_out = -1;
    int m_err = -1;
    bool m_ready = false;
    std::string m_outBuffer;
    std::vector<std::string> m_announcement;
    std::thread m_logReader;
    std::mutex m_logMutex;
    std::condition_variable m_logChanged;
    std::vector<std::string> m_log;  // guarded by m_logMutex once the reader runs
    bool m_logEnded = false;
};
