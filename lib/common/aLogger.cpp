/*
 * Runs a callback over and over on its own thread, handing it a file opened for appending. Create
 * returns a disabled record. Enable starts the thread and Disable joins it, both under the control
 * mutex. Destroy disables the logger before it closes the file and frees the record. The thread
 * tests the atomic enabled flag before each call, and a thread-local pointer lets Disable tell
 * that it was called from inside the callback.
 */
#include "aLogger.h"

#include <atomic>
#include <mutex>
#include <new>

#include "aThread.h"

// Held in tag while the record is live; Destroy clears it before freeing.
#define aLOGGER_TAG 0xDEED

struct aLogger {
    uint16_t tag;
    uint32_t identifier;
    aFile* file;
    aLoggerCallback callback;
    aThread* thread;  // present while enabled
    std::atomic<bool> enabled;
    std::mutex control;  // serialises enabling and disabling
};

namespace {

// The logger whose thread is the calling thread, if any.
thread_local const aLogger* tRunningLogger = nullptr;

bool sValid(const aLogger* logger) { return logger && logger->tag == aLOGGER_TAG; }

void* sLoggerThread(void* argument) {
    aLogger* logger = static_cast<aLogger*>(argument);
    tRunningLogger = logger;
    while (logger->enabled.load(std::memory_order_acquire)) logger->callback(logger->file, logger->identifier);
    tRunningLogger = nullptr;
    return nullptr;
}

}  // namespace

aLogger* aLogger_Create(uint32_t identifier, aLoggerCallback callback, const char* path) {
    if (!callback || !path) return nullptr;
    aLogger* logger = new (std::nothrow) aLogger;
    if (!logger) return nullptr;
    logger->file = aFile_Open(path, aFileModeAppend);
    if (!logger->file || aFile_SetUnbuffered(logger->file) != aErrNone) {
        aFile_Close(&logger->file);
        delete logger;
        return nullptr;
    }
    logger->tag = aLOGGER_TAG;
    logger->identifier = identifier;
    logger->callback = callback;
    logger->thread = nullptr;
    logger->enabled = false;
    return logger;
}

aErr aLogger_Enable(aLogger* logger) {
    if (!sValid(logger)) return aErrParam;
    std::lock_guard<std::mutex> guard(logger->control);
    if (logger->thread) return aErrNone;
    // Set before the thread starts so that its first test sees true and the thread does not exit
    // at once.
    logger->enabled.store(true, std::memory_order_release);
    logger->thread = aThread_Create(sLoggerThread, logger);
    if (!logger->thread) {
        logger->enabled.store(false, std::memory_order_release);
        return aErrResource;
    }
    return aErrNone;
}

aErr aLogger_Disable(aLogger* logger) {
    if (!sValid(logger)) return aErrParam;
    // The callback cannot wait for its own thread to end.
    if (tRunningLogger == logger) return aErrNone;
    std::lock_guard<std::mutex> guard(logger->control);
    if (!logger->thread) return aErrNone;
    logger->enabled.store(false, std::memory_order_release);
    return aThread_Destroy(&logger->thread) == 0 ? aErrNone : aErrUnknown;
}

aErr aLogger_Destroy(aLogger** logger) {
    // A null handle or an untagged record is ignored rather than reported.
    if (!logger || !sValid(*logger)) return aErrNone;
    aErr err = aLogger_Disable(*logger);
    // A thread that could not be joined may still be using the file and the record.
    if (err != aErrNone) return err;
    aFile_Close(&(*logger)->file);
    (*logger)->tag = 0;
    delete *logger;
    *logger = nullptr;
    return aErrNone;
}
