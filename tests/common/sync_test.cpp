/*
 * Exercises the mutex, thread and time wrappers: mutex names up to a length limit, refusal of null
 * handles, mutual exclusion across four threads, try-lock under contention, and clock and sleep
 * bounds. Worker threads receive one Shared struct by pointer and write its fields. The main
 * thread reads those fields only after aThread_Destroy returns, so the checks depend on Destroy
 * waiting for the thread to finish.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "aMutex.h"
#include "aThread.h"
#include "aTime.h"

TEST(Mutex, NamesAndNullHandles) {
    struct Case {
        std::string name;
        bool created;
    };
    const Case cases[] = {
        {"", true}, {"link table", true}, {std::string(255, 'm'), true}, {std::string(256, 'm'), false}};
    for (const Case& c : cases) {
        aMutex* mutex = aMutex_Create(c.name.c_str());
        EXPECT_EQ(mutex != nullptr, c.created) << c.name.size();
        if (!mutex) continue;
        EXPECT_EQ(aMutex_Identifier(mutex), c.name);
        EXPECT_EQ(aMutex_Destroy(&mutex), aErrNone);
        EXPECT_EQ(mutex, nullptr);
        // Destroy clears the handle, so this second call sees null and returns aErrParam.
        EXPECT_EQ(aMutex_Destroy(&mutex), aErrParam);
    }
    aMutex* unnamed = aMutex_Create(nullptr);
    ASSERT_NE(unnamed, nullptr);
    EXPECT_STREQ(aMutex_Identifier(unnamed), "");
    EXPECT_EQ(aMutex_Destroy(&unnamed), aErrNone);

    EXPECT_EQ(aMutex_Lock(nullptr), aErrParam);
    EXPECT_EQ(aMutex_TryLock(nullptr), aErrParam);
    EXPECT_EQ(aMutex_Unlock(nullptr), aErrParam);
    EXPECT_EQ(aMutex_Destroy(nullptr), aErrParam);
}

namespace {
struct Shared {
    aMutex* mutex;
    int counter = 0;
    aErr tryLockResult = aErrNone;
};

void* sIncrement(void* argument) {
    Shared* shared = static_cast<Shared*>(argument);
    for (int i = 0; i < 1000; ++i) {
        aMutex_Lock(shared->mutex);
        ++shared->counter;
        aMutex_Unlock(shared->mutex);
        // Yields at i = 0, 100, …, 900, ten times per thread, so the threads interleave.
        if (i % 100 == 0) aThread_Yield();
    }
    return nullptr;
}

void* sTryLock(void* argument) {
    Shared* shared = static_cast<Shared*>(argument);
    shared->tryLockResult = aMutex_TryLock(shared->mutex);
    return nullptr;
}
}  // namespace

TEST(Mutex, SerialisesThreads) {
    Shared shared;
    shared.mutex = aMutex_Create("counter");
    ASSERT_NE(shared.mutex, nullptr);
    aThread* threads[4];
    for (aThread*& thread : threads) {
        thread = aThread_Create(sIncrement, &shared);
        ASSERT_NE(thread, nullptr);
    }
    for (aThread*& thread : threads) {
        EXPECT_EQ(aThread_Destroy(&thread), 0);
        EXPECT_EQ(thread, nullptr);
    }
    // Four threads of 1000 increments each; any increment lost to unserialised access would leave
    // fewer than 4000.
    EXPECT_EQ(shared.counter, 4000);

    // Held here, so another thread's try fails without waiting.
    ASSERT_EQ(aMutex_Lock(shared.mutex), aErrNone);
    aThread* other = aThread_Create(sTryLock, &shared);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(aThread_Destroy(&other), 0);
    // If TryLock waited instead of returning aErrBusy, aThread_Destroy above would never return,
    // since the lock stays held until the unlock below.
    EXPECT_EQ(shared.tryLockResult, aErrBusy);
    EXPECT_EQ(aMutex_Unlock(shared.mutex), aErrNone);
    EXPECT_EQ(aMutex_TryLock(shared.mutex), aErrNone);
    EXPECT_EQ(aMutex_Unlock(shared.mutex), aErrNone);
    EXPECT_EQ(aMutex_Destroy(&shared.mutex), aErrNone);
}

TEST(Thread, RefusesMissingFunctionAndHandle) {
    EXPECT_EQ(aThread_Create(nullptr, nullptr), nullptr);
    aThread* none = nullptr;
    EXPECT_NE(aThread_Destroy(&none), 0);
    EXPECT_NE(aThread_Destroy(nullptr), 0);
}

TEST(Time, TicksAndSleep) {
    using namespace std::chrono;
    uint64_t wall = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    uint64_t ticks = aTime_GetMSTicks();
    // wall is read first, so ticks may trail it only by the 5 ms slack, while the upper bound
    // allows 5 s; the ticks are therefore wall-clock milliseconds since the epoch.
    EXPECT_GE(ticks + 5, wall);
    EXPECT_LE(ticks, wall + 5000);

    for (uint64_t ms : {0u, 1u, 25u}) {
        auto start = steady_clock::now();
        aTime_MSSleep(ms);
        // Only a lower bound is checked; the 0 ms case passes as long as the call returns.
        EXPECT_GE(steady_clock::now() - start, milliseconds(ms));
    }
}
