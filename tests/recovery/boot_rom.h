// Runs the virtual module with a chip's ROM boot loader on a pseudo-terminal in a scratch
// folder, and host tools against it, for tests and benchmarks. Every wait is bounded.
#pragma once
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../support/program.h"
#include "../support/scratch_dir.h"
#include "../support/sim_process.h"

namespace bootrom {

using Clock = std::chrono::steady_clock;

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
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

struct ToolResult {
    int status = -1;  // exit status, -1 when killed or not started
    bool timedOut = false;
    std::string output;  // standard output and standard error together
    double seconds = 0;
};

// Runs argv in cwd with standard input closed, for at most timeout; killed after that.
inline ToolResult runTool(const std::vector<std::string>& argv, const std::string& cwd,
                          std::chrono::milliseconds timeout) {
    ProgramOptions options;
    options.directory = cwd;
    options.errors = ProgramOptions::Errors::WithOutput;
    options.timeout = timeout;
    ProgramRun run = RunProgram(argv, options);
    return {run.timedOut ? -1 : run.status, run.timedOut, run.out, run.seconds};
}

// One chip whose ROM boot loader the virtual module (mvsim) serves on a pseudo-terminal:
// section [KIND chip] ("lpc" or "sdp") with the terminal linked at DIR/tty, its flash or
// memory dumped to DIR/dump.bin, and the given "key=value" lines (settings, fault switches,
// baud). An i.MX chip's loader goes nowhere unless the lines say where.
class Emulator {
public:
    static constexpr uint32_t kSerial = 0x4D56EC01;

    Emulator(const std::string& kind, const std::vector<std::string>& lines = {}) {
        std::string config =
            "[" + kind + " chip]\nserial = 0x4D56EC01\npty = " + port() + "\ndump = " + dumpPath() + "\n";
        if (kind == "sdp") config += "loader_usb = off\n";
        for (const std::string& line : lines) config += line + "\n";
        sim_ = std::make_unique<SimProcess>(config, program());
    }
    ~Emulator() {
        stop();
        sim_.reset();
    }
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;

    bool ready() const { return sim_ && sim_->ready(); }
    const std::string& dir() const { return dir_.path; }
    std::string port() const { return dir_ / "tty"; }
    std::string dumpPath() const { return dir_ / "dump.bin"; }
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

    ScratchDir dir_{"mv-bootrom"};
    std::unique_ptr<SimProcess> sim_;
    bool stopped_ = false;
};

}  // namespace bootrom
