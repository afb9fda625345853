// What the upgrade entity's tests share: test data, blocks with their load address, and a
// display that keeps the progress and spinner calls.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "../app/RecordingDisplay.h"

using Bytes = std::vector<uint8_t>;

inline Bytes pattern(size_t n, uint8_t seed = 3) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7);
    return b;
}

// A block: the big-endian load address, then the data.
inline Bytes block(uint32_t address, const Bytes& data) {
    Bytes b(4 + data.size());
    for (int i = 0; i < 4; ++i) b[size_t(i)] = uint8_t(address >> (24 - 8 * i));
    std::copy(data.begin(), data.end(), b.begin() + 4);
    return b;
}

// A firmware block whose image the virtual module boots (tools/birdtool.py's image-header=):
// the header at the start of flash, the serial-number word right behind it, then code;
// `length` bytes with the load address.
inline Bytes bootableBlock(uint32_t flash, uint32_t serialWord, uint32_t version, uint32_t build, uint32_t model,
                           size_t length) {
    Bytes image{'M', 'V', 'F', 'W'};
    for (uint32_t word : {version, build, model, flash + 20, serialWord})
        for (int i = 0; i < 4; ++i) image.push_back(uint8_t(word >> (8 * i)));
    Bytes code = pattern(length - 4 - image.size(), 9);
    image.insert(image.end(), code.begin(), code.end());
    return block(flash, image);
}

// Keeps the progress and spinner calls too.
class UpgradeDisplay : public RecordingDisplay {
public:
    void display_progress(bool show) override { shown.push_back(show); }
    void update_progress(double fraction, const char*) override { fractions.push_back(fraction); }
    void update_spinner(bool active, const char*) override { spinner.push_back(active); }
    std::vector<bool> shown;
    std::vector<double> fractions;
    std::vector<bool> spinner;
};
