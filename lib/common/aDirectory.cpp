#include "aDirectory.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {
constexpr char kSeparator = '/';
constexpr size_t kListPathSize = 2048;  // aDirectory_DeleteTree
constexpr int kMaxComponents = 10;

bool sIsDirectory(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates one directory level. An existing directory (also one made meanwhile
// by someone else) is fine; anything else, including an existing non-directory,
// is a failure.
bool sMakeLevel(const char* path, mode_t mode) {
    if (sIsDirectory(path)) return true;
    if (mkdir(path, mode) == 0) return true;
    return errno == EEXIST && sIsDirectory(path);
}

aErr sBuildPath(char* buffer, size_t size, const char* first, va_list args) {
    if (buffer && size != 0) buffer[0] = '\0';
    if (!buffer || size == 0 || !first || buffer == first) return aErrParam;

    const char* components[kMaxComponents];
    int count = 0;
    components[count++] = first;
    for (const char* next = va_arg(args, const char*); next; next = va_arg(args, const char*)) {
        if (count == kMaxComponents || next == buffer) return aErrParam;
        components[count++] = next;
    }

    size_t length = strlen(first);
    if (length >= size - 1) return aErrOverrun;
    memcpy(buffer, first, length + 1);

    for (int i = 1; i < count; ++i) {
        const char* part = components[i];
        size_t room = size - length - 1;
        // An empty buffer gets no separator: joining "" and "b" stays relative.
        if (room > 1 && length != 0 && buffer[length - 1] != kSeparator && part[0] != kSeparator) {
            buffer[length++] = kSeparator;
            buffer[length] = '\0';
            room -= 1;
        }
        size_t partLength = strlen(part);
        if (partLength >= room) return aErrOverrun;
        memcpy(buffer + length, part, partLength + 1);
        length += partLength;
    }
    return aErrNone;
}
}  // namespace

bool aDirectory_Exists(const char* path) { return path && sIsDirectory(path); }

aErr aDirectory_Ensure(const char* path, uint16_t mode) {
    if (!path || path[0] == '\0') return aErrParam;
    if (sIsDirectory(path)) return aErrNone;

    std::string copy(path);
    // Walk back to the longest prefix that already is a directory.
    size_t start = 0;
    for (size_t cut = copy.rfind(kSeparator); cut != std::string::npos;
         cut = cut == 0 ? std::string::npos : copy.rfind(kSeparator, cut - 1)) {
        copy[cut] = '\0';
        bool exists = cut != 0 && sIsDirectory(copy.c_str());
        copy[cut] = kSeparator;
        if (exists) {
            start = cut + 1;
            break;
        }
    }

    // Create every missing level after it, then the full path.
    for (size_t at = start; at < copy.size(); ++at) {
        if (copy[at] != kSeparator || at == 0 || copy[at - 1] == kSeparator) continue;
        copy[at] = '\0';
        bool made = sMakeLevel(copy.c_str(), mode);
        copy[at] = kSeparator;
        if (!made) return aErrPermission;
    }
    return sMakeLevel(copy.c_str(), mode) ? aErrNone : aErrPermission;
}

aErr aDirectory_List(const char* path, aDirectoryListCallback callback, void* reference) {
    if (!path || !callback) return aErrParam;
    DIR* dir = opendir(path);
    if (!dir) return aErrNotFound;
    // Entries are described as they are, links included: a listing never follows a link
    // out of the directory. An entry that cannot be looked at is reported in the result,
    // never skipped silently; one that has gone meanwhile is simply no longer there.
    aErr result = aErrNone;
    std::string full;
    while (struct dirent* entry = readdir(dir)) {
        full = path;
        if (!full.empty() && full.back() != kSeparator) full += kSeparator;
        full += entry->d_name;
        struct stat st;
        if (lstat(full.c_str(), &st) != 0) {
            if (errno != ENOENT && result == aErrNone) result = errno == ENAMETOOLONG ? aErrFileNameLength : aErrIO;
            continue;
        }
        aDirectoryListData data{full.c_str(), uint32_t(st.st_size), S_ISDIR(st.st_mode)};
        if (!callback(&data, reference)) break;
    }
    closedir(dir);
    return result;
}

aErr aDirectory_Delete(const char* path) {
    if (!path) return aErrParam;
    return rmdir(path) == 0 ? aErrNone : aErrUnknown;
}

aErr aDirectory_DeleteTree(const char* path) {
    if (!path) return aErrParam;
    DIR* dir = opendir(path);
    if (!dir) return aErrNotFound;
    aErr err = aErrNone;
    char full[kListPathSize];
    while (err == aErrNone) {
        struct dirent* entry = readdir(dir);
        if (!entry) break;
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        if (aDirectory_JoinPath(full, sizeof full, path, entry->d_name) != aErrNone) {
            err = aErrUnknown;
            break;
        }
        // lstat: a link to a directory is removed as a link, never followed.
        struct stat st;
        if (lstat(full, &st) == 0 && S_ISDIR(st.st_mode)) {
            err = aDirectory_DeleteTree(full);
        } else if (unlink(full) != 0) {
            perror("aDirectory_DeleteTree");
            printf("---error unlink-ing file [%s]\n", full);
            err = aErrUnknown;
        }
    }
    closedir(dir);
    return rmdir(path) == 0 ? aErrNone : aErrUnknown;
}

aErr aDirectory_CWD(char* buffer, size_t size) {
    if (!buffer || size == 0) return aErrParam;
    return getcwd(buffer, size) ? aErrNone : aErrParam;
}

aErr aDirectory_ExecutableFilePath(char* buffer, size_t size) {
    if (!buffer || size == 0) return aErrParam;
    ssize_t n = readlink("/proc/self/exe", buffer, size - 1);
    if (n < 0) {
        buffer[0] = '\0';
        return aErrRead;
    }
    buffer[n] = '\0';
    return aErrNone;
}

aErr aDirectory_GetHomeDirectory(char* buffer, size_t size) {
    if (!buffer || size == 0) return aErrParam;
    buffer[0] = '\0';

    std::string home;
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> scratch(hint > 0 ? size_t(hint) : 16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    while (getpwuid_r(getuid(), &entry, scratch.data(), scratch.size(), &found) == ERANGE &&
           scratch.size() < (1u << 20))
        scratch.resize(scratch.size() * 2);
    if (found && found->pw_dir && found->pw_dir[0] != '\0') {
        home = found->pw_dir;
    } else if (const char* env = getenv("HOME"); env && env[0] != '\0') {
        home = env;
    }

    // No home at all, or one that does not fit: store nothing rather than a
    // path that would put files somewhere else.
    if (home.empty()) return aErrNotFound;
    if (home.size() >= size) return aErrOverrun;
    memcpy(buffer, home.c_str(), home.size() + 1);
    return aErrNone;
}

aErr aDirectory_JoinPath(char* buffer, size_t size, const char* first, const char* second) {
    return aDirectory_BuildPath(buffer, size, first, second, static_cast<const char*>(nullptr));
}

aErr aDirectory_BuildPath(char* buffer, size_t size, const char* first, ...) {
    va_list args;
    va_start(args, first);
    aErr err = sBuildPath(buffer, size, first, args);
    va_end(args);
    return err;
}
