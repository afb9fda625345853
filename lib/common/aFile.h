// Buffered files behind a tagged handle.
#pragma once
#include <cstddef>
#include <cstdint>
#include "aError.h"

typedef struct aFile aFile;
typedef uint32_t aFileMode;
enum : aFileMode { aFileModeReadOnly = 0, aFileModeWriteOnly = 1, aFileModeAppend = 2 };

bool aFile_Exists(const char* path);
aFile* aFile_Open(const char* path, aFileMode mode);
// Closes and frees the handle and nulls *file; aErrIO when the close lost data.
aErr aFile_Close(aFile** file);
aErr aFile_Read(aFile* file, uint8_t* buffer, size_t length, size_t* count);
aErr aFile_Write(aFile* file, const uint8_t* data, size_t length, size_t* count);
aErr aFile_ReadLine(aFile* file, char* buffer, size_t size, size_t* length);
aErr aFile_Printf(aFile* file, const char* format, ...) __attribute__((format(printf, 2, 3)));
aErr aFile_Seek(aFile* file, long offset, int origin);
aErr aFile_GetSize(aFile* file, size_t* size);
aErr aFile_GetPosition(aFile* file, size_t* position);
aErr aFile_SetUnbuffered(aFile* file);
aErr aFile_Delete(const char* path);
