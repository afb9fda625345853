// A minimal i.MX6 boot image for the host tools that load one through the serial download
// protocol (imx_uart, imx_usb): an image vector table at the load address, boot data that
// covers the whole image, and a payload of pseudo-random bytes.
#pragma once
#include <cstdint>
#include <random>
#include <vector>

inline std::vector<uint8_t> imxImage(uint32_t base, uint32_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> image(size);
    for (uint8_t& b : image) b = uint8_t(gen());
    auto put = [&](size_t at, uint32_t v) {
        for (size_t k = 0; k < 4; k++) image[at + k] = uint8_t(v >> (8 * k));
    };
    const uint32_t ivt[8] = {0x402000D1, base + 0x100, 0, 0, base + 0x20, base, 0, 0};
    for (size_t w = 0; w < 8; w++) put(4 * w, ivt[w]);
    put(0x20, base);  // boot data: start, length, plugin flag
    put(0x24, size);
    put(0x28, 0);
    return image;
}
