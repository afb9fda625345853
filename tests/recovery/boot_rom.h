// Runs the virtual module with a chip's ROM boot loader on a pseudo-terminal in a scratch
// folder, and host tools against it, for tests and benchmarks. Every wait is bounded.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "../support/sim_process.h"

namespace bootrom {

using Clock = std::chrono::steady_clock;

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// The program's path on PATH, or empty.
inline std::string findTool(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        std::string candidate = dir + "/" + name;
        if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

// Starts argv with standard output (and standard error, when both) on the pipe's write end
// and standard input from /dev/null, in cwd when given. Returns the child's id, -1 on failure.
inline pid_t spawn(const std::vector<std::string>& argv, int out, bool both, const std::string& cwd = "") {
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out, 1);
        if (both) dup2(out, 2);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

// Reads fd into text until done(text) holds, the writers close it (true), or the deadline
// passes (false).
template <typename Done>
bool readUntil(int fd, std::string& text, Clock::time_point deadline, Done done) {
    while (!done(text)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, int(left)) <= 0) return false;
        char chunk[4096];
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) return true;
        text.append(chunk, size_t(n));
    }
    return true;
}

struct ToolResult {
    int status = -1;        // exit status, -1 when killed or not started
    bool timedOut = false;
    std::string output;     // standard output and standard error together
    double seconds = 0;
};

// Runs argv in cwd with standard input closed, for at most timeout; killed after that.
inline ToolResult runTool(const std::vector<std::string>& argv, const std::string& cwd,
                          std::chrono::milliseconds timeout) {
    ToolResult result;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return result;
    Clock::time_point start = Clock::now();
    pid_t pid = spawn(argv, out[1], true, cwd);
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        return result;
    }
    if (!readUntil(out[0], result.output, start + timeout, [](const std::string&) { return false; })) {
        result.timedOut = true;
        kill(pid, SIGKILL);
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!result.timedOut && WIFEXITED(status)) result.status = WEXITSTATUS(status);
    return result;
}

// One chip whose ROM boot loader the virtual module (mvsim) serves on a pseudo-terminal:
// section [KIND chip] ("lpc" or "sdp") with the terminal linked at DIR/tty, its flash or
// memory dumped to DIR/dump.bin, and the given "key=value" lines (settings, fault switches,
// baud). An i.MX chip's loader goes nowhere unless the lines say where.
class Emulator {
public:
    static constexpr uint32_t kSerial = 0x4D56EC01;

    Emulator(const std::string& kind, const std::vector<std::string>& lines = {}) {
        char dir[] = "/tmp/mv-bootrom-XXXXXX";
        if (!mkdtemp(dir)) return;
        dir_ = dir;
        std::string config = "[" + kind + " chip]\nserial = 0x4D56EC01\npty = " + port() + "\ndump = " + dumpPath() + "\n";
        if (kind == "sdp") config += "loader_usb = off\n";
        for (const std::string& line : lines) config += line + "\n";
        sim_ = std::make_unique<SimProcess>(config, program());
    }
    ~Emulator() {
        stop();
        sim_.reset();
        if (!dir_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
        }
    }
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;

    bool ready() const { return sim_ && sim_->ready(); }
    const std::string& dir() const { return dir_; }
    std::string port() const { return dir_ + "/tty"; }
    std::string dumpPath() const { return dir_ + "/dump.bin"; }
    SimProcess& sim() { return *sim_; }

    // Traffic-log lines that contain needle, each as "KIND TEXT" ("RX \"W 268439552 4\\r\\n\"",
    // "EV checksum 900 bytes ok"): without the link and the chip's serial number. The log
    // arrives through a pipe: lines the boot loader wrote before its last answer may still be
    // on their way, so a caller that expects some waits for at least that many (10 s at most).
    std::vector<std::string> logLines(const std::string& needle, size_t atLeast = 0) const {
        Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
        for (;;) {
            std::vector<std::string> lines;
            for (const std::string& line : sim_->logLines("")) {
                std::string shown = withoutLink(line);
                if (shown.find(needle) != std::string::npos) lines.push_back(shown);
            }
            if (lines.size() >= atLeast || Clock::now() > deadline) return lines;
            poll(nullptr, 0, 5);
        }
    }
    std::string log() const {
        std::string text;
        for (const std::string& line : logLines("")) text += line + "\n";
        return text;
    }
    // Waits until the traffic log shows needle.
    bool waitLog(const std::string& needle) const { return !logLines(needle, 1).empty(); }

    // Stops the emulator (the ROM writes its dump on the way out) and returns the dump.
    std::vector<uint8_t> stopAndDump() {
        stop();
        std::string bytes = readFile(dumpPath());
        return std::vector<uint8_t>(bytes.begin(), bytes.end());
    }
    // Stops the emulator; it must end cleanly.
    void stop() {
        if (sim_ && !stopped_) {
            EXPECT_EQ(sim_->stop(), 0) << "mvsim's exit status";
        }
        stopped_ = true;
    }

private:
    static std::string program() {
#ifdef MVSIM_PROGRAM
        return MVSIM_PROGRAM;
#else
        return MV_BINARY_DIR "/sim/mvsim";
#endif
    }
    // "EV L1 4D56EC01 checksum ..." -> "EV checksum ...".
    static std::string withoutLink(const std::string& line) {
        size_t link = line.find(' ');
        size_t serial = link == std::string::npos ? link : line.find(' ', link + 1);
        size_t text = serial == std::string::npos ? serial : line.find(' ', serial + 1);
        return text == std::string::npos ? line : line.substr(0, link) + line.substr(text);
    }

    std::string dir_;
    std::unique_ptr<SimProcess> sim_;
    bool stopped_ = false;
};

}  // namespace bootrom
