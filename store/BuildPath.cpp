/*
 * Reads components until a null pointer; a null first starts the path empty, slashes still added.
 */
#include "BuildPath.h"

#include <cstdarg>

std::string BuildPath(const char* first, ...) {
    std::string path = first ? first : "";
    va_list args;
    va_start(args, first);
    while (const char* component = va_arg(args, const char*)) {
        path += '/';
        path += component;
    }
    va_end(args);
    return path;
}
