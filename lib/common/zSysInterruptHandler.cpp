#include "zSysInterruptHandler.h"

#include <czmq.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>

namespace {
std::mutex gRelayLock;
bool gRelayed = false;  // under gRelayLock
}  // namespace

bool zSysInterruptHandler_process() {
    if (!zsys_interrupted) return true;
    std::lock_guard<std::mutex> lock(gRelayLock);
    if (!gRelayed) {
        gRelayed = true;
        // Puts back the handlers that were in place before czmq's, then interrupts again.
        zsys_handler_reset();
        ::kill(::getpid(), SIGINT);
    }
    zsys_interrupted = 0;
    zctx_interrupted = 0;
    return false;
}
