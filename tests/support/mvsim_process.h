// The virtual module program (mvsim) run for a test or a benchmark: writes the configuration
// into a scratch directory, starts the program, waits for its READY announcement, follows its
// traffic log and stops it with SIGTERM. Every wait is bounded. Tests use SimProcess
// (sim_process.h), which also shows the traffic log of a failed test.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "program.h"
#include "scratch_dir.h"

class MvsimProcess {
public:
    // Keep: every traffic-log line is kept for waitLog and logLines. Discard: the module logs
    // nothing (benchmarks: a busy module would spend its time logging).
    enum class TrafficLog { Keep, Discard };

    MvsimProcess(const std::string& config, const std::string& program, TrafficLog traffic = TrafficLog::Keep) {
        const std::string path = m_dir / "mvsim.conf";
        std::ofstream(path) << config;
        // Standard error carries the log and the reason the program failed; it is drained all
        // along, so that a busy module never blocks on a full pipe.
        m_program = ChildProgram({program, "-c", path, "-l", traffic == TrafficLog::Keep ? "-" : "/dev/null"});
        if (m_program.errors() < 0) return;
        m_logReader = std::thread([this] { drainLog(); });
        const auto deadline = ChildProgram::Clock::now() + std::chrono::seconds(20);
        for (std::string line; m_program.readLine(line, deadline);) {
            if (line == "READY") {
                m_ready = true;
                break;
            }
            m_announcement.push_back(line);
        }
    }
    ~MvsimProcess() {
        stop();
        if (m_logReader.joinable()) m_logReader.join();
    }
    MvsimProcess(const MvsimProcess&) = delete;
    MvsimProcess& operator=(const MvsimProcess&) = delete;

    // True once the program announced READY.
    bool ready() const { return m_ready; }
    // The announcement lines before READY ("TCP 4D560001 127.0.0.1 40321", "PTY ...", ...).
    const std::vector<std::string>& announcement() const { return m_announcement; }

    // Where the announcement puts the module with this serial number; 0 or empty when it
    // does not.
    int tcpPort(uint32_t serial) const {
        std::string address;
        return tcpEndpoint(serial, address);
    }
    int tcpEndpoint(uint32_t serial, std::string& address) const {
        auto words = announced("TCP", serial);
        if (words.size() < 4) return 0;
        address = words[2];
        return std::atoi(words[3].c_str());
    }
    std::string ptyPath(uint32_t serial) const {
        auto words = announced("PTY", serial);
        return words.size() < 3 ? "" : words[2];
    }

    // Waits until `count` traffic-log lines containing `needle` have been seen.
    bool waitLog(const std::string& needle, size_t count = 1, int milliseconds = 10000) {
        std::unique_lock<std::mutex> lock(m_logMutex);
        return m_logChanged.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                     [&] { return seen(needle) >= count; });
    }
    size_t countLog(const std::string& needle) {
        std::lock_guard<std::mutex> lock(m_logMutex);
        return seen(needle);
    }
    // Log lines seen so far that contain `needle` (every line for an empty one), in order.
    std::vector<std::string> logLines(const std::string& needle = "") {
        std::lock_guard<std::mutex> lock(m_logMutex);
        std::vector<std::string> out;
        for (const auto& l : m_log)
            if (l.find(needle) != std::string::npos) out.push_back(l);
        return out;
    }

    void signal(int number) const { m_program.signal(number); }
    // SIGTERM, then the exit status (program.h); SIGKILL after 20 s.
    int stop() {
        const int status = m_program.stop();
        // The program has gone: its last log lines are read before the status is returned.
        std::unique_lock<std::mutex> lock(m_logMutex);
        m_logChanged.wait_for(lock, std::chrono::seconds(5), [this] { return m_logEnded || !m_logReader.joinable(); });
        return status;
    }

private:
    // The words of the announcement line of this kind for this serial number.
    std::vector<std::string> announced(const char* kind, uint32_t serial) const {
        char text[12];
        std::snprintf(text, sizeof text, "%08X", serial);
        for (const auto& l : m_announcement) {
            std::istringstream in(l);
            std::vector<std::string> words;
            for (std::string w; in >> w;) words.push_back(w);
            if (words.size() >= 2 && words[0] == kind && words[1] == text) return words;
        }
        return {};
    }

    size_t seen(const std::string& needle) const {
        size_t n = 0;
        for (const auto& l : m_log) n += l.find(needle) != std::string::npos;
        return n;
    }

    void drainLog() {
        std::string buffer;
        char chunk[4096];
        for (;;) {
            const ssize_t n = read(m_program.errors(), chunk, sizeof chunk);
            std::lock_guard<std::mutex> lock(m_logMutex);
            if (n <= 0) {
                m_logEnded = true;
                m_logChanged.notify_all();
                return;
            }
            buffer.append(chunk, size_t(n));
            for (size_t nl; (nl = buffer.find('\n')) != std::string::npos; buffer.erase(0, nl + 1))
                m_log.push_back(buffer.substr(0, nl));
            m_logChanged.notify_all();
        }
    }

    ScratchDir m_dir{"mvsim-test"};
    ChildProgram m_program;
    bool m_ready = false;
    std::vector<std::string> m_announcement;
    std::thread m_logReader;
    std::mutex m_logMutex;
    std::condition_variable m_logChanged;
    std::vector<std::string> m_log;  // guarded by m_logMutex once the reader runs
    bool m_logEnded = false;
};
