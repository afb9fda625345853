// Shared helpers for the store tests: a scratch directory, BIRD files packed from a
// manifest by tools/birdtool.py, and capture of the diagnostic log.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Log.h"

namespace fs = std::filesystem;

class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (fs::temp_directory_path() / "mvstore.XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

inline std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void WriteAll(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Packs `manifest` into the BIRD file `out` with the authoring tool; fails the test when
// the tool does.
inline void PackBird(const std::string& out, const std::string& manifest) {
    std::string command = std::string(MV_PYTHON) + " " MV_SOURCE_DIR "/tools/birdtool.py pack - -o '" + out + "'";
    FILE* pipe = popen(command.c_str(), "w");
    ASSERT_NE(pipe, nullptr);
    fwrite(manifest.data(), 1, manifest.size(), pipe);
    ASSERT_EQ(pclose(pipe), 0) << "birdtool failed for:\n" << manifest;
}

// Sends the diagnostic log of the given packages to a temporary file for the test.
class LogCapture {
public:
    explicit LogCapture(uint32_t packages) : saved(Log::package_bitmask), savedFh(Log::fh), file(tmpfile()) {
        Log::package_bitmask = packages;
        Log::SetOutput(file);
    }
    ~LogCapture() {
        Log::package_bitmask = saved;
        Log::SetOutput(savedFh);
        fclose(file);
    }
    std::string Text() const {
        fflush(file);
        std::string text;
        rewind(file);
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
        fseek(file, 0, SEEK_END);
        return text;
    }
    bool Contains(const std::string& line) const { return Text().find(line) != std::string::npos; }

private:
    uint32_t saved;
    FILE* savedFh;
    FILE* file;
};

#include <signal.h>
#include <sys/resource.h>

// Caps the size of files this process writes, as a full disk would: writes past the cap
// fail with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved);
        previousHandler = signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, previousHandler);
    }

private:
    rlimit saved{};
    void (*previousHandler)(int);
};

// Names in a directory, "." and ".." left out, sorted.
inline std::vector<std::string> Listing(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}
