/*
 * Wraps a pthread in a heap-allocated handle that starts running at creation and is released only
 * by joining it.
 */
#include "aThread.h"

#include <pthread.h>
#include <unistd.h>
#include <cerrno>
#include <new>

struct aThread {
    pthread_t thread;
};

aThread* aThread_Create(aThreadFunction function, void* argument) {
    if (!function) return nullptr;
    aThread* thread = new (std::nothrow) aThread;
    if (!thread) return nullptr;
    if (pthread_create(&thread->thread, nullptr, function, argument) != 0) {
        delete thread;
        return nullptr;
    }
    return thread;
}

int aThread_Destroy(aThread** thread) {
    if (!thread || !*thread) return EINVAL;
    aThread* handle = *thread;
    *thread = nullptr;
    // The caller's pointer is already null, and the handle is freed whatever the join returns.
    int result = pthread_join(handle->thread, nullptr);
    delete handle;
    return result;
}

void aThread_Yield() { usleep(5); }
