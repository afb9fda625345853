// CRC-8/MAXIM (Dallas 1-Wire): reflected polynomial 0x8C, initial value 0, no final
// inversion. Check value over "123456789" is 0xA1.
#pragma once
#include <cstddef>
#include <cstdint>

uint8_t crc8_create(const uint8_t* bytes, size_t count);
// One table step: table[crc ^ byte].
uint8_t crc8_update(uint8_t crc, uint8_t byte);
bool crc8_check(const uint8_t* bytes, size_t count, uint8_t expected);
