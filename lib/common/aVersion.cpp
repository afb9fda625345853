/*
 * Packs and unpacks 32-bit version words and reports this library's own version and feature list.
 * Versions up to 2.14 use the legacy layout: major in the top nibble, minor in the next nibble and
 * patch in the low 24 bits. Later versions use the 0x2F top byte, then one byte each for major,
 * minor and patch. The parsers tell the two layouts apart by the top two nibbles: the tag reads as
 * major 2, minor 15, which no legacy word holds.
 */
#include "aVersion.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
constexpr uint8_t kMajor = 2;
constexpr uint8_t kMinor = 12;
constexpr uint8_t kPatch = 4;
constexpr const char* kPhase = ".";

// Top byte of every word in the current layout.
constexpr uint32_t kCurrentTag = 0x2F000000u;

struct FeatureRow {
    const char* name;
    const char* description;
};
const FeatureRow kFeatures[] = {
    {"VERSION", "Version Query API"},
};
constexpr const char* kFeatureSeparator = " - ";
}  // namespace

uint32_t aVersion_Pack(uint8_t major, uint8_t minor, uint8_t patch) {
    // Example: 2.12.4 packs as 0x2C000004, and 3.0.1 packs as 0x2F030001.
    if (major > 2 || (major == 2 && minor > 14))
        return kCurrentTag | (uint32_t(major) << 16) | (uint32_t(minor) << 8) | patch;
    return (uint32_t(major) << 28) | ((uint32_t(minor) << 24) & 0x0F000000u) | patch;
}

bool aVersion_IsLegacyFormat(uint32_t word) {
    uint32_t major = word >> 28;
    uint32_t minor = (word >> 24) & 0xF;
    // A current-layout word has 2 in its top nibble and 15 in the next, so it fails both tests and
    // is parsed byte-wise.
    return major < 2 || (major == 2 && minor < 15);
}

uint32_t aVersion_ParseMajor(uint32_t word) { return aVersion_IsLegacyFormat(word) ? word >> 28 : (word >> 16) & 0xFF; }

uint32_t aVersion_ParseMinor(uint32_t word) {
    return aVersion_IsLegacyFormat(word) ? (word >> 24) & 0xF : (word >> 8) & 0xFF;
}

// Legacy words give the patch all 24 low bits, so a parsed legacy patch may exceed 255.
uint32_t aVersion_ParsePatch(uint32_t word) { return aVersion_IsLegacyFormat(word) ? word & 0x00FFFFFFu : word & 0xFF; }

void aVersion_ParseString(uint32_t word, char* buffer, size_t size) {
    if (!buffer || size == 0) return;
    // Major and minor are narrowed to a byte for printing, while the patch is printed whole.
    snprintf(buffer, size, "%d.%d.%d", int(uint8_t(aVersion_ParseMajor(word))), int(uint8_t(aVersion_ParseMinor(word))),
             int(aVersion_ParsePatch(word)));
}

bool aVersion_IsAtLeastCompare(uint8_t a1, uint8_t a2, uint8_t a3, uint8_t b1, uint8_t b2, uint8_t b3) {
    if (a1 != b1) return a1 > b1;
    if (a2 != b2) return a2 > b2;
    return a3 >= b3;
}

uint8_t aVersion_GetMajor() { return kMajor; }
uint8_t aVersion_GetMinor() { return kMinor; }
uint8_t aVersion_GetPatch() { return kPatch; }

bool aVersion_IsAtLeast(uint8_t major, uint8_t minor, uint8_t patch) {
    return aVersion_IsAtLeastCompare(kMajor, kMinor, kPatch, major, minor, patch);
}

const char* aVersion_GetString() {
    // Formatted once; the static initialisation is thread-safe.
    static char text[15];
    static const char* cached = [] {
        // With the phase "." this gives "2.12.4", well inside the 15-byte buffer.
        snprintf(text, sizeof text, "%d.%d%s%d", kMajor, kMinor, kPhase, kPatch);
        return text;
    }();
    return cached;
}

bool aVersion_HasFeature(const char* name) {
    if (!name) return false;
    for (const FeatureRow& row : kFeatures)
        if (strcmp(row.name, name) == 0) return true;
    return false;
}

char* aVersion_GetFeatureList() {
    size_t length = 0;
    for (const FeatureRow& row : kFeatures)
        length += strlen(row.name) + strlen(kFeatureSeparator) + strlen(row.description) + 1;
    char* list = static_cast<char*>(malloc(length + 1));
    if (!list) return nullptr;
    list[0] = '\0';
    bool first = true;
    for (const FeatureRow& row : kFeatures) {
        // Rows are joined by newlines, with no newline after the last row.
        if (!first) strcat(list, "\n");
        strcat(list, row.name);
        strcat(list, kFeatureSeparator);
        strcat(list, row.description);
        first = false;
    }
    return list;
}

void aVersion_DestroyFeatureList(char** list) {
    if (!list) return;
    free(*list);
    *list = nullptr;
}
