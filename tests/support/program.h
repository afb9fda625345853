// Programs run by tests and benchmarks. ChildProgram starts one beside the test and stops it;
// RunProgram runs one to its end and collects its standard output, standard error and exit
// status. Every wait is bounded: a program still running at its time limit is killed.
//
// Exit statuses are those of the shell: the program's exit code, 128 + the number of the
// signal that ended it (137 for a program killed at its limit), or -1 when it never started.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

struct ProgramOptions {
    // Variables to set ("NAME" -> value) or, with an empty value, to remove.
    std::map<std::string, std::string> env;
    // Working directory; the test's own when empty.
    std::string directory;
    // What the program reads on standard input; /dev/null when empty.
    std::string input;
    // Standard output: a pipe, a pseudo-terminal (for a program that must believe it writes
    // to a terminal), the test's own, or a file (created or emptied).
    enum class Output { Pipe, Terminal, Inherit, File } output = Output::Pipe;
    std::string outputFile;
    // Standard error: a pipe of its own, wherever standard output goes, or the test's own.
    enum class Errors { Pipe, WithOutput, Inherit } errors = Errors::Pipe;
    // RunProgram's time limit.
    std::chrono::milliseconds timeout = std::chrono::minutes(3);
    // Runs in the child between fork and exec (to give up privileges, say); a non-empty
    // result is why the program was not started. Only for tests that run no threads: it
    // runs in a copy of the process that holds just the calling thread.
    std::function<std::string()> inChild;
};

// The exit status (as above) of a status that waitpid reported.
inline int ProgramExitStatus(int wstatus) {
    if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
    return -1;
}

// Waits for a child process to end, at most `limit`; kills it then. Its exit status.
inline int WaitForChild(pid_t pid, std::chrono::milliseconds limit) {
    if (pid <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int wstatus = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &wstatus, WNOHANG);
        if (done == pid) return ProgramExitStatus(wstatus);
        if (done < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {}
            return ProgramExitStatus(wstatus);
        }
        poll(nullptr, 0, 5);
    }
}

class ChildProgram {
public:
    using Clock = std::chrono::steady_clock;

    ChildProgram() = default;
    // Starts args[0] (a path: no search along PATH) with the arguments that follow.
    explicit ChildProgram(const std::vector<std::string>& args, const ProgramOptions& options = {}) {
        start(args, options);
    }
    // Stops the program if it still runs.
    ~ChildProgram() {
        stop();
        closeAll();
    }
    ChildProgram(ChildProgram&& other) noexcept { *this = std::move(other); }
    ChildProgram& operator=(ChildProgram&& other) noexcept {
        if (this != &other) {
            stop();
            closeAll();
            m_pid = std::exchange(other.m_pid, -1);
            m_status = other.m_status;
            m_out = std::exchange(other.m_out, -1);
            m_err = std::exchange(other.m_err, -1);
            m_reasons = std::exchange(other.m_reasons, -1);
            m_buffer = std::move(other.m_buffer);
        }
        return *this;
    }
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    bool started() const { return m_pid > 0 || m_status != -1; }
    // Read ends of the program's standard output and standard error; -1 when not piped.
    int output() const { return m_out; }
    int errors() const { return m_err; }

