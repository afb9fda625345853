// Named, non-recursive process mutexes.
#pragma once
#include "aError.h"

typedef struct aMutex aMutex;

// Null when the name exceeds 255 characters or when allocation or initialisation fails; a null
// name means empty.
aMutex* aMutex_Create(const char* name);
const char* aMutex_Identifier(aMutex* mutex);
aErr aMutex_Destroy(aMutex** mutex);
aErr aMutex_Lock(aMutex* mutex);
aErr aMutex_TryLock(aMutex* mutex);
aErr aMutex_Unlock(aMutex* mutex);
