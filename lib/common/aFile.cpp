/*
 * Wraps a C stdio stream in a heap handle that carries a validity tag, the open mode and the
 * direction of the last transfer. Each call checks the tag first, then the mode, then its
 * arguments, and maps stdio failures to aErr codes. Reads and writes pass through sSwitchTo, so an
 * append handle, which is opened for update, gets the positioning call stdio requires between a
 * write and a read. Seeking and sizing reposition the stream themselves, so they reset that record
 * to None. Closing clears the tag and nulls the caller's pointer.
 */
#include "aFile.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
constexpr uint32_t kFileTag = 0xFEED;
// sPathTooLong scans at most kMaxPath + 1 bytes, so an overlong path is refused without being
// measured to its end.
constexpr size_t kMaxPath = 4096;

// Last transfer direction on the stream. C streams opened for update need a
// positioning call between a write and a following read (and vice versa).
enum class LastOp { None, Read, Write };
}  // namespace

struct aFile {
    FILE* stream;
    aFileMode mode;
    uint32_t tag;
    LastOp last;
};

namespace {
bool sValid(const aFile* file) { return file && file->tag == kFileTag; }

// Only append handles can both read and write, since aFile_Open gives them "ab+".
bool sCanRead(const aFile* file) { return file->mode == aFileModeReadOnly || file->mode == aFileModeAppend; }

bool sCanWrite(const aFile* file) { return file->mode == aFileModeWriteOnly || file->mode == aFileModeAppend; }

bool sPathTooLong(const char* path) { return strnlen(path, kMaxPath + 1) > kMaxPath; }

// A seek of zero from the current position is the cheapest positioning call. None means no
// transfer has happened since the last positioning, so no seek is needed.
void sSwitchTo(aFile* file, LastOp op) {
    if (file->last != LastOp::None && file->last != op) fseek(file->stream, 0, SEEK_CUR);
    file->last = op;
}

// Size of the stream, leaving the position where it was.
aErr sSize(aFile* file, long* size) {
    // The position is saved first and restored after seeking to the end. If the restore fails, the
    // call reports aErrIO and the position is unknown.
    long position = ftell(file->stream);
    if (position < 0) return aErrIO;
    if (fseek(file->stream, 0, SEEK_END) != 0) return aErrIO;
    long end = ftell(file->stream);
    if (fseek(file->stream, position, SEEK_SET) != 0 || end < 0) return aErrIO;
    file->last = LastOp::None;
    *size = end;
    return aErrNone;
}
}  // namespace

bool aFile_Exists(const char* path) {
    if (!path || sPathTooLong(path)) return false;
    struct stat st;
    if (stat(path, &st) != 0) return false;
    // A failed stat of any kind and a directory both count as not existing.
    return !S_ISDIR(st.st_mode);
}

aFile* aFile_Open(const char* path, aFileMode mode) {
    if (!path || path[0] == '\0' || sPathTooLong(path)) return nullptr;
    const char* platformMode;
    switch (mode) {
        case aFileModeReadOnly:
            platformMode = "rb";
            break;
        case aFileModeWriteOnly:
            platformMode = "wb";
            break;
        case aFileModeAppend:
            platformMode = "ab+";
            break;
        default:
            return nullptr;
    }
    aFile* file = static_cast<aFile*>(malloc(sizeof(aFile)));
    if (!file) return nullptr;
    FILE* stream = fopen(path, platformMode);
    if (!stream) {
        free(file);
        return nullptr;
    }
    // Seeking to the end makes the first position reported equal the file size. Writes in an "a"
    // mode still always land at the end, wherever the position is.
    if (mode == aFileModeAppend && fseek(stream, 0, SEEK_END) != 0) {
        fclose(stream);
        free(file);
        return nullptr;
    }
    file->stream = stream;
    file->mode = mode;
    file->tag = kFileTag;
    file->last = LastOp::None;
    return file;
}

aErr aFile_Close(aFile** file) {
    if (!file) return aErrParam;
    aFile* handle = *file;
    *file = nullptr;
    if (!sValid(handle)) return aErrParam;
    handle->tag = 0;
    // A failing close may have lost buffered data: report it.
    int result = fclose(handle->stream);
    free(handle);
    return result == 0 ? aErrNone : aErrIO;
}

aErr aFile_Read(aFile* file, uint8_t* buffer, size_t length, size_t* count) {
    if (count) *count = 0;
    if (!sValid(file)) return aErrParam;
    if (!sCanRead(file)) return aErrMode;
    if (!buffer) return aErrParam;
    sSwitchTo(file, LastOp::Read);
    size_t n = fread(buffer, 1, length, file->stream);
    if (count) *count = n;
    // A short read that returns some bytes is aErrNone. Only zero bytes for a non-zero length
    // reports aErrEOF, and a read error falls into the same case.
    if (n == 0 && length != 0) return aErrEOF;
    return aErrNone;
}

