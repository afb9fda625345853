#include "UpdaterDisplayInterface.h"

#include <cstdarg>

#include "PrintableText.h"

// Every message line passes here: text from outside in its arguments is made printable.
void UpdaterDisplayInterface::message(int level, const char* format, ...) {
    if (muted) return;
    char buffer[2048];  // longer messages are cut at 2047 characters
    va_list args;
    va_start(args, format);
    FormatPrintable(buffer, sizeof buffer, format, args);
    va_end(args);
    if (level == ERROR) {
        error_message(buffer);
    } else {
        info_message(buffer);
    }
}
