// Replaces a file without ever leaving it half-written: the new contents go to a
// temporary file beside the target, which is renamed over the target only once it is
// complete and on disk. Until then the previous file stays whole.
#pragma once
#include <string>

#include "aError.h"
#include "aFile.h"

class FileReplacer {
public:
    explicit FileReplacer(const std::string& target);
    ~FileReplacer();  // discards a temporary file that was not committed
    FileReplacer(const FileReplacer&) = delete;
    FileReplacer& operator=(const FileReplacer&) = delete;

    // The temporary file open for writing, or null when it could not be created.
    aFile* File() const { return file; }
    // errno of the failed creation.
    int OpenError() const { return openError; }
    // Closes, flushes and renames the temporary over the target. aErrIO when any step
    // fails; the temporary is then removed and the target left as it was.
    aErr Commit();

    // Name of the temporary for a target: hidden, beside it, unique to this process.
    static std::string TemporaryPath(const std::string& target);

private:
    std::string target;
    std::string temporary;
    aFile* file = nullptr;
    int openError = 0;
};
