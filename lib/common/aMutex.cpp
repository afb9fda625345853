/*
 * Wraps a pthread mutex with default attributes together with a copy of its name, at most 255
 * characters. Lock, TryLock, Unlock and Destroy each pass the pthread result through a switch that
 * maps known error codes to aErr values and all others to aErrUnknown.
 */
#include "aMutex.h"

#include <pthread.h>
#include <cerrno>
#include <cstring>
#include <new>

namespace {
constexpr size_t kMaxName = 255;
}

struct aMutex {
    pthread_mutex_t mutex;
    char name[kMaxName + 1];
};

aMutex* aMutex_Create(const char* name) {
    if (!name) name = "";
    // strnlen reads at most 256 bytes, so a name of 256 or more characters gives 256 and is
    // refused.
    size_t length = strnlen(name, kMaxName + 1);
    if (length > kMaxName) return nullptr;
    aMutex* mutex = new (std::nothrow) aMutex;
    if (!mutex) return nullptr;
    memcpy(mutex->name, name, length);
    mutex->name[length] = '\0';
    if (pthread_mutex_init(&mutex->mutex, nullptr) != 0) {
        delete mutex;
        return nullptr;
    }
    return mutex;
}

const char* aMutex_Identifier(aMutex* mutex) { return mutex ? mutex->name : nullptr; }

aErr aMutex_Destroy(aMutex** mutex) {
    if (!mutex) return aErrParam;
    // The caller's pointer is nulled before anything else, even when it already held null.
    aMutex* handle = *mutex;
    *mutex = nullptr;
    if (!handle) return aErrParam;
    int result = pthread_mutex_destroy(&handle->mutex);
    // The record is freed whatever pthread returns; the result only chooses the error code.
    delete handle;
    switch (result) {
        case 0:
            return aErrNone;
        case EAGAIN:
            return aErrResource;
        case EBUSY:
            return aErrBusy;
        case EINVAL:
            return aErrParam;
        default:
            return aErrUnknown;
    }
}

aErr aMutex_Lock(aMutex* mutex) {
    if (!mutex) return aErrParam;
    switch (pthread_mutex_lock(&mutex->mutex)) {
        case 0:
            return aErrNone;
        case EINVAL:
            return aErrParam;
        // EDEADLK is pthread reporting that the calling thread already holds the mutex.
        case EDEADLK:
            return aErrDuplicate;
        default:
            return aErrUnknown;
    }
}

aErr aMutex_TryLock(aMutex* mutex) {
    if (!mutex) return aErrParam;
    switch (pthread_mutex_trylock(&mutex->mutex)) {
        case 0:
            return aErrNone;
        case EBUSY:
            return aErrBusy;
        case EINVAL:
            return aErrParam;
        default:
            return aErrUnknown;
    }
}

aErr aMutex_Unlock(aMutex* mutex) {
    if (!mutex) return aErrParam;
    switch (pthread_mutex_unlock(&mutex->mutex)) {
        case 0:
            return aErrNone;
        case EPERM:
            return aErrPermission;
        case EINVAL:
            return aErrParam;
        default:
            return aErrUnknown;
    }
}
