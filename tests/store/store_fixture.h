// Shared helpers for the store tests: BIRD files packed from a manifest by tools/birdtool.py,
// capture of the diagnostic log, and the scratch directory of tests/support.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../support/birdtool.h"
#include "../support/scratch_dir.h"
#include "Log.h"
#include "aScopedSetting.h"

namespace fs = std::filesystem;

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
    ProgramRun run = RunBirdtoolPack(out, manifest);
    ASSERT_EQ(run.status, 0) << "birdtool failed for:\n" << manifest << run.err;
}

// Sends the diagnostic log of the given packages to a temporary file for the test.
class LogCapture {
public:
    explicit LogCapture(uint32_t packages) : mask(Log::package_bitmask, packages) {}
    std::string Text() const {
        FILE* file = this->file.get();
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
    // Outlives the settings, so that the log never holds a closed file.
    std::unique_ptr<FILE, int (*)(FILE*)> file{tmpfile(), &fclose};
    ScopedSetting<FILE*> output{Log::fh, file.get()};
    ScopedSetting<uint32_t> mask;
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
