#include "aTime.h"

#include <sys/time.h>
#include <time.h>
#include <algorithm>
#include <cerrno>

namespace {
// Longest single wait, in milliseconds (a slice stays below one second).
constexpr uint64_t kSliceMS = 999;
}  // namespace

uint64_t aTime_GetMSTicks() {
    struct timeval now;
    if (gettimeofday(&now, nullptr) != 0) return 0;
    uint64_t ticks = uint64_t(now.tv_sec) * 1000u + uint64_t(now.tv_usec) / 1000u;
    return ticks == UINT64_MAX ? 0 : ticks;
}

void aTime_MSSleep(uint64_t milliseconds) {
    while (milliseconds > 0) {
        uint64_t slice = std::min(milliseconds, kSliceMS);
        struct timespec wait {
            0, long(slice * 1000000u)
        };
        struct timespec left;
        // A signal cuts a wait short; resume with what is left.
        while (nanosleep(&wait, &left) != 0 && errno == EINTR) wait = left;
        milliseconds -= slice;
    }
}