    // The next line of standard output (without its newline); false at end of output or at
    // the deadline.
    bool readLine(std::string& line, Clock::time_point deadline) {
        for (;;) {
            const size_t newline = m_buffer.find('\n');
            if (newline != std::string::npos) {
                line = m_buffer.substr(0, newline);
                m_buffer.erase(0, newline + 1);
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd p{m_out, POLLIN, 0};
            if (m_out < 0 || left <= 0 || poll(&p, 1, int(left)) <= 0) return false;
            char chunk[4096];
            const ssize_t n = read(m_out, chunk, sizeof chunk);
            if (n <= 0) return false;
            m_buffer.append(chunk, size_t(n));
        }
    }

    void signal(int number) const {
        if (m_pid > 0) kill(m_pid, number);
    }
    // True while the program runs.
    bool running() {
        int wstatus = 0;
        if (m_pid > 0 && waitpid(m_pid, &wstatus, WNOHANG) == m_pid) {
            m_status = ProgramExitStatus(wstatus);
            m_pid = -1;
        }
        return m_pid > 0;
    }
    // Waits for the program to end, at most `limit`; kills it then. Its exit status.
    int wait(std::chrono::milliseconds limit) {
        if (m_pid > 0) m_status = WaitForChild(std::exchange(m_pid, -1), limit);
        return m_status;
    }
    // SIGTERM, then the wait; SIGKILL when the program has not ended within `grace`.
    int stop(std::chrono::milliseconds grace = std::chrono::seconds(20)) {
        signal(SIGTERM);
        return wait(grace);
    }
    // Why the program was not started (what ProgramOptions::inChild said); empty when it was.
    // Waits until the program has started or given up.
    std::string notStarted() {
        std::string why;
        char buffer[512];
        for (ssize_t n; m_reasons >= 0 && (n = read(m_reasons, buffer, sizeof buffer)) != 0;) {
            if (n > 0)
                why.append(buffer, size_t(n));
            else if (errno != EINTR)
                break;
        }
        return why;
    }

private:
    void start(const std::vector<std::string>& args, const ProgramOptions& options) {
        if (args.empty()) return;
        // Everything is made before the fork: the child of a process with threads may only
        // call what is safe after a fork until it execs.
        std::vector<std::string> words = args;
        std::vector<std::string> environment;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry(*e);
            if (!options.env.count(entry.substr(0, entry.find('=')))) environment.push_back(entry);
        }
        for (const auto& [name, value] : options.env)
            if (!value.empty()) environment.push_back(name + "=" + value);
        std::vector<char*> argv, envp;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        for (std::string& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);

        using Output = ProgramOptions::Output;
        using Errors = ProgramOptions::Errors;
        int in = -1, out[2] = {-1, -1}, err[2] = {-1, -1}, reasons[2] = {-1, -1};
        bool ready = true;
        if (options.input.empty()) {
            in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        } else if ((in = memfd_create("program-input", MFD_CLOEXEC)) >= 0) {
            ready = write(in, options.input.data(), options.input.size()) == ssize_t(options.input.size()) &&
                    lseek(in, 0, SEEK_SET) == 0;
        }
        ready = ready && in >= 0;
        if (options.output == Output::Pipe) {
            ready = ready && pipe2(out, O_CLOEXEC) == 0;
        } else if (options.output == Output::Terminal) {
            ready = ready && openpty(&out[0], &out[1], nullptr, nullptr, nullptr) == 0;
            for (int fd : out)
                if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
        } else if (options.output == Output::File) {
            out[1] = open(options.outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            ready = ready && out[1] >= 0;
        }
        if (options.errors == Errors::Pipe) ready = ready && pipe2(err, O_CLOEXEC) == 0;
        if (options.inChild) ready = ready && pipe2(reasons, O_CLOEXEC) == 0;
        if (ready) {
            std::fflush(nullptr);
            m_pid = fork();
        }
        if (m_pid == 0) {
            if (options.output == Output::Terminal) setsid();
            if (options.inChild) {
                const std::string why = options.inChild();
                if (!why.empty()) {
                    const ssize_t written = ::write(reasons[1], why.data(), why.size());
                    (void)written;
                    _exit(0);
                }
            }
            dup2(in, STDIN_FILENO);
            if (out[1] >= 0) dup2(out[1], STDOUT_FILENO);
            if (err[1] >= 0) dup2(err[1], STDERR_FILENO);
            if (options.errors == Errors::WithOutput) dup2(STDOUT_FILENO, STDERR_FILENO);
            if (!options.directory.empty() && chdir(options.directory.c_str()) != 0) _exit(126);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        for (int fd : {in, out[1], err[1], reasons[1]})
            if (fd >= 0) close(fd);
        m_out = out[0];
        m_err = err[0];
        m_reasons = reasons[0];
        if (m_pid < 0) closeAll();
    }

    void closeAll() {
        for (int* fd : {&m_out, &m_err, &m_reasons})
            if (*fd >= 0) close(std::exchange(*fd, -1));
    }

    pid_t m_pid = -1;
    int m_status = -1;
    int m_out = -1;
    int m_err = -1;
    int m_reasons = -1;
    std::string m_buffer;  // standard output read but not yet returned by readLine
};

struct ProgramRun {
    int status = -1;  // exit status (see above)
    bool timedOut = false;
    std::string out;  // standard output (with standard error when they go together)
    std::string err;
    double seconds = 0;   // wall-clock time from start to exit
    std::string skipped;  // why the program was not started (ProgramOptions::inChild)
};

// Runs args[0] with the arguments that follow to its end, within options.timeout.
inline ProgramRun RunProgram(const std::vector<std::string>& args, const ProgramOptions& options) {
    ProgramRun run;
    const auto start = ChildProgram::Clock::now();
    ChildProgram program(args, options);
    if (!program.started()) return run;
    // Both streams are read together so that neither fills up and blocks the program. A
    // pseudo-terminal reports EIO instead of end of file once the program has closed it.
    // After a kill at the limit, output still held open by the program's own children is
    // read for a moment more, then left.
    auto deadline = start + options.timeout;
    pollfd fds[2] = {{program.output(), POLLIN, 0}, {program.errors(), POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ChildProgram::Clock::now());
        if (left.count() <= 0) {
            if (run.timedOut) break;
            program.signal(SIGKILL);
            run.timedOut = true;
            deadline = ChildProgram::Clock::now() + std::chrono::seconds(2);
            continue;
        }
        if (fds[0].fd < 0 && fds[1].fd < 0) break;
        if (poll(fds, 2, int(left.count())) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0)
                sinks[i]->append(buffer, size_t(n));
            else if (n == 0 || errno != EINTR)
                fds[i].fd = -1;  // closed with the program
        }
    }
    // The limit holds for a program that closed its output early, too.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ChildProgram::Clock::now());
    run.status = program.wait(std::max(left, std::chrono::milliseconds(0)));
    if (run.status == 128 + SIGKILL && ChildProgram::Clock::now() >= deadline) run.timedOut = true;
    run.seconds = std::chrono::duration<double>(ChildProgram::Clock::now() - start).count();
    run.skipped = program.notStarted();
    if (!run.skipped.empty()) run.status = -1;
    return run;
}

// The common case: changes to the environment, a terminal, a time limit in seconds.
inline ProgramRun RunProgram(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                             bool terminal = false, int timeoutSeconds = 180) {
    ProgramOptions options;
    options.env = env;
    if (terminal) options.output = ProgramOptions::Output::Terminal;
    options.timeout = std::chrono::seconds(timeoutSeconds);
    return RunProgram(args, options);
}
