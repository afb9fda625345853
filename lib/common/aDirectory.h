// Directories and paths ("/" separated).
#pragma once
#include <cstddef>
#include <cstdint>
#include "aError.h"

struct aDirectoryListData {
    const char* path;  // full path, valid only during the callback
    uint32_t size;     // size in bytes, truncated to 32 bits
    bool isDirectory;
};
typedef bool (*aDirectoryListCallback)(const aDirectoryListData* data, void* reference);

bool aDirectory_Exists(const char* path);
aErr aDirectory_Ensure(const char* path, uint16_t mode);
// Calls callback for every entry ("." and ".." included) with its full path, as lstat
// sees it: a symbolic link is reported as itself, never followed. aErrNotFound when the
// directory cannot be opened; aErrFileNameLength (a path too long for the system) or
// aErrIO when an entry could not be looked at, after the others were listed.
aErr aDirectory_List(const char* path, aDirectoryListCallback callback, void* reference);
aErr aDirectory_Delete(const char* path);
// Removes the directory and everything under it; links are removed, not followed.
aErr aDirectory_DeleteTree(const char* path);
aErr aDirectory_CWD(char* buffer, size_t size);
aErr aDirectory_ExecutableFilePath(char* buffer, size_t size);
// The user's home from the user database, else from "HOME". Stores an empty
// text and gives aErrNotFound when neither names one, aErrOverrun when it does
// not fit in size - 1 characters.
aErr aDirectory_GetHomeDirectory(char* buffer, size_t size);
aErr aDirectory_JoinPath(char* buffer, size_t size, const char* first, const char* second);
// Joins up to ten components; the list after `first` ends with a null pointer.
aErr aDirectory_BuildPath(char* buffer, size_t size, const char* first, ...);
