// Runs a test body in a child process inside a private network namespace of its own, so
// that multicast and broadcast never leave it. The namespace has lo up and a veth pair
// va (10.200.0.1/24) and vb (10.200.0.2/24). The child's gtest failures are printed as
// they happen; the parent sees them as the child's exit status.
#pragma once
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

namespace netns {

constexpr const char* kAddressA = "10.200.0.1";
constexpr const char* kAddressB = "10.200.0.2";
constexpr int kUnavailable = 77;

inline bool writeFile(const char* path, const char* text) {
    int fd = ::open(path, O_WRONLY);
    if (fd < 0) return false;
    bool ok = ::write(fd, text, std::strlen(text)) == static_cast<ssize_t>(std::strlen(text));
    ::close(fd);
    return ok;
}

// Enters a new network namespace: directly as root, else inside a new user namespace.
inline bool enter() {
    if (::unshare(CLONE_NEWNET) == 0) return true;
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
    char map[64];
    writeFile("/proc/self/setgroups", "deny");
    std::snprintf(map, sizeof map, "0 %u 1", unsigned(uid));
    if (!writeFile("/proc/self/uid_map", map)) return false;
    std::snprintf(map, sizeof map, "0 %u 1", unsigned(gid));
    return writeFile("/proc/self/gid_map", map);
}

// Exit status of the child: 0 passed, kUnavailable when no namespace could be made.
inline int run(const std::function<void()>& body) {
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = ::fork();
    if (pid < 0) return kUnavailable;
    if (pid == 0) {
        if (!enter()) ::_exit(kUnavailable);
        int rc = std::system(
            "ip link set lo up && ip link add va type veth peer name vb && "
            "ip addr add 10.200.0.1/24 dev va && ip addr add 10.200.0.2/24 dev vb && "
            "ip link set va up && ip link set vb up");
        if (rc != 0) ::_exit(kUnavailable);
        body();
        std::fflush(stdout);
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0) return kUnavailable;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace netns

// Runs the statements in a private namespace; skips the test where none can be made.
#define RUN_IN_NETNS(...)                                                                                     \
    do {                                                                                                      \
        int netnsStatus_ = netns::run([&] { __VA_ARGS__; });                                                  \
        if (netnsStatus_ == netns::kUnavailable) GTEST_SKIP() << "network namespaces are not available here"; \
        EXPECT_EQ(netnsStatus_, 0) << "the test body failed in its namespace";                                \
    } while (0)
