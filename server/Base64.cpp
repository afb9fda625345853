#include "Base64.h"

#include <array>
#include <new>

namespace {

// Six-bit value of every character; anything outside the alphabet (and "=") is zero.
constexpr std::array<uint8_t, 256> kValues = [] {
    std::array<uint8_t, 256> values{};
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (uint8_t i = 0; i < 64; ++i) values[static_cast<uint8_t>(alphabet[i])] = i;
    return values;
}();

uint32_t sGroup(const unsigned char* in) {
    return uint32_t(kValues[in[0]]) << 18 | uint32_t(kValues[in[1]]) << 12 | uint32_t(kValues[in[2]]) << 6 |
           kValues[in[3]];
}

// The number of bytes length characters decode to, or false when length is not a multiple
// of 4.
bool sDecodedSize(const char* text, size_t length, size_t* total) {
    if (length % 4 != 0 || (length > 0 && text == nullptr)) return false;
    *total = length / 4 * 3;
    if (length >= 1 && text[length - 1] == '=') --*total;
    if (length >= 2 && text[length - 2] == '=') --*total;
    return true;
}

// Decodes into total bytes at out. Each group of four characters is read before its three
// bytes are written, and out never runs ahead of in, so out may be text itself.
void sDecode(const char* text, size_t total, uint8_t* out) {
    const auto* in = reinterpret_cast<const unsigned char*>(text);
    // Whole groups first; the last group may carry fewer than three bytes.
    const size_t whole = total / 3;
    for (size_t g = 0; g < whole; ++g, in += 4, out += 3) {
        const uint32_t v = sGroup(in);
        out[0] = uint8_t(v >> 16);
        out[1] = uint8_t(v >> 8);
        out[2] = uint8_t(v);
    }
    const size_t rest = total - whole * 3;
    if (rest > 0) {
        const uint32_t v = sGroup(in);
        out[0] = uint8_t(v >> 16);
        if (rest > 1) out[1] = uint8_t(v >> 8);
    }
}

}  // namespace

std::unique_ptr<uint8_t[]> base64_decode(const char* text, size_t length, size_t* count) {
    size_t total = 0;
    if (!sDecodedSize(text, length, &total)) return nullptr;
    std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[total + 1]);
    if (!bytes) return nullptr;
    bytes[total] = 0;
    sDecode(text, total, bytes.get());
    if (count != nullptr) *count = total;
    return bytes;
}

bool base64_decode_in_place(std::string& text) {
    size_t total = 0;
    if (!sDecodedSize(text.data(), text.size(), &total)) return false;
    sDecode(text.data(), total, reinterpret_cast<uint8_t*>(text.data()));
    text.resize(total);
    return true;
}
