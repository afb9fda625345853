// A fresh temporary directory per test, removed afterwards.
#pragma once
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

class ScratchTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the trailing XXXXXX in place, so pattern is both the template and, on
        // success, the path of the directory it created.
        std::string pattern = (std::filesystem::temp_directory_path() / "mvcommon.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
        // mkdtemp makes the directory owner-only (0700); this widens it to 0755.
        ASSERT_EQ(chmod(root.c_str(), 0755), 0);
    }
    void TearDown() override {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        std::filesystem::remove_all(root, ignored);
    }

    std::string at(const std::string& name) const { return root + "/" + name; }

    std::string write(const std::string& name, const std::string& content) const {
        std::string path = at(name);
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the path is returned.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    static std::string slurp(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string root;
};
