// The line-rate bound of writing an image through an LPC serial ISP boot loader the way the
// recovery flow does (echo off, 4 KiB chunks from address 0): every command, uuencoded line,
// checksum and reply, at ten bits a character.
#pragma once
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "NXPSerialClass.h"

inline double IspWriteLineRateSeconds(const std::vector<uint8_t>& image, uint32_t baud) {
    constexpr uint32_t kChunk = 4096;
    auto length = [](const char* format, auto... args) { return size_t(std::snprintf(nullptr, 0, format, args...)); };
    size_t chars = 0;
    for (uint32_t offset = 0; offset < image.size(); offset += kChunk) {
        const uint8_t* chunk = image.data() + offset;
        chars += length("W %u %u\r\n", NXPSerialClass::WRITE_ADDRESS, kChunk) + 3;
        uint32_t acked = 0, sent = 0;
        int lines = 0;
        while (sent < kChunk) {
            uint32_t n = std::min<uint32_t>(NXPSerialClass::MAX_BYTES_PER_LINE, kChunk - sent);
            char uu[64];
            NXPSerialClass::uuencode(uu, chunk + sent, n);
            chars += std::strlen(uu) + 2;
            sent += n;
            if (++lines < NXPSerialClass::LINES_PER_CHECKSUM && sent < kChunk) continue;
            chars += length("%d\r\n", NXPSerialClass::sum(chunk + acked, sent - acked)) + 4;
            acked = sent;
            lines = 0;
        }
        int sector = NXPSerialClass::SectorFromAddress(offset);
        chars += length("P %d %d\r\n", sector, sector) + 3;
        chars += length("C %u %u %u\r\n", offset, NXPSerialClass::WRITE_ADDRESS, kChunk) + 3;
    }
    return double(chars) * 10 / baud;
}
