// Runs a test body in a child process inside a network namespace of its own (loopback up and
// a veth pair 10.200.0.1/24 - 10.200.0.2/24), so that discovery multicast never leaves it.
// The parent sees the child's gtest failures as its exit status.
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

namespace privatenet {

constexpr int kUnavailable = 77;

inline bool writeText(const char* path, const char* text)
{
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::write(fd, text, std::strlen(text)) == ssize_t(std::strlen(text));
    ::close(fd);
    return ok;
}

// A new network namespace: directly as root, else inside a new user namespace.
inline bool enter()
{
    if (::unshare(CLONE_NEWNET) == 0) return true;
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
    char map[64];
    writeText("/proc/self/setgroups", "deny");
    std::snprintf(map, sizeof map, "0 %u 1", unsigned(uid));
    if (!writeText("/proc/self/uid_map", map)) return false;
    std::snprintf(map, sizeof map, "0 %u 1", unsigned(gid));
    return writeText("/proc/self/gid_map", map);
}

inline int run(const std::function<void()>& body)
{
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = ::fork();
    if (pid < 0) return kUnavailable;
    if (pid == 0) {
        if (!enter()) ::_exit(kUnavailable);
        if (std::system("ip link set lo up && ip link add va type veth peer name vb && "
                        "ip addr add 10.200.0.1/24 dev va && ip addr add 10.200.0.2/24 dev vb && "
                        "ip link set va up && ip link set vb up") != 0)
            ::_exit(kUnavailable);
        body();
        std::fflush(stdout);
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace privatenet

#define IN_PRIVATE_NET(...)                                                         \
    do {                                                                            \
        int privateNetStatus_ = privatenet::run([&] { __VA_ARGS__; });              \
        if (privateNetStatus_ == privatenet::kUnavailable)                          \
            GTEST_SKIP() << "network namespaces are not available here";            \
        EXPECT_EQ(privateNetStatus_, 0) << "the test body failed in its namespace"; \
    } while (0)
