/*
 * Trace output. A line passes when its package is 0 or shares a bit with the active mask. It is
 * then formatted through FormatPrintable and written to the stream set by SetOutput, and is
 * dropped while no stream is set. When timestamping is on and the format is longer than 10
 * characters, a UTC stamp goes to stdout first, even without a stream.
 */
#include "Log.h"

#include <cstdarg>
#include <cstring>
#include <ctime>

#include "PrintableText.h"

FILE* Log::fh = nullptr;
uint32_t Log::package_bitmask = 0;
bool Log::timestamped = false;
const char* const Log::TIMESTAMP_FORMAT = "%Y:%m:%d:%H:%M:%S";
const char* const Log::SEPARATOR = " | ";

void Log::log(uint32_t package, const char* format, ...) {
    if (package != 0 && (package & package_bitmask) == 0) return;
    if (timestamped && std::strlen(format) > 10) {
        char stamp[128];
        time_t now = time(nullptr);
        struct tm utc;
        gmtime_r(&now, &utc);
        if (strftime(stamp, sizeof stamp, TIMESTAMP_FORMAT, &utc) > 0) {
            fputs(stamp, stdout);
            fputs(SEPARATOR, stdout);
        }
    }
    if (fh == nullptr) return;
    // Trace lines carry what servers, modules and chips sent: made printable like messages.
    char buffer[2048];
    va_list args;
    va_start(args, format);
    const size_t length = FormatPrintable(buffer, sizeof buffer, format, args);
    va_end(args);
    fwrite(buffer, 1, length, fh);
}

void Log::SetOutput(FILE* stream) { fh = stream; }
void Log::ActivatePackage(uint32_t bits) { package_bitmask |= bits; }
void Log::DeactivatePackage(uint32_t bits) { package_bitmask &= ~bits; }
