// Runs the boot-loader emulator (build/sim/romemu) on a pseudo-terminal in a scratch folder,
// and host tools against it, for tests and benchmarks. Every wait is bounded.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace romemu {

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

// One emulator: `romemu KIND -p DIR/tty -l DIR/traffic.log -d DIR/dump.bin ARGS...`.
class Emulator {
public:
    Emulator(const std::string& kind, const std::vector<std::string>& args = {}) {
        char dir[] = "/tmp/mv-romemu-XXXXXX";
        if (!mkdtemp(dir)) return;
        dir_ = dir;
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        std::vector<std::string> argv = {MV_BINARY_DIR "/sim/romemu", kind, "-p", port(), "-l", logPath(), "-d", dumpPath()};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_ = spawn(argv, out[1], false);
        close(out[1]);
        // The announcement ends with READY.
        std::string text;
        readUntil(out[0], text, Clock::now() + std::chrono::seconds(10),
                  [](const std::string& t) { return t.find("READY\n") != std::string::npos; });
        close(out[0]);
        ready_ = text.find("READY\n") != std::string::npos;
    }
    ~Emulator() {
        stop();
        if (!dir_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
        }
    }
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;

    bool ready() const { return ready_; }
    const std::string& dir() const { return dir_; }
    std::string port() const { return dir_ + "/tty"; }
    std::string logPath() const { return dir_ + "/traffic.log"; }
    std::string dumpPath() const { return dir_ + "/dump.bin"; }
    std::string log() const { return readFile(logPath()); }

    // Traffic-log lines that contain needle.
    std::vector<std::string> logLines(const std::string& needle) const {
        std::vector<std::string> lines;
        std::istringstream in(log());
        std::string line;
        while (std::getline(in, line))
            if (line.find(needle) != std::string::npos) lines.push_back(line);
        return lines;
    }
    // Waits until the traffic log shows needle.
    bool waitLog(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        Clock::time_point deadline = Clock::now() + timeout;
        while (log().find(needle) == std::string::npos) {
            if (Clock::now() > deadline) return false;
            poll(nullptr, 0, 5);
        }
        return true;
    }

    // Stops the emulator (it writes its dump on the way out) and returns the dump.
    std::vector<uint8_t> stopAndDump() {
        stop();
        std::string bytes = readFile(dumpPath());
        return std::vector<uint8_t>(bytes.begin(), bytes.end());
    }

    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            poll(nullptr, 0, 5);
        }
        pid_ = -1;
    }

private:
    std::string dir_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace romemu
