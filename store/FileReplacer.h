// Replaces a file without ever leaving it half-written: the new contents go to a
// temporary file beside the target, which is renamed over the target only once it is
// complete and on disk. Until then the previous file stays whole.
//
// Nothing is written through a symbolic link: the target's directory is opened without
// following a link in its place, the temporary is created anew (never an existing file
// or link), and the rename replaces a link at the target rather than writing where it
// points.
#pragma once
#include <cstddef>
#include <string>

#include "aError.h"

class FileReplacer {
public:
    explicit FileReplacer(const std::string& target);
    ~FileReplacer();  // discards a temporary file that was not committed
    FileReplacer(const FileReplacer&) = delete;
    FileReplacer& operator=(const FileReplacer&) = delete;

    // The temporary file was created and is open for writing.
    bool IsOpen() const { return file >= 0; }
    // errno of the failed creation.
    int OpenError() const { return openError; }
    // Appends count bytes; aErrIO when they could not all be written (the replacement then
    // fails at Commit too).
    aErr Write(const void* data, size_t count);
    // Flushes and renames the temporary over the target. aErrIO when any step (or an
    // earlier write) failed; the temporary is then removed and the target left as it was.
    aErr Commit();

    // Name of the temporary for a target: hidden, beside it, unique to this process.
    static std::string TemporaryPath(const std::string& target);

private:
    void Discard();

    std::string name;       // the target's own name
    std::string temporary;  // the temporary's own name
    int directory = -1;     // the target's directory
    int file = -1;          // the temporary
    int openError = 0;
    bool failed = false;
};
