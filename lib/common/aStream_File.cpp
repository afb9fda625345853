// File input and output streams over the buffered file utilities.
#include "aFile.h"
#include "aStream.h"

// A successful read that yields no byte means the end of the file, which is reported as aErrEOF.
static aErr sFileGet(uint8_t* byte, void* reference) {
    size_t count = 0;
    aErr err = aFile_Read(static_cast<aFile*>(reference), byte, 1, &count);
    if (err == aErrNone && count != 1) return aErrEOF;
    return err;
}

// A zero count returns without calling aFile_Write. A short write is reported as aErrIO.
static aErr sFileWrite(const uint8_t* data, size_t count, void* reference) {
    if (count == 0) return aErrNone;
    size_t written = 0;
    aErr err = aFile_Write(static_cast<aFile*>(reference), data, count, &written);
    if (err == aErrNone && written != count) return aErrIO;
    return err;
}

static aErr sFilePut(uint8_t byte, void* reference) { return sFileWrite(&byte, 1, reference); }

static aErr sFileDelete(void* reference) {
    aFile* file = static_cast<aFile*>(reference);
    return aFile_Close(&file);
}

// An input stream offers only get, and an output stream only put and write. The stream owns the
// file, so if the stream cannot be made, the file is closed here. Every failure gives
// aErrResource.
static aErr sCreateFileStream(const char* path, aFileMode mode, aStream** stream) {
    // The caller's pointer is nulled first, so it is null on every failure path.
    if (stream) *stream = nullptr;
    if (!path || !stream) return aErrResource;
    aFile* file = aFile_Open(path, mode);
    if (!file) return aErrResource;
    aStream* created = mode == aFileModeReadOnly ? aStream_Create(sFileGet, nullptr, nullptr, sFileDelete, file)
                                                 : aStream_Create(nullptr, sFilePut, sFileWrite, sFileDelete, file);
    if (!created) {
        aFile_Close(&file);
        return aErrResource;
    }
    *stream = created;
    return aErrNone;
}

aErr aStream_CreateFileInput(const char* path, aStream** stream) {
    return sCreateFileStream(path, aFileModeReadOnly, stream);
}

aErr aStream_CreateFileOutput(const char* path, aStream** stream) {
    return sCreateFileStream(path, aFileModeWriteOnly, stream);
}
