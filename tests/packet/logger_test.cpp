/*
 * Tests aLogger, which opens a file for appending and calls a callback with that file and an
 * identifier over and over on its own thread while enabled. Enable, Disable and Destroy are
 * checked for repeats, for Destroy on a running logger, and for a Disable issued from inside the
 * callback, along with invalid arguments.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "aLogger.h"

namespace {

// The callback has no user reference, so its observations live here.
std::atomic<int> gCalls{0};
std::atomic<uint32_t> gIdentifier{0};
std::atomic<aLogger*> gSelf{nullptr};
std::atomic<int> gSelfDisableResult{-1};

void countingCallback(aFile* file, uint32_t identifier) {
    // The post-increment numbers the calls 0, 1, 2 and so on; only the first three write a line,
    // which fixes the file's expected contents.
    int call = gCalls++;
    gIdentifier = identifier;
    if (call < 3) aFile_Printf(file, "line %d\n", call);
    // When a test sets gSelf, the callback disables its own logger and records the result.
    if (aLogger* self = gSelf.load()) gSelfDisableResult = static_cast<int>(aLogger_Disable(self));
    std::this_thread::yield();
}

void waitForCalls(int atLeast) {
    while (gCalls < atLeast) std::this_thread::yield();
}

// True when no callback ran while this thread yielded for a while: no logger thread is
// left running.
bool callsStayAt(int calls) {
    // 20000 yields without a new call is taken as showing that no logger thread is left running.
    for (int i = 0; i < 20000; i++) std::this_thread::yield();
    return gCalls == calls;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class Logger : public ::testing::Test {
protected:
    void SetUp() override {
        gCalls = 0;
        gIdentifier = 0;
        gSelf = nullptr;
        gSelfDisableResult = -1;
        // The process id keeps concurrent runs apart, and the "earlier" line shows whether the
        // logger appends.
        path = std::string(MV_BINARY_DIR) + "/logger_test_" + std::to_string(getpid()) + ".log";
        std::ofstream(path) << "earlier\n";
    }
    void TearDown() override { unlink(path.c_str()); }
    std::string path;
};

TEST_F(Logger, EnableDisableAndDestroy) {
    aLogger* logger = aLogger_Create(42, countingCallback, path.c_str());
    ASSERT_NE(logger, nullptr);
    // Disabling a logger that never ran succeeds and runs no callback.
    EXPECT_EQ(aLogger_Disable(logger), aErrNone);  // never enabled
    EXPECT_EQ(gCalls, 0);

    ASSERT_EQ(aLogger_Enable(logger), aErrNone);
    EXPECT_EQ(aLogger_Enable(logger), aErrNone);  // already running: no second thread
    // Five calls show the callback goes on after the three that write.
    waitForCalls(5);
    EXPECT_EQ(gIdentifier, 42u);
    ASSERT_EQ(aLogger_Disable(logger), aErrNone);
    int afterDisable = gCalls;
    EXPECT_TRUE(callsStayAt(afterDisable));
    EXPECT_EQ(aLogger_Disable(logger), aErrNone);

    ASSERT_EQ(aLogger_Enable(logger), aErrNone);
    waitForCalls(afterDisable + 1);
    // Destroying a running logger stops it first.
    EXPECT_EQ(aLogger_Destroy(&logger), aErrNone);
    EXPECT_EQ(logger, nullptr);
    EXPECT_TRUE(callsStayAt(gCalls));

    // Appended after what was there, unbuffered, so complete once the logger is gone.
    EXPECT_EQ(readFile(path), "earlier\nline 0\nline 1\nline 2\n");
}

TEST_F(Logger, DisableFromTheCallbackDoesNothing) {
    aLogger* logger = aLogger_Create(1, countingCallback, path.c_str());
    ASSERT_NE(logger, nullptr);
    gSelf = logger;
    ASSERT_EQ(aLogger_Enable(logger), aErrNone);
    // gSelf was set before Enable, so the first call already disabled the logger; reaching three
    // calls shows it kept running.
    waitForCalls(3);  // still running after disabling itself
    EXPECT_EQ(gSelfDisableResult, static_cast<int>(aErrNone));
    // Cleared before Destroy so later callbacks stop calling Disable on this logger.
    gSelf = nullptr;
    EXPECT_EQ(aLogger_Destroy(&logger), aErrNone);
    EXPECT_EQ(logger, nullptr);
}

TEST_F(Logger, InvalidArguments) {
    // An unopenable path, a null callback or a null path each gives no logger.
    EXPECT_EQ(aLogger_Create(1, countingCallback, "/nonexistent-dir/x.log"), nullptr);
    EXPECT_EQ(aLogger_Create(1, nullptr, path.c_str()), nullptr);
    EXPECT_EQ(aLogger_Create(1, countingCallback, nullptr), nullptr);
    EXPECT_EQ(aLogger_Enable(nullptr), aErrParam);
    EXPECT_EQ(aLogger_Disable(nullptr), aErrParam);
    aLogger* none = nullptr;
    // Unlike aPacket_Destroy, a null pointer or a pointer to null gives aErrNone.
    EXPECT_EQ(aLogger_Destroy(&none), aErrNone);
    EXPECT_EQ(aLogger_Destroy(nullptr), aErrNone);
}

}  // namespace
