/*
 * Replaces a file through a temporary created in the target's directory, which is held open as a
 * descriptor so every create, rename and unlink happens relative to that same directory. The
 * constructor opens the directory and creates the temporary, Write appends to it, and Commit
 * syncs, closes and renames it over the target or removes it. A failed write latches failed, so
 * Commit then refuses; the destructor removes any temporary left uncommitted.
 */
#include "FileReplacer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

void sSplit(const std::string& target, std::string& directory, std::string& name) {
    const size_t slash = target.rfind('/');
    // For "a/b" this gives "a" and "b", for "/b" "/" and "b", for a bare "b" "." and "b"; a
    // trailing slash leaves the name empty.
    directory = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    name = slash == std::string::npos ? target : target.substr(slash + 1);
}

}  // namespace

std::string FileReplacer::TemporaryPath(const std::string& target) {
    size_t slash = target.rfind('/');
    std::string directory = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    return directory + "." + name + "." + std::to_string(getpid()) + ".tmp";
}

FileReplacer::FileReplacer(const std::string& target) {
    std::string directoryPath;
    sSplit(target, directoryPath, name);
    // Built from the name alone, so it has no directory part and is resolved against the directory
    // descriptor.
    temporary = TemporaryPath(name);
    if (name.empty()) {
        openError = EISDIR;
        return;
    }
    directory = open(directoryPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directory < 0) {
        openError = errno;
        return;
    }
    // A temporary left by an earlier run of this process id is removed first; O_EXCL then
    // makes sure that the file written is the one created here.
    unlinkat(directory, temporary.c_str(), 0);
    file = openat(directory, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (file < 0) openError = errno;
}

FileReplacer::~FileReplacer() {
    Discard();
    if (directory >= 0) close(directory);
}

void FileReplacer::Discard() {
    if (file < 0) return;
    close(file);
    file = -1;
    unlinkat(directory, temporary.c_str(), 0);
}

aErr FileReplacer::Write(const void* data, size_t count) {
    if (file < 0 || failed) return aErrIO;
    const char* bytes = static_cast<const char*>(data);
    while (count > 0) {
        const ssize_t n = write(file, bytes, count);
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes also counts as a failure, since retrying it could loop forever.
        if (n <= 0) {
            failed = true;
            return aErrIO;
        }
        bytes += n;
        count -= static_cast<size_t>(n);
    }
    return aErrNone;
}

aErr FileReplacer::Commit() {
    if (file < 0) return aErrIO;
    // The data must be on disk before the rename makes it the target.
    bool ok = !failed && fsync(file) == 0;
    ok = close(file) == 0 && ok;
    file = -1;
    if (ok) ok = renameat(directory, temporary.c_str(), directory, name.c_str()) == 0;
    if (!ok) unlinkat(directory, temporary.c_str(), 0);
    return ok ? aErrNone : aErrIO;
}
