/*
 * Implements the protocol's wire formats. encodeFrame appends the CRC-8 to Packet::wire() and
 * COBS-encodes the result; FrameReader::feed reverses both steps and checks the length byte and
 * CRC. Assembler and FrameReader keep state between calls, so each instance serves one byte
 * stream.
 */
#include "wire.h"

#include <cstdio>

namespace mvsim {

std::vector<uint8_t> Packet::wire() const {
    std::vector<uint8_t> out;
    out.reserve(data.size() + 2);
    out.push_back(address);
    out.push_back(static_cast<uint8_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

void Assembler::reset() {
    packet_ = Packet();
    stage_ = 0;
    want_ = 0;
}

// A zero address returns Bad without leaving stage 0, so the next byte is tried as an address.
// Example: 05 02 AA BB gives More, More, More, Complete, with address 5 and data AA BB; packet()
// holds it until the next byte arrives.
Assembler::Result Assembler::add(uint8_t byte) {
    switch (stage_) {
        case 0:
            packet_ = Packet();
            if (byte == 0) return Bad;
            packet_.address = byte;
            stage_ = 1;
            return More;
        case 1:
            if (byte > kMaxData) {
                reset();
                return Bad;
            }
            want_ = byte;
            if (want_ == 0) {
                stage_ = 0;
                return Complete;
            }
            stage_ = 2;
            return More;
        default:
            packet_.data.push_back(byte);
            if (packet_.data.size() < want_) return More;
            stage_ = 0;
            return Complete;
    }
}

bool isSystemCommand(uint8_t c) {
    switch (c) {
        case 0:
        case 1:
        case 2:
        case 4:
        case 8:
        case 9:
        case 23:
        case 24:
        case 73:
        case 94:
        case 95:
        case 173:
        case 175:
            return true;
        default:
            return false;
    }
}

void putBE16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

void putBE32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

uint16_t getBE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

uint32_t getBE32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

uint8_t crc8(const uint8_t* bytes, size_t count) {
    uint8_t crc = 0;
    for (size_t i = 0; i < count; ++i) {
        crc ^= bytes[i];
        // Bitwise, with no table: shift right and XOR the polynomial when the bit shifted out is
        // 1.
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint8_t>((crc >> 1) ^ 0x8C) : crc >> 1;
    }
    return crc;
}

std::vector<uint8_t> encodeFrame(const Packet& p) {
    std::vector<uint8_t> raw = p.wire();
    raw.push_back(crc8(raw.data(), raw.size()));
    // Packets are at most 31 bytes with the CRC, so one COBS block never exceeds 254 bytes.
    std::vector<uint8_t> out;
    out.reserve(raw.size() + 2);
    // codeAt marks the current block's code byte. Each non-zero byte raises it and each zero opens
    // a new block, so the output is raw.size() + 2 bytes. Example: raw 05 00 07 becomes 02 05 02
    // 07 00.
    size_t codeAt = out.size();
    out.push_back(1);
    for (uint8_t b : raw) {
        if (b == 0) {
            codeAt = out.size();
            out.push_back(1);
        } else {
            out.push_back(b);
            ++out[codeAt];
        }
    }
    out.push_back(0);
    return out;
}

FrameReader::Result FrameReader::feed(uint8_t byte, Packet& out) {
    if (byte != 0) {
        // The longest frame is 32 encoded bytes; anything longer is dropped at its delimiter.
        if (frame_.size() < 32)
            frame_.push_back(byte);
        else
            overflow_ = true;
        return More;
    }
    // Empty frames between delimiters are skipped. Otherwise the frame and the overflow flag are
    // cleared before any return, so the next frame starts clean.
    if (frame_.empty() && !overflow_) return More;
    std::vector<uint8_t> enc;
    enc.swap(frame_);
    bool overflow = overflow_;
    overflow_ = false;
    if (overflow) return Bad;

    std::vector<uint8_t> dec;
    size_t i = 0;
    while (i < enc.size()) {
        uint8_t code = enc[i++];
        if (code == 0 || i + code - 1 > enc.size()) return Bad;
        for (uint8_t k = 1; k < code; ++k) dec.push_back(enc[i++]);
        // Each block but the last, unless its code is 0xFF, ends with an implied zero.
        if (code < 0xFF && i < enc.size()) dec.push_back(0);
    }
    // Address, length, data and CRC: the size must be the length byte plus 3, and checking the
    // size first keeps dec[1] in range.
    if (dec.size() <= 2 || dec.size() != static_cast<size_t>(dec[1]) + 3u) return Bad;
    if (crc8(dec.data(), dec.size() - 1) != dec.back()) return Bad;
    if (dec[0] == 0 || dec[1] > kMaxData) return Bad;
    out = Packet(dec[0], std::vector<uint8_t>(dec.begin() + 2, dec.end() - 1));
    return Complete;
}

// Example: 2.15.3 packs to 0x2F020F03 and 2.14.5 to 0x2E000005; a legacy top byte never reaches
// 0x2F.
uint32_t packVersion(unsigned major, unsigned minor, unsigned patch) {
    if (major > 2 || (major == 2 && minor > 14))
        return 0x2F000000u | (major & 0xFF) << 16 | (minor & 0xFF) << 8 | (patch & 0xFF);
    return (major & 0xF) << 28 | (minor & 0xF) << 24 | (patch & 0xFFFFFF);
}

// Every packet goes through here on its way to the traffic log: no formatted output per byte.
std::string hexBytes(const std::vector<uint8_t>& bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    // Two digits per byte with one space between: {0x0A, 0xFF} gives 0A FF, and an empty vector
    // gives an empty string.
    std::string s(bytes.empty() ? 0 : bytes.size() * 3 - 1, ' ');
    for (size_t i = 0; i < bytes.size(); ++i) {
        s[3 * i] = kDigits[bytes[i] >> 4];
        s[3 * i + 1] = kDigits[bytes[i] & 0xF];
    }
    return s;
}

std::string serialText(uint32_t serial) {
    char text[12];
    std::snprintf(text, sizeof text, "%08X", serial);
    return text;
}

}  // namespace mvsim
