// Standard Base64 (RFC 4648 alphabet, "=" padding) to bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// Decodes length characters of text into a new buffer of count bytes followed by a zero
// byte. No buffer when length is not a multiple of 4 or memory runs out. Every "=" and
// every character outside the alphabet decodes as zero bits; count drops one byte for
// each "=" among the last two characters.
std::unique_ptr<uint8_t[]> base64_decode(const char* text, size_t length, size_t* count);

// The same decoding into text itself, which then holds the bytes: no second buffer for a
// text of megabytes. False, and text unchanged, when its length is not a multiple of 4.
bool base64_decode_in_place(std::string& text);
