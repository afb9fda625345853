// BIRD files made inside the test virtual machine, which has no packing tool: "bird", version
// 1.1, then the zlib stream of the block count, the blocks (type, big-endian length, payload)
// and the CRC-32 of what precedes it.
#pragma once
#include <zlib.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace usbvm {

using BirdBytes = std::vector<uint8_t>;
using BirdBlocks = std::vector<std::pair<uint8_t, BirdBytes>>;

inline void PutBirdWord(BirdBytes& out, uint32_t word) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(word >> shift));
}

// Stored, not deflated: the reader takes no content that inflates to more than 8 times its
// compressed size, and test images are often regular.
inline BirdBytes Bird(const BirdBlocks& blocks) {
    BirdBytes content;
    PutBirdWord(content, static_cast<uint32_t>(blocks.size()));
    for (const auto& [type, payload] : blocks) {
        content.push_back(type);
        PutBirdWord(content, static_cast<uint32_t>(payload.size()));
        content.insert(content.end(), payload.begin(), payload.end());
    }
    PutBirdWord(content, static_cast<uint32_t>(crc32(0, content.data(), static_cast<uInt>(content.size()))));
    uLongf size = compressBound(content.size());
    BirdBytes file = {'b', 'i', 'r', 'd', 1, 1};
    file.resize(6 + size);
    if (compress2(file.data() + 6, &size, content.data(), content.size(), Z_NO_COMPRESSION) != Z_OK) return {};
    file.resize(6 + size);
    return file;
}

// The description block: build, version, serial number ("%08X", 0 for a generic build) and
// model name, each in a 16-character field.
inline BirdBytes BirdDescription(uint32_t build, const std::string& version, uint32_t serial,
                                 const std::string& model) {
    char text[65];
    std::snprintf(text, sizeof text, "%-16u%-16.16s%08X%-8s%-16.16s", build, version.c_str(), serial, "",
                  model.c_str());
    return BirdBytes(text, text + 64);
}

// Writes the file whole; false when it cannot.
inline bool WriteBird(const std::string& path, const BirdBytes& file) {
    if (file.empty()) return false;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool written = std::fwrite(file.data(), 1, file.size(), f) == file.size();
    return std::fclose(f) == 0 && written;
}

}  // namespace usbvm
