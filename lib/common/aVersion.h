// Packed 32-bit version words (legacy and current layouts) and the library's own version.
#pragma once
#include <cstddef>
#include <cstdint>

uint32_t aVersion_Pack(uint8_t major, uint8_t minor, uint8_t patch);
bool aVersion_IsLegacyFormat(uint32_t word);
uint32_t aVersion_ParseMajor(uint32_t word);
uint32_t aVersion_ParseMinor(uint32_t word);
uint32_t aVersion_ParsePatch(uint32_t word);
// Writes "major.minor.patch" into buffer, truncated to size.
void aVersion_ParseString(uint32_t word, char* buffer, size_t size);
bool aVersion_IsAtLeastCompare(uint8_t a1, uint8_t a2, uint8_t a3, uint8_t b1, uint8_t b2, uint8_t b3);

uint8_t aVersion_GetMajor();
uint8_t aVersion_GetMinor();
uint8_t aVersion_GetPatch();
bool aVersion_IsAtLeast(uint8_t major, uint8_t minor, uint8_t patch);
const char* aVersion_GetString();
bool aVersion_HasFeature(const char* name);
char* aVersion_GetFeatureList();
void aVersion_DestroyFeatureList(char** list);
