/*
 * Checks model-name lookup and the 32-bit firmware version word: packing, reading fields back,
 * formatting as text, the boundary between its two layouts, lexicographic comparison, and the
 * library's own version and features. Each table case goes through pack, the layout test, the
 * three field parsers and ParseString in turn.
 */
#include <gtest/gtest.h>

#include <string>

#include "aDefs.h"
#include "aVersion.h"

TEST(Models, KnownAndUnassignedNumbers) {
    for (uint32_t model : {4u, 5u, 13u, 20u, 27u}) {
        EXPECT_STRNE(aDefs_GetModelName(model), "Unknown") << model;
    }
    for (uint32_t model : {0u, 3u, 6u, 12u, 28u, 0xFFFFFFFFu}) {
        EXPECT_STREQ(aDefs_GetModelName(model), "Unknown") << model;
    }
}

TEST(VersionWord, PackAndParseBothLayouts) {
    struct Case {
        uint8_t major, minor, patch;
        uint32_t word;
        bool legacy;
        const char* text;
    };
    // From these cases, a legacy word keeps major in the top 4 bits, minor in the next 4 and patch
    // in the low 24 (0x1400002C is 1.4.44); from 2.15 on, the top byte is 0x2F followed by one
    // byte each for major, minor and patch (0x2F020F07 is 2.15.7).
    const Case cases[] = {
        {0, 0, 0, 0x00000000, true, "0.0.0"},   {1, 4, 44, 0x1400002C, true, "1.4.44"},
        {2, 14, 7, 0x2E000007, true, "2.14.7"}, {2, 15, 7, 0x2F020F07, false, "2.15.7"},
        {3, 0, 0, 0x2F030000, false, "3.0.0"},  {255, 255, 255, 0x2FFFFFFF, false, "255.255.255"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        uint32_t word = aVersion_Pack(c.major, c.minor, c.patch);
        EXPECT_EQ(word, c.word);
        EXPECT_EQ(aVersion_IsLegacyFormat(word), c.legacy);
        EXPECT_EQ(aVersion_ParseMajor(word), c.major);
        EXPECT_EQ(aVersion_ParseMinor(word), c.minor);
        EXPECT_EQ(aVersion_ParsePatch(word), c.patch);
        char text[32];
        aVersion_ParseString(word, text, sizeof text);
        EXPECT_STREQ(text, c.text);
    }
}

TEST(VersionWord, LayoutBoundaryAndLegacyPatchField) {
    EXPECT_TRUE(aVersion_IsLegacyFormat(0x1FFFFFFF));
    EXPECT_TRUE(aVersion_IsLegacyFormat(0x2EFFFFFF));
    // 0x2EFFFFFF is the last legacy word and 0x2F000000 the first of the newer layout; 0x30000000
    // also reads as newer.
    EXPECT_FALSE(aVersion_IsLegacyFormat(0x2F000000));
    EXPECT_FALSE(aVersion_IsLegacyFormat(0x30000000));

    // The legacy patch is the whole 24-bit field.
    EXPECT_EQ(aVersion_ParsePatch(0x1400012C), 300u);
    char text[32];
    aVersion_ParseString(0x1400012C, text, sizeof text);
    EXPECT_STREQ(text, "1.4.300");
    aVersion_ParseString(0x1FFFFFFF, text, sizeof text);
    // 0x1FFFFFFF is major 1, minor 0xF = 15 and patch 0xFFFFFF = 16777215.
    EXPECT_STREQ(text, "1.15.16777215");

    // Truncated to the buffer, still terminated.
    aVersion_ParseString(0x2F020F07, text, 4);
    // Four bytes hold three characters plus the terminator, so "2.15.7" becomes "2.1".
    EXPECT_STREQ(text, "2.1");
}

TEST(VersionWord, AtLeastIsLexicographic) {
    struct Case {
        uint8_t a1, a2, a3, b1, b2, b3;
        bool atLeast;
    };
    const Case cases[] = {
        {2, 12, 4, 2, 12, 4, true},    {2, 12, 3, 2, 12, 4, false}, {2, 12, 5, 2, 12, 4, true},
        {2, 11, 9, 2, 12, 0, false},   {2, 13, 0, 2, 12, 9, true},  {3, 0, 0, 2, 255, 255, true},
        {1, 255, 255, 2, 0, 0, false},
    };
    for (const Case& c : cases) {
        // Major decides first, then minor, then patch, so 3.0.0 is at least 2.255.255 even though
        // its later fields are smaller.
        EXPECT_EQ(aVersion_IsAtLeastCompare(c.a1, c.a2, c.a3, c.b1, c.b2, c.b3), c.atLeast)
            << int(c.a1) << "." << int(c.a2) << "." << int(c.a3) << " vs " << int(c.b1) << "." << int(c.b2) << "."
            << int(c.b3);
    }
}

TEST(LibraryVersion, NumbersStringAndFeatures) {
    EXPECT_EQ(aVersion_GetMajor(), 2);
    EXPECT_EQ(aVersion_GetMinor(), 12);
    EXPECT_EQ(aVersion_GetPatch(), 4);
    EXPECT_TRUE(aVersion_IsAtLeast(2, 12, 4));
    EXPECT_TRUE(aVersion_IsAtLeast(1, 99, 99));
    EXPECT_FALSE(aVersion_IsAtLeast(2, 12, 5));

    const char* text = aVersion_GetString();
    EXPECT_STREQ(text, "2.12.4");
    // A second call returns the same pointer, so the string is held once rather than built on each
    // call.
    EXPECT_EQ(aVersion_GetString(), text);

    EXPECT_TRUE(aVersion_HasFeature("VERSION"));
    EXPECT_FALSE(aVersion_HasFeature("version"));
    // Names match case-sensitively and whole: neither a lowercase form nor a longer word counts.
    EXPECT_FALSE(aVersion_HasFeature("VERSIONS"));
    EXPECT_FALSE(aVersion_HasFeature(nullptr));

    char* list = aVersion_GetFeatureList();
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list, "VERSION - Version Query API");
    // The list belongs to the caller and is released here; DestroyFeatureList also nulls the
    // pointer.
    aVersion_DestroyFeatureList(&list);
    EXPECT_EQ(list, nullptr);
}
