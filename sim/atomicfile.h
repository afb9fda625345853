// Files that a reader sees whole or not at all: written beside the target and renamed.
#pragma once
#include <cstddef>
#include <string>

namespace mvsim {

// Writes the bytes to path through path + ".tmp"; false (and no file left behind) on failure.
bool writeFileAtomically(const std::string& path, const void* data, size_t size);

}  // namespace mvsim
