// A fresh temporary directory per test, removed afterwards.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs check in a child process without root's privileges (as uid, "nobody" by
// default, when started as root) and returns what it returned (0-255), or -1.
inline int asUnprivileged(const std::function<int()>& check, uid_t uid = 65534) {
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        if (geteuid() == 0 && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(255);
        int result = check();
        fflush(nullptr);
        _exit(result & 0xFF);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

class ScratchTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "mvcommon.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
        ASSERT_EQ(chmod(root.c_str(), 0755), 0);
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    std::string at(const std::string& name) const { return root + "/" + name; }

    std::string write(const std::string& name, const std::string& content) const {
        std::string path = at(name);
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    static std::string slurp(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string root;
};
