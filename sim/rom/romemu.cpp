// romemu: serves one boot-loader ROM engine (LPC17xx ISP or i.MX SDP over a serial line) on a
// pseudo-terminal, so that host tools talk to it as to a chip on a serial port. See README.md.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>

#include "imx_sdp.h"
#include "lpc_isp.h"

namespace {

using rom::Bytes;
using rom::Clock;

const char* const kUsage =
    "usage: romemu lpc|sdp [-p LINK] [-b BAUD] [-l LOG] [-d DUMP] [KEY=VALUE ...]\n"
    "  lpc        an LPC17xx ISP boot loader; sdp: an i.MX Serial Download Protocol boot loader\n"
    "  -p LINK    also make LINK a symbolic link to the pseudo-terminal\n"
    "  -b BAUD    pace both directions at BAUD bits per second (10 bits a byte); default: no pacing\n"
    "  -l LOG     traffic log file (default: standard error)\n"
    "  -d DUMP    write the flash (lpc) or the memory written (sdp) to DUMP on exit and on SIGUSR1\n"
    "  KEY=VALUE  settings and fault switches of the engine (see sim/rom/README.md)\n"
    "Prints \"PTY <terminal>\" and \"READY\" on standard output; stops cleanly on SIGTERM or SIGINT.\n";

[[noreturn]] void fail(const std::string& text) {
    std::fprintf(stderr, "romemu: %s\n", text.c_str());
    std::exit(1);
}

// One direction of a serial line: bytes queue up and leave one byte time apart.
class Wire {
public:
    void setRate(uint32_t baud) { byteTime_ = baud ? std::chrono::nanoseconds(10'000'000'000LL / baud) : std::chrono::nanoseconds(0); }
    void push(const Bytes& bytes, Clock::time_point now) {
        if (bytes.empty()) return;
        if (queue_.empty()) headDone_ = std::max(lastDone_, now) + byteTime_;
        queue_.insert(queue_.end(), bytes.begin(), bytes.end());
    }
    // The bytes that have crossed the line by now.
    Bytes pop(Clock::time_point now) {
        size_t n = queue_.size();
        if (byteTime_.count() && n) {
            if (now < headDone_) return {};
            n = std::min<size_t>(n, size_t((now - headDone_) / byteTime_) + 1);
        }
        Bytes out(queue_.begin(), queue_.begin() + long(n));
        queue_.erase(queue_.begin(), queue_.begin() + long(n));
        lastDone_ = headDone_ + byteTime_ * (long(n) - 1);
        headDone_ += byteTime_ * long(n);
        return out;
    }
    Clock::time_point next() const { return queue_.empty() ? Clock::time_point::max() : headDone_; }
    size_t size() const { return queue_.size(); }

private:
    std::chrono::nanoseconds byteTime_{0};
    std::deque<uint8_t> queue_;
    Clock::time_point headDone_{};
    Clock::time_point lastDone_{};
};

// The traffic log: received and sent bytes gathered into lines, each direction on its own
// (text up to each line feed, binary in runs), and engine events, each line stamped with the
// seconds since start.
class TrafficLog {
public:
    TrafficLog(FILE* out, bool text) : out_(out), text_(text), start_(Clock::now()) {}
    void bytes(const char* direction, const Bytes& data) {
        Run& run = direction[0] == 'R' ? rx_ : tx_;
        run.name = direction;
        // Binary runs end where the other direction speaks; text runs at their line feeds.
        if (!text_) flush(&run == &rx_ ? tx_ : rx_);
        for (uint8_t b : data) {
            if (run.bytes.empty()) run.at = Clock::now();
            run.bytes.push_back(b);
            if ((text_ && b == '\n') || run.bytes.size() >= 1024) flush(run);
        }
        run.last = Clock::now();
    }
    void event(const std::string& text) {
        if (!text_) flush();
        line("EV", text, Clock::now());
    }
    // Ends runs of bytes after a pause in their direction.
    void idle(Clock::time_point now) {
        for (Run* run : {&rx_, &tx_})
            if (!run->bytes.empty() && now - run->last > kPause) flush(*run);
    }
    Clock::time_point next() const {
        Clock::time_point next = Clock::time_point::max();
        for (const Run* run : {&rx_, &tx_})
            if (!run->bytes.empty()) next = std::min(next, run->last + kPause + std::chrono::milliseconds(1));
        return next;
    }
    void flush() {
        // The older run first, so that the log keeps the order of the traffic.
        Run* first = rx_.at <= tx_.at ? &rx_ : &tx_;
        flush(*first);
        flush(first == &rx_ ? tx_ : rx_);
    }

private:
    static constexpr std::chrono::milliseconds kPause{5};
    struct Run {
        const char* name = "";
        Bytes bytes;
        Clock::time_point at, last;
    };
    void flush(Run& run) {
        if (run.bytes.empty()) return;
        std::string shown;
        if (text_) {
            shown = "\"" + rom::escape(run.bytes.data(), run.bytes.size()) + "\"";
        } else {
            size_t n = std::min<size_t>(run.bytes.size(), 32);
            char hex[4];
            for (size_t i = 0; i < n; i++) {
                std::snprintf(hex, sizeof hex, i ? " %02x" : "%02x", run.bytes[i]);
                shown += hex;
            }
            if (n < run.bytes.size()) shown += " ... (" + std::to_string(run.bytes.size()) + " bytes)";
        }
        run.bytes.clear();
        line(run.name, shown, run.at);
    }
    void line(const char* kind, const std::string& text, Clock::time_point at) {
        if (!out_) return;
        std::fprintf(out_, "%9.4f %s %s\n", std::chrono::duration<double>(at - start_).count(), kind, text.c_str());
        std::fflush(out_);
    }
    FILE* out_;
    bool text_;
    Clock::time_point start_;
    Run rx_, tx_;
};

struct Pty {
    int master = -1;
    int slave = -1;  // kept open so the master never sees a hang-up between host sessions
    std::string path, link;
};

Pty openPty(const std::string& link) {
    Pty p;
    p.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    char name[128];
    if (p.master < 0 || grantpt(p.master) < 0 || unlockpt(p.master) < 0 || ptsname_r(p.master, name, sizeof name) != 0)
        fail(std::string("pseudo-terminal: ") + std::strerror(errno));
    p.path = name;
    p.slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (p.slave < 0) fail("open " + p.path + ": " + std::strerror(errno));
    termios t{};
    tcgetattr(p.slave, &t);
    cfmakeraw(&t);
    cfsetspeed(&t, B115200);
    tcsetattr(p.slave, TCSANOW, &t);
    if (!link.empty()) {
        // Replace the symbolic link of an earlier run, never a file.
        struct stat st {};
        if (lstat(link.c_str(), &st) == 0) {
            if (!S_ISLNK(st.st_mode)) fail(link + " exists and is not a symbolic link");
            unlink(link.c_str());
        }
        if (symlink(p.path.c_str(), link.c_str()) < 0) fail("symlink " + link + ": " + std::strerror(errno));
        p.link = link;
    }
    return p;
}

// Written beside the target and renamed, so a reader sees a whole dump or the previous one.
bool writeDump(const std::string& path, const Bytes& bytes) {
    std::string tmp = path + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    ok = std::fclose(f) == 0 && ok;
    if (ok) ok = std::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) std::remove(tmp.c_str());
    return ok;
}

// How long to wait for the next due moment: none (null) when nothing is due. Paced bytes leave
// in batches at least half a millisecond apart rather than waking once per byte.
const timespec* waitFor(Clock::time_point next, Clock::time_point now, timespec& storage) {
    if (next == Clock::time_point::max()) return nullptr;
    long long us = next <= now ? 0 : std::chrono::duration_cast<std::chrono::microseconds>(next - now).count();
    if (next > now) us = std::max(us, 500LL);
    us = std::min(us, 60'000'000LL);
    storage.tv_sec = time_t(us / 1000000);
    storage.tv_nsec = long(us % 1000000) * 1000;
    return &storage;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || (std::strcmp(argv[1], "lpc") && std::strcmp(argv[1], "sdp"))) {
        std::fputs(kUsage, argc < 2 ? stderr : (std::strcmp(argv[1], "-h") ? stderr : stdout));
        return argc >= 2 && !std::strcmp(argv[1], "-h") ? 0 : 1;
    }
    bool lpc = !std::strcmp(argv[1], "lpc");
    std::string link, logPath, dumpPath;
    uint32_t baud = 0;
    rom::LpcConfig lpcConfig;
    rom::SdpConfig sdpConfig;
    for (int i = 2; i < argc; i++) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) fail(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "-p") link = value();
        else if (arg == "-l") logPath = value();
        else if (arg == "-d") dumpPath = value();
        else if (arg == "-b") {
            if (!rom::parseUnsigned(value(), baud) || baud > 4000000) fail("-b: a rate in bits per second");
        } else if (arg.find('=') != std::string::npos) {
            size_t eq = arg.find('=');
            std::string error;
            bool ok = lpc ? rom::setLpcOption(lpcConfig, arg.substr(0, eq), arg.substr(eq + 1), error)
                          : rom::setSdpOption(sdpConfig, arg.substr(0, eq), arg.substr(eq + 1), error);
            if (!ok) fail(error);
        } else {
            std::fputs(kUsage, stderr);
            return 1;
        }
    }

    FILE* logFile = stderr;
    if (!logPath.empty() && logPath != "-") {
        logFile = std::fopen(logPath.c_str(), "w");
        if (!logFile) fail("log " + logPath + ": " + std::strerror(errno));
    }

    std::unique_ptr<rom::Engine> engine;
    rom::LpcIsp* isp = nullptr;
    if (lpc) engine.reset(isp = new rom::LpcIsp(lpcConfig));
    else engine.reset(new rom::SdpEngine(rom::SdpEngine::Transport::Serial, sdpConfig));
    TrafficLog log(logFile, engine->textual());
    engine->onEvent = [&log](const std::string& text) { log.event(text); };

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGUSR1);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    int signalFd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signalFd < 0) fail(std::string("signalfd: ") + std::strerror(errno));

    Pty pty = openPty(link);
    auto dump = [&]() {
        if (dumpPath.empty()) return;
        uint32_t base = 0;
        Bytes image = engine->image(base);
        char text[64];
        std::snprintf(text, sizeof text, "0x%08X %zu bytes", base, image.size());
        log.event(std::string(writeDump(dumpPath, image) ? "dump " : "dump FAILED ") + dumpPath + " " + text);
    };

    Wire toEngine, toHost;
    toEngine.setRate(baud);
    toHost.setRate(baud);
    uint32_t rate = baud;
    Bytes unsent;  // due for the host but not yet taken by the terminal
    log.event(std::string(lpc ? "lpc" : "sdp") + " on " + pty.path + (baud ? " at " + std::to_string(baud) : ""));
    std::printf("PTY %s\nREADY\n", pty.path.c_str());
    std::fflush(stdout);

    for (;;) {
        Clock::time_point now = Clock::now();
        // Received bytes that have crossed the line go to the engine; its answers onto the line.
        Bytes in = toEngine.pop(now);
        if (!in.empty()) {
            log.bytes("RX", in);
            engine->receive(in.data(), in.size(), now);
        }
        Bytes out = engine->takeBytes(now);
        toHost.push(out, now);
        if (isp && baud && isp->baudRate() && isp->baudRate() != rate) {
            // Bytes already queued still leave at the old rate; close enough for a rate change.
            rate = isp->baudRate();
            toEngine.setRate(rate);
            toHost.setRate(rate);
        }
        Bytes due = toHost.pop(now);
        if (!due.empty()) log.bytes("TX", due);
        unsent.insert(unsent.end(), due.begin(), due.end());
        if (!unsent.empty()) {
            ssize_t n = write(pty.master, unsent.data(), unsent.size());
            if (n > 0) unsent.erase(unsent.begin(), unsent.begin() + n);
        }
        log.idle(now);

        Clock::time_point next = std::min({toEngine.next(), toHost.next(), engine->deadline(), log.next()});
        pollfd fds[2] = {{signalFd, POLLIN, 0}, {pty.master, 0, 0}};
        // Take no more input while a good deal waits to cross the line (the terminal holds the rest).
        if (toEngine.size() < 4096) fds[1].events |= POLLIN;
        if (!unsent.empty()) fds[1].events |= POLLOUT;
        timespec wait{};
        int ready = ppoll(fds, 2, waitFor(next, Clock::now(), wait), nullptr);
        if (ready < 0 && errno != EINTR) fail(std::string("poll: ") + std::strerror(errno));
        if (ready <= 0) continue;
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            if (read(signalFd, &info, sizeof info) == ssize_t(sizeof info)) {
                if (info.ssi_signo == SIGUSR1) {
                    dump();
                } else {
                    log.event("stop on signal " + std::to_string(info.ssi_signo));
                    break;
                }
            }
        }
        if (fds[1].revents & POLLIN) {
            uint8_t buffer[4096];
            ssize_t n = read(pty.master, buffer, sizeof buffer - std::min<size_t>(toEngine.size(), 4095));
            if (n > 0) toEngine.push(Bytes(buffer, buffer + n), Clock::now());
        }
    }
    dump();
    log.flush();
    if (!pty.link.empty()) unlink(pty.link.c_str());
    close(pty.slave);
    close(pty.master);
    if (logFile != stderr) std::fclose(logFile);
    return 0;
}
