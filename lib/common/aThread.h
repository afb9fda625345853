// Threads created running and destroyed by joining.
#pragma once

typedef struct aThread aThread;
typedef void* (*aThreadFunction)(void* argument);

aThread* aThread_Create(aThreadFunction function, void* argument);
// Joins the thread and frees the handle; returns the join result (EINVAL for no handle).
int aThread_Destroy(aThread** thread);
void aThread_Yield();
