/*
 * Formats a printf-style message into a fixed buffer and sends it by level: ERROR to
 * error_message, any other level to info_message, nothing while muted.
 */
#include "UpdaterDisplayInterface.h"

#include <cstdarg>
#include <cstdio>

void UpdaterDisplayInterface::message(int level, const char* format, ...) {
    if (muted) return;
    char buffer[2048];  // longer messages are cut at 2047 characters
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0) buffer[0] = '\0';
    if (level == ERROR) {
        error_message(buffer);
    } else {
        info_message(buffer);
    }
}
