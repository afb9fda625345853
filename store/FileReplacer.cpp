#include "FileReplacer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

std::string FileReplacer::TemporaryPath(const std::string& target) {
    size_t slash = target.rfind('/');
    std::string directory = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    return directory + "." + name + "." + std::to_string(getpid()) + ".tmp";
}

FileReplacer::FileReplacer(const std::string& target) : target(target), temporary(TemporaryPath(target)) {
    errno = 0;
    file = aFile_Open(temporary.c_str(), aFileModeWriteOnly);
    if (!file) openError = errno;
}

FileReplacer::~FileReplacer() {
    if (file) {
        aFile_Close(&file);
        aFile_Delete(temporary.c_str());
    }
}

aErr FileReplacer::Commit() {
    if (!file) return aErrIO;
    bool ok = aFile_Close(&file) == aErrNone;
    if (ok) {
        // The data must be on disk before the rename makes it the target.
        int fd = open(temporary.c_str(), O_RDONLY | O_CLOEXEC);
        ok = fd >= 0 && fsync(fd) == 0;
        if (fd >= 0) close(fd);
    }
    if (ok) ok = std::rename(temporary.c_str(), target.c_str()) == 0;
    if (!ok) aFile_Delete(temporary.c_str());
    return ok ? aErrNone : aErrIO;
}
