// Runs test code as another user, in a child process: the one place where tests give up
// root's privileges. Where that cannot be done (no root, a user that cannot reach what the
// test needs, a refused switch) the outcome says why, for the test to skip with.
#pragma once
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace privilege {

struct User {
    uid_t uid;
    gid_t gid;
    std::string name;
};

struct Outcome {
    int status = -1;      // what the body returned (0-255), or the program it ran
    std::string skipped;  // why the body did not run; empty when it ran
};

// The account "nobody" (65534 when the user database has none).
inline User nobody() {
    const passwd* entry = getpwnam("nobody");
    if (entry) return {entry->pw_uid, entry->pw_gid, "nobody"};
    return {65534, 65534, "nobody"};
}

// The user the test runs as.
inline User self() { return {geteuid(), getegid(), "the test's own user"}; }

// In a child process: leaves every supplementary group, then takes the group and the
// user, and checks that root's privileges cannot be taken back. Empty when it worked,
// else what failed.
inline std::string drop(const User& user) {
    auto failed = [&](const char* step) {
        return std::string(step) + " for " + user.name + ": " + std::strerror(errno);
    };
    if (setgroups(0, nullptr) != 0) return failed("setgroups");
    if (setgid(user.gid) != 0) return failed("setgid");
    if (setuid(user.uid) != 0) return failed("setuid");
    if (getuid() != user.uid || geteuid() != user.uid || getegid() != user.gid)
        return "the switch to " + user.name + " did not take";
    if (user.uid != 0 && setuid(0) == 0) return "root's privileges came back after switching to " + user.name;
    return {};
}

// In a child process: becomes `user` unless it already runs as that user, then checks that
// it reaches every path. Empty when it worked, else why the child cannot go on.
inline std::string become(const User& user, const std::vector<std::string>& reach = {}) {
    if (geteuid() != user.uid) {
        if (geteuid() != 0) return "running as " + user.name + " needs root";
        std::string why = drop(user);
        if (!why.empty()) return why;
    }
    for (const std::string& path : reach)
        if (access(path.c_str(), F_OK) != 0)
            return user.name + " cannot reach " + path + " (" + std::strerror(errno) + ")";
    return {};
}

namespace detail {

// Forks; the child becomes `user` and runs body. A reason to skip travels back through a
// pipe that an exec in body closes.
inline Outcome run(const User& user, const std::function<int()>& body, const std::vector<std::string>& reach) {
    Outcome outcome;
    int reasons[2];
    if (pipe2(reasons, O_CLOEXEC) != 0) {
        outcome.skipped = std::string("no pipe: ") + std::strerror(errno);
        return outcome;
    }
    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        close(reasons[0]);
        std::string why = become(user, reach);
        if (!why.empty()) {
            ssize_t written = write(reasons[1], why.data(), why.size());
            (void)written;
            _exit(0);
        }
        int result = body();
        std::fflush(nullptr);
        _exit(result & 0xFF);
    }
    close(reasons[1]);
    if (child < 0) {
        close(reasons[0]);
        outcome.skipped = std::string("cannot fork: ") + std::strerror(errno);
        return outcome;
    }
    char buffer[512];
    for (ssize_t n; (n = read(reasons[0], buffer, sizeof buffer)) != 0;) {
        if (n > 0)
            outcome.skipped.append(buffer, size_t(n));
        else if (errno != EINTR)
            break;
    }
    close(reasons[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    if (outcome.skipped.empty()) outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return outcome;
}

}  // namespace detail

// Runs body in a child process as `user`; needs root unless the test already runs as that
// user. reach lists paths the user must be able to get to (the program it runs, say).
inline Outcome runAs(const User& user, const std::function<int()>& body, const std::vector<std::string>& reach = {}) {
    if (geteuid() != user.uid && geteuid() != 0) return {-1, "running as " + user.name + " needs root"};
    return detail::run(user, body, reach);
}

// Runs body in a child process without root's privileges: as nobody when the test runs as
// root, as the test's own user otherwise.
inline Outcome runUnprivileged(const std::function<int()>& body, const std::vector<std::string>& reach = {}) {
    return detail::run(geteuid() != 0 ? self() : nobody(), body, reach);
}

}  // namespace privilege

// Skips the calling test, with the reason, when the body of the outcome could not run.
#define SKIP_UNLESS_RAN(outcome) \
    if (!(outcome).skipped.empty()) GTEST_SKIP() << (outcome).skipped
