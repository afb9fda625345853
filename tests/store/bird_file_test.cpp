/*
 * Tests BirdFile against files packed from small text manifests. The fixture writes each manifest
 * into a scratch directory with PackBird, and a test loads it through the constructor, through
 * Load after setting filePath, or through LoadData on bytes in memory. Loading decompresses the
 * content and splits it into blocks whose data pointers point into that content; a block's data
 * begins with a 4-byte big-endian address and the image follows. LogCapture on DEBUG_BirdFile must
 * exist before the call whose messages a test checks.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "BirdFile.h"
#include "store_fixture.h"

namespace {

// Each test gets its own ScratchDir. In loops Pack overwrites the same default file name, which
// works because every case loads before the next Pack.
class BirdFileTest : public ::testing::Test {
protected:
    // Packs the manifest into a fresh file and returns its path.
    std::string Pack(const std::string& manifest, const std::string& name = "test.bird") {
        std::string path = dir / name;
        PackBird(path, manifest);
        return path;
    }
    ScratchDir dir;
};

struct ContentCase {
    const char* name;
    const char* manifest;
    // Expected return of Load(); blocks is checked against both blocks.size() and blockCount,
    // which agree even when loading fails.
    bool loads;
    size_t blocks;       // blocks recorded
    const char* logged;  // expected in the log, or null
};

// Hostile or inconsistent content: each case either fails to load or loads with the
// blocks that fit and a logged mismatch, never reading outside the file or content.
const ContentCase kContentCases[] = {
    {"well formed", "firmware 0x1000 hex=00112233\ndescription build=7\n", true, 2, nullptr},
    {"declared count one more", "firmware 0x1000 hex=00\nentry 1\ndeclared-blocks 3\n", true, 2,
     "Block parsing mismatch in number of blocks. (2 != 3)"},
    {"declared count one less", "firmware 0x1000 hex=00\nentry 1\ndeclared-blocks 1\n", true, 2,
     "Block parsing mismatch in number of blocks. (2 != 1)"},
    // The trailing byte and the zero checksum before it read as a zero-length block, after
    // which no checksum fits.
    {"trailing byte", "firmware 0x1000 hex=00\nchecksum 0\ntrailing hex=00\n", true, 2,
     "Block parsing mismatch in data size. (-4 bytes remaining)"},
    {"trailing bytes with huge length", "firmware 0x1000 hex=00\nchecksum 0x01FFFFFF\ntrailing hex=FFFF\n", true, 1,
     "Block parsing mismatch in data size."},
    {"payload past the end", "entry 1\nfirmware 0x1000 hex=0011 length=16\n", true, 1,
     "Block parsing mismatch in data size. (-6 bytes remaining)"},
    {"huge payload length", "firmware 0x1000 hex=00 length=0xFFFFFFFF\n", true, 0,
     "Block parsing mismatch in data size."},
    {"no checksum", "firmware 0x1000 hex=00\nchecksum none\n", true, 1,
     "Block parsing mismatch in data size. (-4 bytes remaining)"},
    {"content shorter than the count", "cut-content 2\n", true, 0,
     "Block parsing mismatch in data size. (-2 bytes remaining)"},
    {"last block cut", "entry 1\nfirmware 0x1000 hex=00\nchecksum none\ncut-content 20\n", true, 1,
     "Block parsing mismatch in data size. (-3 bytes remaining)"},
    {"firmware shorter than its address", "block 1 hex=AABB\nblock 0\n", true, 2, nullptr},
    {"signature and version not checked", "signature xxxx\nheader-version 0000\nentry 1\n", true, 1, nullptr},
    {"inflates to exactly 8x", "firmware 0 random=300\nratio 8\n", true, 2, nullptr},
    {"inflates to 8x plus one byte", "firmware 0 random=300\nratio 8 extra=1\n", false, 0,
     "BIRDFILE: Error (-5) decompressing bird file."},
    {"6-byte file", "entry 1\ncut-file 6\n", false, 0, "decompressing bird file."},
    {"3-byte file", "entry 1\ncut-file 3\n", false, 0, "decompressing bird file."},
    {"empty file", "cut-file 0\n", false, 0, "decompressing bird file."},
    {"content not zlib", "entry 1\nlevel none\n", false, 0, "BIRDFILE: Error (-3) decompressing bird file."},
    {"zlib stream cut", "firmware 0 random=200\ncut-file 100\n", false, 0, "decompressing bird file."},
};

// Uses filePath and Load rather than the constructor, because the constructor throws on a failed
// load and several cases are expected to fail.
TEST_F(BirdFileTest, CraftedContents) {
    for (const ContentCase& c : kContentCases) {
        SCOPED_TRACE(c.name);
        std::string path = Pack(c.manifest);
        // Capture starts before Load so its mismatch and decompression messages are recorded.
        LogCapture log(DEBUG_BirdFile);
        BirdFile file;
        file.filePath = path;
        EXPECT_EQ(file.Load(), c.loads);
        EXPECT_EQ(file.blocks.size(), c.blocks);
        EXPECT_EQ(file.blockCount, c.blocks);
        if (c.logged) {
            EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
        } else if (c.loads) {
            EXPECT_FALSE(log.Contains("mismatch")) << log.Text();
        }
        // The bound every hostile case must keep: each block's bytes lie inside the decompressed
        // content.
        for (const BirdBlock& block : file.blocks) {
            ASSERT_GE(block.data, file.content.get());
            ASSERT_LE(block.data + block.length, file.content.get() + file.contentSize);
        }
    }
}

TEST_F(BirdFileTest, LoadReadsBlocksInFileOrder) {
    std::string path = Pack(
        "loader 0x20000000 hex=AABBCC flags=2\n"
        "firmware 0x08000000 hex=0102030405\n"
        "block 9 text=xyz flags=7\n"
        "firmware 0x08001000 hex=06\n"
        "entry 0x20000400\n"
        "checksum 0xCAFEF00D\n");
    LogCapture log(DEBUG_BirdFile);
    BirdFile file(path);
    EXPECT_EQ(file.signature, 0x62697264u);
    EXPECT_EQ(file.version, 0x0101u);
    EXPECT_EQ(file.checksum, 0xCAFEF00Du);
    // Five blocks: loader, two firmware, block 9 and the entry block; the checksum line sets
    // file.checksum instead of adding a block.
    ASSERT_EQ(file.blocks.size(), 5u);
    const BirdBlock& loader = file.blocks[0];
    EXPECT_EQ(loader.type, 0);
    EXPECT_EQ(loader.flags, 2);
    // Seven bytes: the 4-byte address 0x20000000 followed by AA BB CC.
    EXPECT_EQ(loader.length, 7u);
    EXPECT_EQ(loader.address, 0x20000000u);
    EXPECT_EQ(std::memcmp(loader.data + 4, "\xAA\xBB\xCC", 3), 0);
    EXPECT_EQ(file.blocks[2].type, 9);
    EXPECT_EQ(file.blocks[2].flags, 7);
    // The block line stores raw bytes without an address word, and xyz is only three bytes, too
    // short for an address, so the address reads as 0.
    EXPECT_EQ(file.blocks[2].address, 0u);

    // FindBlocks returns copies in file order, and the copies still point into file.content.
    std::vector<BirdBlock> firmware = file.FindBlocks(BirdFile::BLOCK_FIRMWARE);
    ASSERT_EQ(firmware.size(), 2u);
    EXPECT_EQ(firmware[0].address, 0x08000000u);
    EXPECT_EQ(firmware[1].address, 0x08001000u);
    EXPECT_TRUE(file.FindBlocks(BirdFile::BLOCK_DESCRIPTION).empty());
    // No serial-locations line was packed, so no serial offsets are set.
    EXPECT_FALSE(file.hasSerialOffsets);
    EXPECT_TRUE(log.Contains("BIRDFILE:\t\t File reports 5 blocks\n"));
    // One row of the block table: the loader's type, flags and length.
    EXPECT_TRUE(log.Contains("BIRDFILE:\t\t 00   02   7\n"));
    EXPECT_TRUE(log.Contains("BIRDFILE:\t\t File checksum CAFEF00D\n"));
}

TEST_F(BirdFileTest, ConstructorFailsWhenTheFileCannotBeLoaded) {
    LogCapture log(DEBUG_BirdFile);
    std::string missing = dir / "missing.bird";
    try {
        // For a missing path the constructor logs the path and throws runtime_error.
        BirdFile file(missing);
        FAIL() << "loaded a missing file";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to load bird data");
    }
    EXPECT_TRUE(log.Contains("BIRDFILE: BIRD file not found [" + missing + "]\n"));
    // A directory exists but cannot be read as a file, so it throws as well.
    EXPECT_THROW(BirdFile(dir.path), std::runtime_error);  // a directory is no file
}

TEST_F(BirdFileTest, VerifyFileChecksOnlyTheHeader) {
    struct {
        const char* manifest;
        bool valid;
    } cases[] = {
        {"entry 1\n", true},
        {"entry 1\nlevel none\n", true},  // content is not looked at
        {"header-version 0001\n", false},
        {"header-version 0100\n", false},
        {"signature BIRD\n", false},
        {"cut-file 5\n", false},
    };
    // Only the header counts: a changed version or signature, or a 5-byte file too short for a
    // header, fails; content that is not zlib still passes, and a missing path is false.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.manifest);
        EXPECT_EQ(BirdFile::VerifyFile(Pack(c.manifest)), c.valid);
    }
    EXPECT_FALSE(BirdFile::VerifyFile(dir / "missing.bird"));
}

TEST_F(BirdFileTest, DescriptionFields) {
    struct {
        const char* description;
        uint32_t build;
        const char* version;
        uint32_t serial;
    } cases[] = {
        {"build=1234 version=1.2.3 serial=1A2B3C4D", 1234, "1.2.3", 0x1A2B3C4D},
        {"build='  1234' version='1.2 beta'", 1234, "1.2", 0},
        {"build=12a4 serial=00ZZ", 12, "", 0},
        // Character 15 of the build and 31 of the version are not part of the field.
        {"build=0000000000012345 version=0123456789ABCDEF serial=0000abcd", 1234, "0123456789ABCDE", 0xABCD},
    };
    // Worked parses: build stops at the first non-digit (12a4 gives 12) and skips leading spaces;
    // version stops at a space (1.2 beta gives 1.2); serial is hex in either letter case; the
    // 16-digit build keeps 000000000001234, which is 1234.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        BirdFile file(Pack(std::string("description ") + c.description + "\n"));
        EXPECT_EQ(file.GetBuild(), c.build);
        EXPECT_EQ(file.GetVersion(), c.version);
        EXPECT_EQ(file.GetSerialNumber(), c.serial);
        // The file's own serial is accepted, including 0 when none is given.
        EXPECT_TRUE(file.ValidateSerialNumber(c.serial));
    }
}

TEST_F(BirdFileTest, ValidateModelComparesTheWholeName) {
    BirdFile file(Pack("description model=ABCD\n"));
    // Capture starts after construction, so only ValidateModel's messages are seen.
    LogCapture log(DEBUG_BirdFile);
    EXPECT_TRUE(file.ValidateModel("ABCD"));
    // A prefix, a longer name, a trailing space, a shifted name and a 17-character name must all
    // fail.
    for (const char* model : {"AB", "", "ABCDE", "ABCD ", "BCD", "ABCDABCDABCDABCDA"})
        EXPECT_FALSE(file.ValidateModel(model)) << model;
    EXPECT_TRUE(log.Contains("Model matches model number ([ABCD] == [ABCD])\n"));
}

TEST_F(BirdFileTest, MissingOrShortDescriptionReadsAsNone) {
    // A description block shorter than its four fields counts as no description.
    for (const char* manifest : {"entry 1\n", "block 4 text=1234\n"}) {
        SCOPED_TRACE(manifest);
        BirdFile file(Pack(manifest));
        EXPECT_EQ(file.GetBuild(), 0u);
        EXPECT_EQ(file.GetSerialNumber(), 0u);
        EXPECT_EQ(file.GetVersion(), "");
        // Without a description, even an empty model name does not match.
        EXPECT_FALSE(file.ValidateModel(""));
    }
}

// Firmware image of 64 bytes at 0x1000: 0xEE everywhere, so every write shows.
constexpr uint32_t kBase = 0x1000;
constexpr size_t kImage = 64;

TEST_F(BirdFileTest, ReplaceSerialNumberWritesBothLocations) {
    // serial-locations holds absolute addresses. With the image at 0x1000, they land at image
    // offsets 0x10 and 0x20.
    BirdFile file(Pack("firmware 0x1000 fill=64:0xEE\nserial-locations 0x1010 0x1020\nentry 0\n"));
    ASSERT_TRUE(file.hasSerialOffsets);
    EXPECT_EQ(file.serialNumberOffset, 0x1010u);
    EXPECT_EQ(file.descriptorOffset, 0x1020u);
    std::vector<BirdBlock> firmware = file.FindBlocks(BirdFile::BLOCK_FIRMWARE);  // taken before: sees the change
    LogCapture log(DEBUG_BirdFile);
    ASSERT_TRUE(file.ReplaceSerialNumber(0x1A2B3C4D));

    // Worked result: the serial word goes low byte first (4D 3C 2B 1A) at offset 0x10, and its
    // eight hex digits go to every second byte from 0x20 to 0x2E, so the bytes between them keep
    // 0xEE.
    std::vector<uint8_t> expected(kImage, 0xEE);
    const uint8_t word[] = {0x4D, 0x3C, 0x2B, 0x1A};
    std::memcpy(&expected[0x10], word, 4);
    const char* digits = "1A2B3C4D";
    for (int i = 0; i < 8; ++i) expected[0x20 + 2 * i] = uint8_t(digits[i]);
    EXPECT_EQ(std::vector<uint8_t>(firmware[0].data + 4, firmware[0].data + 4 + kImage), expected);
    // The address word in front of the image is untouched.
    EXPECT_EQ(GetInt(firmware[0].data), kBase);
    // The old serial is read from the image before writing, hence EEEEEEEE.
    EXPECT_TRUE(log.Contains("BIRDFILE: updating serial number from EEEEEEEE ==> 1A2B3C4D\n"));
}

TEST_F(BirdFileTest, ReplaceSerialNumberCoverage) {
    struct {
        const char* name;
        const char* blocks;
        uint32_t serial, descriptor;
        bool result;
        int changed;  // content bytes changed
    } cases[] = {
        {"serial word ends at the image end", "firmware 0x1000 fill=64:0xEE", 0x103C, 0, true, 4},
        {"serial word one byte past the end", "firmware 0x1000 fill=64:0xEE", 0x103D, 0, true, 0},
        {"serial below the block", "firmware 0x1000 fill=64:0xEE", 0x0FFF, 0, true, 0},
        {"descriptor ends at the image end", "firmware 0x1000 fill=64:0xEE", 0, 0x1030, true, 8},
        {"descriptor one byte past the end", "firmware 0x1000 fill=64:0xEE", 0, 0x1031, false, 0},
        {"both outside", "firmware 0x1000 fill=64:0xEE", 0x2000, 0x2000, true, 0},
        {"no locations", "firmware 0x1000 fill=64:0xEE", 0, 0, false, 0},
        {"no firmware block", "loader 0x1000 fill=64:0xEE", 0x1010, 0x1020, false, 0},
        {"firmware without an address word", "block 1 hex=EEEE", 0x1010, 0x1020, true, 0},
        // Image ends just below 2^32: locations whose end wraps past 2^32 lie outside it.
        {"image at the top of the address space", "firmware 0xFFFFFFF0 fill=8:0xEE", 0xFFFFFFFE, 0xFFFFFFF4, true, 0},
        {"second block covers them", "firmware 0x1000 fill=64:0xEE\nfirmware 0x2000 fill=64:0xEE", 0x2004, 0x2010, true,
         12},
    };
    // Worked bounds for the 64-byte image at 0x1000, which ends at 0x1040. A serial word at 0x103C
    // ends exactly there and changes 4 bytes, while at 0x103D it would end at 0x1041 and is
    // skipped. The 16-byte descriptor at 0x1030 ends at 0x1040 and changes its 8 digit bytes. The
    // last case patches 4 serial bytes plus 8 digit bytes in the second block.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char locations[64];
        snprintf(locations, sizeof locations, "serial-locations %u %u\n", c.serial, c.descriptor);
        BirdFile file(Pack(std::string(c.blocks) + "\n" + locations));
        // Snapshot of the content before patching; bytes that differ afterwards are counted.
        std::vector<uint8_t> before(file.content.get(), file.content.get() + file.contentSize);
        EXPECT_EQ(file.ReplaceSerialNumber(0x1A2B3C4D), c.result);
        int changed = 0;
        for (uint32_t i = 0; i < file.contentSize; ++i) changed += file.content[i] != before[i];
        EXPECT_EQ(changed, c.changed);
    }
}

TEST_F(BirdFileTest, ShortSerialBlockNamesNoLocation) {
    // A 4-byte serial block holds fewer than two addresses, so the offsets stay 0 and
    // ReplaceSerialNumber refuses, as with no locations.
    BirdFile file(Pack("firmware 0x1000 fill=64:0xEE\nblock 2 hex=00001010\n"));
    EXPECT_TRUE(file.hasSerialOffsets);  // a generic build that cannot be patched
    EXPECT_EQ(file.serialNumberOffset, 0u);
    EXPECT_EQ(file.descriptorOffset, 0u);
    EXPECT_FALSE(file.ReplaceSerialNumber(0x1A2B3C4D));
}

TEST_F(BirdFileTest, DecodeFirmwareBlocksDeciphersOnlyFirmwareImages) {
    // The key words read as big-endian bytes give 01 to 10 hex, which keyBytes spells out for the
    // test's own enciphering.
    const uint32_t key[4] = {0x01020304, 0x05060708, 0x090A0B0C, 0x0D0E0F10};
    uint8_t keyBytes[16];
    for (int i = 0; i < 16; ++i) keyBytes[i] = uint8_t(i + 1);
    // Plain text of 40 bytes (longer than the key, so the index wraps), enciphered with
    // cipher[i] = plain[i] ^ key[i % 16] ^ plain[i - 1].
    std::string plain = "The quick brown fox jumps over 0123456789";
    std::string cipherHex;
    // previous starts at 0, so the first byte is enciphered with the key alone: 'T' (0x54) ^ 0x01
    // gives 0x55.
    uint8_t previous = 0;
    for (size_t i = 0; i < plain.size(); ++i) {
        char hex[3];
        snprintf(hex, sizeof hex, "%02X", uint8_t(plain[i]) ^ keyBytes[i % 16] ^ previous);
        cipherHex += hex;
        previous = uint8_t(plain[i]);
    }
    BirdFile file(Pack("loader 0x2000 text=loader\nfirmware 0x1000 hex=" + cipherHex +
                       "\nfirmware 0x3000 hex=" + cipherHex + "\ndescription build=5\n"));
    EXPECT_TRUE(file.DecodeFirmwareBlocks(key));
    std::vector<BirdBlock> firmware = file.FindBlocks(BirdFile::BLOCK_FIRMWARE);
    // Both firmware blocks carry the same cipher text and both decode to plain, so the chain
    // restarts at every block; the address word is read back unchanged.
    for (const BirdBlock& block : firmware) {
        EXPECT_EQ(std::string(reinterpret_cast<char*>(block.data) + 4, block.length - 4), plain);
        EXPECT_EQ(GetInt(block.data), block.address);
    }
    // The loader block is left as packed, and the description block still yields its build.
    const BirdBlock loader = file.FindBlocks(BirdFile::BLOCK_LOADER)[0];
    EXPECT_EQ(std::string(reinterpret_cast<char*>(loader.data) + 4, 6), "loader");
    EXPECT_EQ(file.GetBuild(), 5u);
}

TEST_F(BirdFileTest, MoveKeepsBlocksValid) {
    BirdFile loaded(Pack("firmware 0x1000 text=image\n"));
    // Moving leaves the source empty, while the moved blocks still point into content, whose
    // buffer moved with them.
    BirdFile moved(std::move(loaded));
    EXPECT_EQ(loaded.blocks.size(), 0u);
    EXPECT_EQ(loaded.content, nullptr);
    EXPECT_EQ(loaded.filePath, "");
    ASSERT_EQ(moved.blocks.size(), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(moved.blocks[0].data) + 4, 5), "image");
    BirdFile assigned;
    assigned = std::move(moved);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(assigned.FindBlocks(1)[0].data) + 4, 5), "image");
}

// Whether a file may go on a device, and when not which block and why: the block scan,
// blocks too short for their address, wrapping past 2^32 or overlapping, serial-number
// locations outside the firmware, and the blocks that the use needs.
TEST_F(BirdFileTest, RefusalNamesTheBlockAndTheReason) {
    const std::string loader = "loader 0x20000000 random=64:1\n";
    const std::string firmware = "firmware 0x08000000 random=256:2\n";  // up to 0x08000100
    const std::string build = loader + firmware;
    const std::string serialBlock = "block 3 (serial-number locations): ";
    // Block numbers in refusals count from 1 in file order. The use decides the required blocks:
    // Update needs loader and firmware, RecoveryLoader needs a loader, and Recovery and
    // RecoveryLpc need firmware.
    struct {
        const char* name;
        std::string manifest;
        BirdUse use;
        std::string refusal;  // empty: the file may be used
    } cases[] = {
        {"update build", build + "entry 0x20000400\nblock 9 text=x\n", BirdUse::Update, ""},
        {"generic build", build + "serial-locations 0x080000FC 0x080000F0\n", BirdUse::Update, ""},
        {"loader shorter than its address", "block 0 hex=2000\n" + firmware, BirdUse::Update,
         "block 1 (loader): 2 bytes, shorter than its 4-byte address"},
        {"empty firmware block", loader + "block 1\n", BirdUse::Update,
         "block 2 (firmware): 0 bytes, shorter than its 4-byte address"},
        {"address without an image", loader + "firmware 0x08000000\n", BirdUse::Update,
         "block 2 (firmware): no image after its address"},
        {"image wraps past 2^32", loader + "firmware 0xFFFFFF00 random=257:1\n", BirdUse::Update,
         "block 2 (firmware): 257 bytes at 0xFFFFFF00 run past 0xFFFFFFFF"},
        {"loader wraps past 2^32", "loader 0xFFFFFFFF hex=0102\n" + firmware, BirdUse::Update,
         "block 1 (loader): 2 bytes at 0xFFFFFFFF run past 0xFFFFFFFF"},
        {"image ends at 2^32", loader + "firmware 0xFFFFFF00 random=256:1\n", BirdUse::Update, ""},
        {"firmware overlaps the one before", build + "firmware 0x080000FF random=16:3\n", BirdUse::Update,
         "block 3 (firmware): overlaps block 2"},
        {"firmware overlaps from below", build + "firmware 0x08000100 random=16:3\nfirmware 0x07FFFFF0 random=17:4\n",
         BirdUse::Update, "block 4 (firmware): overlaps block 2"},
        {"firmware blocks side by side", build + "firmware 0x08000100 random=16:3\n", BirdUse::Update, ""},
        {"loader beside firmware at one address", build + "loader 0x08000000 random=16:3\n", BirdUse::Update, ""},
        {"serial number past the firmware", build + "serial-locations 0x080000FD 0\n", BirdUse::Update,
         serialBlock + "serial number at 0x080000FD lies outside every firmware block"},
        {"serial number in the loader", build + "serial-locations 0x20000000 0\n", BirdUse::Update,
         serialBlock + "serial number at 0x20000000 lies outside every firmware block"},
        {"descriptor past the firmware", build + "serial-locations 0 0x080000F1\n", BirdUse::Update,
         serialBlock + "descriptor at 0x080000F1 lies outside every firmware block"},
        {"serial locations before the firmware", "serial-locations 0x08000010 0\n" + build, BirdUse::Update, ""},
        {"no location", build + "serial-locations 0 0\n", BirdUse::Update, serialBlock + "names no location"},
        {"short serial-number block", build + "block 2 hex=08000010\n", BirdUse::Update,
         serialBlock + "4 bytes, shorter than its two 4-byte addresses"},
        {"block longer than the content", loader + "firmware 0x08000000 hex=00112233 length=100\n", BirdUse::Update,
         "block 2 (firmware): 100 bytes, only 12 follow"},
        {"block shorter than its data", loader + "firmware 0x08000000 hex=00112233 zeros=5 length=8\n", BirdUse::Update,
         "declares 2 blocks, holds 3"},
        {"content cut in a block", build + "cut-content 182\n", BirdUse::Update,
         "block 2 (firmware): 260 bytes, only 100 follow"},
        {"checksum cut off", build + "checksum none\n", BirdUse::Update,
         "checksum cut short after block 2 (0 of 4 bytes)"},
        {"content shorter than its block count", "cut-content 2\n", BirdUse::Update,
         "content of 2 bytes, shorter than its block count"},
        {"update without a loader", firmware, BirdUse::Update, "no loader block"},
        {"update without firmware", loader, BirdUse::Update, "no firmware block"},
        {"recovery loader", loader + "entry 0x20000400\n", BirdUse::RecoveryLoader, ""},
        {"recovery loader without a loader", firmware, BirdUse::RecoveryLoader, "no loader block"},
        {"recovery loader with a short block", loader + "block 0 hex=200004\n", BirdUse::RecoveryLoader,
         "block 2 (loader): 3 bytes, shorter than its 4-byte address"},
        {"recovery build", firmware, BirdUse::Recovery, ""},
        {"recovery build without firmware", loader, BirdUse::Recovery, "no firmware block"},
        {"LPC recovery build", firmware, BirdUse::RecoveryLpc, ""},
        {"LPC recovery build without firmware", loader, BirdUse::RecoveryLpc, "no firmware block"},
    };
    // Worked ranges: 256 bytes at 0x08000000 end at 0x08000100, so a block at 0x080000FF overlaps,
    // one at 0x08000100 sits beside it, and 17 bytes from 0x07FFFFF0 reach 0x08000001. A serial
    // word fits up to 0x080000FC and a 16-byte descriptor up to 0x080000F0. 256 bytes at
    // 0xFFFFFF00 end exactly at 2^32, while 257 run past.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BirdFile file(Pack(c.manifest));
        // Refusal returns the empty string when the use is allowed.
        EXPECT_EQ(file.Refusal(c.use), c.refusal);
    }
}

// A download is judged in memory: its bytes load as the same file would from disk.
TEST_F(BirdFileTest, BytesInMemoryLoadAsTheFile) {
    // A full build with serial locations, a block running past the content, and content that is
    // not zlib, so success and failure must both match.
    for (const char* manifest :
         {"loader 0x20000000 random=64:1\nfirmware 0x1000 random=300:2\nserial-locations 0x1010 0\n",
          "firmware 0x1000 hex=0011 length=16\n", "entry 1\nlevel none\n"}) {
        SCOPED_TRACE(manifest);
        const std::string path = Pack(manifest);
        BirdFile fromDisk;
        fromDisk.filePath = path;
        const bool loads = fromDisk.Load();
        // The packed file's raw bytes, as a download would hold them.
        const std::string bytes = ReadAll(path);
        BirdFile fromMemory;
        EXPECT_EQ(fromMemory.LoadData(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), loads);
        EXPECT_EQ(BirdFile::VerifyHeader(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
                  BirdFile::VerifyFile(path));
        EXPECT_EQ(fromMemory.intact, fromDisk.intact);
        EXPECT_EQ(fromMemory.hasSerialOffsets, fromDisk.hasSerialOffsets);
        EXPECT_EQ(fromMemory.serialNumberOffset, fromDisk.serialNumberOffset);
        ASSERT_EQ(fromMemory.contentSize, fromDisk.contentSize);
        // The decompressed content must match byte for byte.
        EXPECT_EQ(std::memcmp(fromMemory.content.get(), fromDisk.content.get(), fromDisk.contentSize), 0);
        ASSERT_EQ(fromMemory.blocks.size(), fromDisk.blocks.size());
        EXPECT_EQ(fromMemory.Refusal(BirdUse::Update), fromDisk.Refusal(BirdUse::Update));
    }
}

// Bytes are read most significant first.
TEST(BirdHelpers, BigEndianReads) {
    const uint8_t bytes[] = {0x12, 0x34, 0xAB, 0xCD};
    EXPECT_EQ(GetInt(bytes), 0x1234ABCDu);
    EXPECT_EQ(GetShort(bytes + 2), 0xABCD);
}

}  // namespace
