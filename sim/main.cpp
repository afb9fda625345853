// mvsim: the virtual Moravenix module. See sim/README.md.
#include <fcntl.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "atomicfile.h"
#include "config.h"
#include "simulator.h"

namespace {

// The self-pipe that turns SIGTERM and SIGINT into something the run loop can read: the handler
// writes to stopPipe[1], and the read end stopPipe[0] is handed to Simulator::run.
int stopPipe[2] = {-1, -1};

// Makes a single write, which is allowed inside a signal handler. The byte's value carries no
// meaning, and the write's result is dropped.
void onSignal(int) {
    char c = 1;
    ssize_t ignored = write(stopPipe[1], &c, 1);
    (void)ignored;
}

const char* const kUsage =
    "usage: mvsim [-c CONFIG] [-l LOG] [-r READYFILE]\n"
    "  -c CONFIG     configuration file (default: one module on a free TCP port of 127.0.0.1)\n"
    "  -l LOG        traffic log file, \"-\" for standard error (overrides the configuration)\n"
    "  -r READYFILE  also write the ready announcement to this file once everything listens\n"
    "Prints one line per transport (TCP, PTY, DISCOVERY) and then READY on standard output;\n"
    "stops cleanly on SIGTERM or SIGINT.\n";

}  // namespace

int main(int argc, char** argv) {
    std::string configPath, logPath, readyPath;
    bool logGiven = false;
    int opt;
    // -h prints the usage on standard output and succeeds. An unknown option or a missing argument
    // lands in default and fails with status 1.
    while ((opt = getopt(argc, argv, "c:l:r:h")) != -1) {
        switch (opt) {
            case 'c':
                configPath = optarg;
                break;
            case 'l':
                logPath = optarg;
                logGiven = true;
                break;
            case 'r':
                readyPath = optarg;
                break;
            case 'h':
                std::fputs(kUsage, stdout);
                return 0;
            default:
                std::fputs(kUsage, stderr);
                return 1;
        }
    }
    if (optind != argc) {
        std::fputs(kUsage, stderr);
        return 1;
    }

    mvsim::Config config;
    try {
        // Without -c the built-in default is used. A file that fails to load ends the run, with
        // the path and the reason on standard error.
        config = configPath.empty() ? mvsim::defaultConfig() : mvsim::loadConfig(configPath);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "mvsim: %s: %s\n", configPath.c_str(), e.what());
        return 1;
    }
    // -l overrides the configured log even when given as "-". An empty path or "-" keeps the log
    // on standard error.
    if (!logGiven) logPath = config.logPath;
    FILE* logFile = stderr;
    if (!logPath.empty() && logPath != "-") {
        logFile = std::fopen(logPath.c_str(), "w");
        if (!logFile) {
            std::fprintf(stderr, "mvsim: cannot write log %s: %s\n", logPath.c_str(), std::strerror(errno));
            return 1;
        }
    }

    // The pipe has to exist before the handlers are installed, because the handler writes to
    // stopPipe[1]. O_CLOEXEC keeps both ends from being inherited across an exec.
    if (pipe2(stopPipe, O_CLOEXEC) < 0) {
        std::perror("mvsim: pipe");
        return 1;
    }
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // With SIGPIPE ignored, writing to a peer that has hung up fails with EPIPE instead of ending
    // the process.
    signal(SIGPIPE, SIG_IGN);

    int status = 0;
    {
        // A log that goes to /dev/null is not made at all: every packet would be formatted for it.
        mvsim::EventLog log(logPath == "/dev/null" ? nullptr : logFile);
        mvsim::Simulator sim(config, log);
        try {
            sim.start();
            // The announcement is flushed before the ready file is written, and both happen only
            // after start returned. If the ready file cannot be written, the loop never runs and
            // the status is 1.
            std::string ready = sim.announcement();
            std::fputs(ready.c_str(), stdout);
            std::fflush(stdout);
            if (!readyPath.empty() && !mvsim::writeFileAtomically(readyPath, ready.data(), ready.size())) {
                std::fprintf(stderr, "mvsim: cannot write %s\n", readyPath.c_str());
                status = 1;
            } else {
                sim.run(stopPipe[0]);
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "mvsim: %s\n", e.what());
            status = 1;
        }
    }
    // Runs after the block, so the log and simulator that used the file are already destroyed.
    // Standard error itself is never closed.
    if (logFile != stderr) std::fclose(logFile);
    return status;
}
