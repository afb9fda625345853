// The virtual module program (mvsim) for a test (mvsim_process.h). When the test has failed,
// the traffic log goes to standard error as the helper ends, so that the failure shows what
// the module saw.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mvsim_process.h"

class SimProcess : public MvsimProcess {
public:
    // `program`: the mvsim executable; suites that run it define MVSIM_PROGRAM.
    explicit SimProcess(const std::string& config, const std::string& program = defaultProgram())
        : MvsimProcess(config, program) {}
    ~SimProcess() {
        stop();
        if (!::testing::Test::HasFailure()) return;
        const std::vector<std::string> log = logLines();
        if (log.empty()) return;
        std::fprintf(stderr, "--- mvsim traffic log\n");
        for (const auto& l : log) std::fprintf(stderr, "%s\n", l.c_str());
        std::fprintf(stderr, "--- end of the mvsim traffic log\n");
    }

private:
    static std::string defaultProgram() {
#ifdef MVSIM_PROGRAM
        return MVSIM_PROGRAM;
#else
        return "";
#endif
    }
};
