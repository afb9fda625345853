// Logger: a background thread that calls a callback over and over while enabled, handing
// it an output file opened for appending, unbuffered. The callback decides how much to
// write per call and must return promptly when there is nothing to write.
#pragma once
#include <cstdint>
#include "aError.h"
#include "aFile.h"

typedef void (*aLoggerCallback)(aFile* file, uint32_t identifier);

typedef struct aLogger aLogger;

// Returns a disabled logger; null when the callback is null, the file cannot be opened
// or memory runs out.
aLogger* aLogger_Create(uint32_t identifier, aLoggerCallback callback, const char* path);
// Starts the thread; already enabled is success.
aErr aLogger_Enable(aLogger* logger);
// Stops the thread and waits for it to end; not enabled is success. From the logger's
// own thread (inside the callback) it does nothing and succeeds.
aErr aLogger_Disable(aLogger* logger);
// Disables, closes the file, frees the logger and nulls the pointer. An invalid logger
// is ignored.
aErr aLogger_Destroy(aLogger** logger);
