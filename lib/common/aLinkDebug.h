// The library's two process-wide debug switches and the category bits they select.
// Both are off at start; nothing in the updater sets them. A message is printed on
// standard output (and flushed) only when the switch is on and its category bit is set.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstdio>

extern std::atomic<bool> aMoravenixDebuggingEnable;
extern std::atomic<uint32_t> aMoravenixDebuggingLevel;

enum : uint32_t {
    aDEBUG_LINK = 0x01,       // link life cycle, link table, reader and writer events
    aDEBUG_PACKETS = 0x02,    // packet traces and heartbeats
    aDEBUG_SERVER = 0x04,     // link-sharing server
    aDEBUG_MULTICAST = 0x08,  // multicast sockets
    aDEBUG_DISCOVERY = 0x10,  // discovery
    aDEBUG_CLIENT = 0x20,     // link-sharing client stream
    aDEBUG_MODULE = 0x40,     // module connection
    aDEBUG_BEACON = 0x200,    // beacon configuration
    aDEBUG_USB = 0x400,       // USB transport
};

inline bool aDebug_On(uint32_t category) {
    return aMoravenixDebuggingEnable.load(std::memory_order_relaxed) &&
           (aMoravenixDebuggingLevel.load(std::memory_order_relaxed) & category) != 0;
}

// printf-style diagnostic line under one category.
#define aDEBUG_PRINT(category, ...)   \
    do {                              \
        if (aDebug_On(category)) {    \
            std::printf(__VA_ARGS__); \
            std::fflush(stdout);      \
        }                             \
    } while (0)
