/*
 * Writes a file under a temporary name beside it and renames it over the target.
 */
#include "atomicfile.h"

#include <cstdio>

namespace mvsim {

bool writeFileAtomically(const std::string& path, const void* data, size_t size) {
    std::string tmp = path + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) return false;
    bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
    // The close result counts too, since buffered bytes may fail to reach the file only when it is
    // closed.
    ok = std::fclose(f) == 0 && ok;
    if (ok) ok = std::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) std::remove(tmp.c_str());
    return ok;
}

}  // namespace mvsim