aErr aFile_Write(aFile* file, const uint8_t* data, size_t length, size_t* count) {
    if (count) *count = 0;
    if (!sValid(file)) return aErrParam;
    if (!sCanWrite(file)) return aErrMode;
    if (!data) return aErrParam;
    sSwitchTo(file, LastOp::Write);
    size_t n = fwrite(data, 1, length, file->stream);
    if (count) *count = n;
    if (n == 0 && length != 0) return aErrIO;
    return aErrNone;
}

aErr aFile_ReadLine(aFile* file, char* buffer, size_t size, size_t* length) {
    if (length) *length = 0;
    if (buffer && size != 0) buffer[0] = '\0';
    if (!sValid(file)) return aErrParam;
    if (!sCanRead(file)) return aErrMode;
    if (!buffer || size == 0) return aErrParam;
    sSwitchTo(file, LastOp::Read);
    // Counts the bytes themselves: a zero byte inside the line must not hide that the
    // line did not fit.
    size_t read = 0;
    int c = EOF;
    flockfile(file->stream);
    // With size 4, the line "abcdef\n" yields "abc" with read 3, read + 1 == size and no newline,
    // so aErrOverrun. The line "ab\n" also fills 3 bytes, but it ends in '\n', so it returns
    // aErrNone.
    while (read + 1 < size && (c = getc_unlocked(file->stream)) != EOF) {
        buffer[read++] = char(c);
        if (c == '\n') break;
    }
    // A read error is reported only when nothing was read; a partial line before the error comes
    // back as success.
    bool failed = read == 0 && ferror_unlocked(file->stream);
    funlockfile(file->stream);
    buffer[read] = '\0';
    // With size 1 the loop cannot take a byte, so an empty result means overrun, not end of file.
    if (read == 0 && size == 1) return aErrOverrun;  // no room for a single character
    if (read == 0) return failed ? aErrIO : aErrEOF;
    // strlen stops at an embedded zero byte, so *length can be shorter than the bytes actually
    // read.
    if (length) *length = strlen(buffer);
    if (read + 1 == size && buffer[read - 1] != '\n') return aErrOverrun;
    return aErrNone;
}

aErr aFile_Printf(aFile* file, const char* format, ...) {
    if (!sValid(file)) return aErrParam;
    if (!sCanWrite(file)) return aErrMode;
    if (!format) return aErrParam;
    sSwitchTo(file, LastOp::Write);
    va_list args;
    va_start(args, format);
    int result = vfprintf(file->stream, format, args);
    va_end(args);
    return result < 0 ? aErrIO : aErrNone;
}

aErr aFile_Seek(aFile* file, long offset, int origin) {
    if (!sValid(file)) return aErrParam;
    long base;
    long size;
    if (sSize(file, &size) != aErrNone) return aErrIO;
    switch (origin) {
        case SEEK_SET:
            base = 0;
            break;
        case SEEK_CUR:
            // sSize restored the position, so this is the position from before the call.
            base = ftell(file->stream);
            if (base < 0) return aErrIO;
            break;
        case SEEK_END:
            base = size;
            break;
        default:
            return aErrParam;
    }
    long target;
    // The target must lie within 0 to size. For a size of 100, SEEK_END with -10 gives 90, while
    // +1 gives 101 and aErrRange.
    if (__builtin_add_overflow(base, offset, &target) || target < 0 || target > size) return aErrRange;
    if (fseek(file->stream, target, SEEK_SET) != 0) return aErrIO;
    file->last = LastOp::None;
    return aErrNone;
}

aErr aFile_GetSize(aFile* file, size_t* size) {
    if (!size) return aErrParam;
    *size = 0;
    if (!sValid(file)) return aErrParam;
    long end;
    if (sSize(file, &end) != aErrNone) return aErrIO;
    *size = size_t(end);
    return aErrNone;
}

aErr aFile_GetPosition(aFile* file, size_t* position) {
    if (!position) return aErrParam;
    *position = 0;
    if (!sValid(file)) return aErrParam;
    long at = ftell(file->stream);
    if (at < 0) return aErrIO;
    *position = size_t(at);
    return aErrNone;
}

aErr aFile_SetUnbuffered(aFile* file) {
    if (!sValid(file)) return aErrParam;
    if (!sCanWrite(file)) return aErrMode;
    // C allows setvbuf only before any other operation on the stream, so this must follow
    // aFile_Open directly.
    if (setvbuf(file->stream, nullptr, _IONBF, 0) != 0) return aErrMode;
    return aErrNone;
}

aErr aFile_Delete(const char* path) {
    if (!path) return aErrParam;
    if (sPathTooLong(path)) return aErrFileNameLength;
    if (unlink(path) == 0) return aErrNone;
    // ENOENT and EACCES get their own codes; any other errno becomes aErrIO.
    switch (errno) {
        case ENOENT:
            return aErrNotFound;
        case EACCES:
            return aErrPermission;
        default:
            return aErrIO;
    }
}
