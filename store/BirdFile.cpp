/*
 * Reads a bird file: a 6-byte header with a big-endian signature and a 16-bit version, then
 * zlib-compressed content. The content inflates to a 32-bit block count, blocks each led by a
 * 5-byte type-and-length header, and a 4-byte checksum. Load reads the file whole and LoadData
 * inflates it into content. ScanBlocks then records each block as a pointer into content, sets
 * intact and puts into damage a description of where the layout fails, and FindSerialNumberOffsets
 * takes the serial-number locations. ReplaceSerialNumber and DecodeFirmwareBlocks change firmware
 * images in place in that buffer; Refusal returns, as text, what unfits the parsed blocks for a
 * use, or an empty string when nothing does.
 */
#include "BirdFile.h"

#include <zlib.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "Log.h"
#include "aFile.h"

// Big-endian, as are the block count, the lengths and the addresses in the content.
uint32_t GetInt(const uint8_t* bytes) {
    return (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | uint32_t(bytes[3]);
}

uint16_t GetShort(const uint8_t* bytes) { return uint16_t((bytes[0] << 8) | bytes[1]); }

namespace {

constexpr size_t HEADER_SIZE = 6;
constexpr size_t BLOCK_HEADER_SIZE = 5;

// Log argument for a byte count that may not fit an int.
int ClampToInt(long long value) {
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return int(value);
}

uint32_t GetLittleInt(const uint8_t* bytes) {
    return uint32_t(bytes[0]) | (uint32_t(bytes[1]) << 8) | (uint32_t(bytes[2]) << 16) | (uint32_t(bytes[3]) << 24);
}

void PutLittleInt(uint8_t* bytes, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[i] = uint8_t(value >> (8 * i));
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Longer output is cut at 159 characters by vsnprintf.
std::string Format(const char* format, ...) {
    char text[160];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

}  // namespace

BirdFile::BirdFile(const std::string& path) : filePath(path) {
    if (!Load()) throw std::runtime_error("Failed to load bird data");
}

// Members start default-initialised and are then taken over by the move assignment.
BirdFile::BirdFile(BirdFile&& other) noexcept { *this = std::move(other); }

// content moves as the same buffer, so the moved blocks' data pointers still point into it; Reset
// then leaves other as an empty object that is not intact.
BirdFile& BirdFile::operator=(BirdFile&& other) noexcept {
    if (this == &other) return *this;
    filePath = std::move(other.filePath);
    signature = other.signature;
    version = other.version;
    checksum = other.checksum;
    blockCount = other.blockCount;
    blocks = std::move(other.blocks);
    hasSerialOffsets = other.hasSerialOffsets;
    serialNumberOffset = other.serialNumberOffset;
    descriptorOffset = other.descriptorOffset;
    content = std::move(other.content);
    contentSize = other.contentSize;
    intact = other.intact;
    damage = std::move(other.damage);
    other.Reset();
    return *this;
}

void BirdFile::Reset() {
    filePath.clear();
    signature = version = checksum = blockCount = 0;
    blocks.clear();
    hasSerialOffsets = false;
    serialNumberOffset = descriptorOffset = 0;
    content.reset();
    contentSize = 0;
    intact = false;
    damage.clear();
}

// Only the header is read; a file shorter than 6 bytes fails through the count check in
// VerifyHeader.
bool BirdFile::VerifyFile(const std::string& path) {
    aFile* file = aFile_Open(path.c_str(), aFileModeReadOnly);
    if (!file) return false;
    uint8_t header[HEADER_SIZE];
    size_t count = 0;
    aErr err = aFile_Read(file, header, sizeof header, &count);
    aFile_Close(&file);
    return err == aErrNone && VerifyHeader(header, count);
}

// Both version bytes must be non-zero, not just the 16-bit value.
bool BirdFile::VerifyHeader(const uint8_t* bytes, size_t count) {
    return count >= HEADER_SIZE && std::memcmp(bytes, BIRD_FILE_SIGNATURE, 4) == 0 && bytes[4] != 0 && bytes[5] != 0;
}

// Fails, logging why, when the file is missing, cannot be opened or sized, or reads short;
// otherwise the result is LoadData's over the whole file held in memory.
bool BirdFile::Load() {
    const char* path = filePath.c_str();
    Log::log(DEBUG_BirdFile, "BIRDFILE: Loading File [%s]\n", path);
    if (!aFile_Exists(path)) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: BIRD file not found [%s]\n", path);
        return false;
    }
    aFile* file = aFile_Open(path, aFileModeReadOnly);
    if (!file) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", path);
        return false;
    }
    size_t size = 0;
    aErr err = aFile_GetSize(file, &size);
    if (err != aErrNone) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) getting bird file size from %s\n", int(err), path);
        aFile_Close(&file);
        return false;
    }

    bool result = false;
    // One spare byte keeps the buffer non-empty for an empty file.
    std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[size + 1]);
    size_t got = 0;
    if (!bytes) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) reading %s\n", int(aErrMemory), path);
    } else if (size > 0 && (err = aFile_Read(file, bytes.get(), size, &got)) != aErrNone) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) reading %s\n", int(err), path);
    } else if (got < size) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error reading %s read %zu bytes of %zu byte file\n", path, got, size);
    } else {
        result = LoadData(bytes.get(), size);
    }
    bytes.reset();
    aFile_Close(&file);
    return result;
}

bool BirdFile::LoadData(const uint8_t* bytes, size_t count) {
    bool result = false;
    // A file of exactly the header's size leaves signature and version at their previous values.
    if (count > HEADER_SIZE) {
        signature = GetInt(bytes);
        version = GetShort(bytes + 4);
    }
    // A file of the header or less has no content and fails like one that does not inflate.
    const uint8_t* body = count > HEADER_SIZE ? bytes + HEADER_SIZE : bytes;
    if (DecompressData(body, count > HEADER_SIZE ? count - HEADER_SIZE : 0)) {
        // Inflation alone decides the result: content whose blocks do not add up still loads, with
        // intact false and damage saying why.
        intact = ScanBlocks(content.get(), contentSize);
        FindSerialNumberOffsets();
        result = true;
    }
    // hasSerialOffsets is set whenever such a block was parsed, even one too short to hold the
    // locations.
    if (!FindBlocks(BLOCK_SERIAL_OFFSETS).empty()) {
        hasSerialOffsets = true;
        FindSerialNumberOffsets();
    }
    return result;
}

bool BirdFile::DecompressData(const uint8_t* bytes, size_t count) {
    // The content may inflate to at most 8 times its compressed size (computed in 32 bits).
    uint32_t capacity = uint32_t(count) * 8u;
    // An empty input still gets a one-byte buffer.
    content.reset(new (std::nothrow) uint8_t[capacity ? capacity : 1]);
    contentSize = 0;
    if (!content) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", Z_MEM_ERROR);
        return false;
    }
    static const uint8_t empty = 0;
    // Content larger than capacity makes uncompress fail, and with it the load. Example: 1000
    // compressed bytes may inflate to at most 8000. On failure contentSize stays 0.
    uLongf produced = capacity;
    // zlib is given a non-null pointer even when bytes is null.
    int z = uncompress(content.get(), &produced, bytes ? bytes : &empty, uLong(count));
    if (z != Z_OK) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", z);
        return false;
    }
    contentSize = uint32_t(produced);
    return true;
}

bool BirdFile::ScanBlocks(uint8_t* data, uint32_t size) {
    blockCount = 0;
    blocks.clear();
    damage.clear();
    uint8_t* cursor = data;
    uint32_t remaining = size;

    // Content too short for the block count: no blocks, and the missing bytes are reported.
    uint32_t declared = 0;
    if (remaining >= 4) {
        declared = GetInt(cursor);
        cursor += 4;
        remaining -= 4;
    }
    Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File reports %d blocks\n", int(declared));
    Log::log(DEBUG_BirdFile, "BIRDFILE: Bird file objects:\n");
    Log::log(DEBUG_BirdFile, "BIRDFILE: \t\tType Flags Length\n");

    // Bytes missing for the block or checksum that ran past the end, shown as a negative count.
    long long overrun = size < 4 ? (long long)size - 4 : 0;
    bool truncated = size < 4;
    if (truncated) damage = Format("content of %u bytes, shorter than its block count", size);
    // The loop stops with 4 or fewer bytes left, and those must be exactly the checksum.
    while (!truncated && remaining > 4) {
        if (remaining < BLOCK_HEADER_SIZE) {
            overrun = (long long)remaining - BLOCK_HEADER_SIZE;
            truncated = true;
            damage =
                Format("block %u: header cut short (%u of %zu bytes)", blockCount + 1, remaining, BLOCK_HEADER_SIZE);
            break;
        }
        BirdBlock block;
        // The first header byte holds the type in the BIRD_FILE_TYPE_MASK bits and the flags in
        // the BIRD_FILE_FLAG_MASK bits, shifted down by 5; the 32-bit big-endian length follows.
        block.type = cursor[0] & BIRD_FILE_TYPE_MASK;
        block.flags = uint8_t((cursor[0] & BIRD_FILE_FLAG_MASK) >> 5);
        block.length = GetInt(cursor + 1);
        // remaining is at least 5 here, so the subtraction cannot wrap. Example: with 20 bytes
        // left and a length of 16, overrun is 20 - 5 - 16 = -1, and damage ends with 16 bytes,
        // only 15 follow.
        if (block.length > remaining - BLOCK_HEADER_SIZE) {
            overrun = (long long)remaining - BLOCK_HEADER_SIZE - block.length;
            truncated = true;
            damage = BlockName(blockCount, block.type) +
                     Format(": %u bytes, only %u follow", block.length, remaining - uint32_t(BLOCK_HEADER_SIZE));
            break;
        }
        cursor += BLOCK_HEADER_SIZE;
        remaining -= BLOCK_HEADER_SIZE;
        // data points into content, so it lives as long as that buffer.
        block.data = cursor;
        // Loader and firmware blocks open with a 4-byte device address, and the image follows it.
        if ((block.type == BLOCK_LOADER || block.type == BLOCK_FIRMWARE) && block.length >= 4)
            block.address = GetInt(cursor);
        Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t %02X   %02X   %d\n", block.type, block.flags, int(block.length));
        // %16.16s prints at most 16 characters, since the fields need not end in a zero.
        if (block.type == BLOCK_DESCRIPTION && block.length >= DESCRIPTION_SIZE) {
            for (uint32_t field = 0; field < DESCRIPTION_SIZE; field += DESCRIPTION_FIELD)
                Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t \t[%16.16s]\n", (const char*)cursor + field);
        }
        cursor += block.length;
        remaining -= block.length;
        ++blockCount;
        blocks.push_back(block);
    }

    if (!truncated) {
        if (remaining >= 4) {
            checksum = GetInt(cursor);
            remaining -= 4;
            Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File checksum %08X\n", checksum);
        } else {
            overrun = (long long)remaining - 4;
            truncated = true;
            damage = blockCount == 0
                         ? Format("checksum cut short (%u of 4 bytes)", remaining)
                         : Format("checksum cut short after block %u (%u of 4 bytes)", blockCount, remaining);
        }
    }

    // Bytes left after the checksum fail the scan too. The log shows them as a positive count and
    // a shortfall as a negative one, for example -2 when only 2 checksum bytes remain.
    if (truncated || remaining > 0) {
        if (!truncated) damage = Format("%u bytes after the checksum", remaining);
        Log::log(DEBUG_BirdFile, "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
                 ClampToInt(truncated ? overrun : (long long)remaining));
        return false;
    }
    // A layout that fits the content still fails when the count read at the start differs from the
    // number of blocks found.
    if (blockCount != declared) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Block parsing mismatch in number of blocks. (%d != %d)\n", int(blockCount),
                 int(declared));
        damage = Format("declares %u blocks, holds %u", declared, blockCount);
        return false;
    }
    return true;
}

// Returns copies in file order; each copy's data still points into content.
std::vector<BirdBlock> BirdFile::FindBlocks(uint8_t type) const {
    std::vector<BirdBlock> found;
    for (const BirdBlock& block : blocks)
        if (block.type == type) found.push_back(block);
    return found;
}

// Only the first serial-number block counts. Returns false when there are no blocks or no such
// block, leaving the offsets as they were.
bool BirdFile::FindSerialNumberOffsets() {
    if (blockCount == 0) return false;
    for (const BirdBlock& block : blocks) {
        if (block.type != BLOCK_SERIAL_OFFSETS) continue;
        // A block too short for both words names no location: a generic build that
        // cannot be patched, which ReplaceSerialNumber then refuses.
        if (block.length < 8) {
            serialNumberOffset = descriptorOffset = 0;
            Log::log(DEBUG_BirdFile, "BIRDFILE: Serial number block too short (%d bytes)\n", int(block.length));
            return false;
        }
        serialNumberOffset = GetInt(block.data);
        descriptorOffset = GetInt(block.data + 4);
        Log::log(DEBUG_BirdFile, "BIRDFILE: Offsets: Serial number: %d, Descriptor: %d\n", int(serialNumberOffset),
                 int(descriptorOffset));
        return true;
    }
    return false;
}

bool BirdFile::ReplaceSerialNumber(uint32_t serial) {
    char digits[9];
    // The eight digits and the terminator fill the buffer.
    snprintf(digits, sizeof digits, "%08X", serial);
    bool result = false;
    for (const BirdBlock& block : blocks) {
        if (block.type != BLOCK_FIRMWARE) continue;
        // Device addresses covered by the image: [A, A + L - 4), in 64 bits so nothing wraps.
        const uint64_t start = block.address;
        const uint64_t end = start + block.ImageLength();
        uint8_t* image = block.Image();
        // The serial number is written little-endian, and only where all 4 of its bytes fall
        // inside this image.
        if (serialNumberOffset != 0) {
            const uint64_t s = serialNumberOffset;
            if (start <= s && s + 4 <= end) {
                uint8_t* at = image + (s - start);
                Log::log(DEBUG_BirdFile, "BIRDFILE: updating serial number from %08X ==> %08X\n", GetLittleInt(at),
                         serial);
                PutLittleInt(at, serial);
            }
            result = true;
        }
        const uint64_t d = descriptorOffset;
        // The 8 digits go to every other byte of the 16 at the descriptor, leaving the bytes
        // between them. Example: a descriptor at 0x08001000 in an image at 0x08000000 gets digits
        // at image + 0x1000, + 0x1002 and so on through + 0x100E.
        if (d != 0 && start <= d && d + 16 <= end) {
            uint8_t* at = image + (d - start);
            for (int i = 0; i < 8; ++i) at[2 * i] = uint8_t(digits[i]);
            result = true;
        }
    }
    return result;
}

bool BirdFile::DecodeFirmwareBlocks(const uint32_t key[4]) {
    // The key words are laid out big-endian into 16 bytes, which are used in turn.
    uint8_t bytes[16];
    for (int word = 0; word < 4; ++word)
        for (int i = 0; i < 4; ++i) bytes[word * 4 + i] = uint8_t(key[word] >> (24 - 8 * i));
    for (const BirdBlock& block : blocks) {
        if (block.type != BLOCK_FIRMWARE) continue;
        uint8_t* image = block.Image();
        uint8_t previous = 0;
        for (uint32_t i = 0, n = block.ImageLength(); i < n; ++i) {
            // Each byte is XORed with its key byte and with the previous result byte, so each
            // result depends on every image byte before it.
            image[i] = uint8_t(image[i] ^ bytes[i & 15] ^ previous);
            previous = image[i];
        }
    }
    return true;
}

// Only the first description block is looked at: when it is shorter than DESCRIPTION_SIZE the
// result is null, whatever blocks follow.
const uint8_t* BirdFile::Description() const {
    for (const BirdBlock& block : blocks)
        if (block.type == BLOCK_DESCRIPTION) return block.length >= DESCRIPTION_SIZE ? block.data : nullptr;
    return nullptr;
}

bool BirdFile::ValidateModel(const std::string& model) const {
    const uint8_t* description = Description();
    if (!description) return false;
    // The model field begins at byte 48. Trailing spaces are trimmed, and a field of only spaces
    // becomes empty because npos + 1 wraps to 0.
    std::string field(reinterpret_cast<const char*>(description) + 48, DESCRIPTION_FIELD);
    field.erase(field.find_last_not_of(' ') + 1);
    // The whole name: a file for "USBHub3c-HS" is not for a "USBHub3c".
    if (field != model) return false;
    Log::log(DEBUG_BirdFile, "Model matches model number ([%s] == [%s])\n", field.c_str(), model.c_str());
    return true;
}

uint32_t BirdFile::GetSerialNumber() const {
    const uint8_t* description = Description();
    if (!description) return 0;
    uint32_t serial = 0;
    // Bytes 32 to 39 are read as hexadecimal, stopping at the first other character: 0012AB
    // followed by a space gives 0x12AB, and a leading space gives 0.
    for (int i = 32; i < 40; ++i) {
        int c = description[i], digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else
            break;
        serial = serial << 4 | uint32_t(digit);
    }
    return serial;
}

uint32_t BirdFile::GetBuild() const {
    const uint8_t* description = Description();
    if (!description) return 0;
    int i = 0;
    while (i < 15 && description[i] == ' ') ++i;
    uint64_t build = 0;  // at most 15 digits: no overflow in 64 bits
    for (; i < 15 && description[i] >= '0' && description[i] <= '9'; ++i) build = build * 10 + (description[i] - '0');
    return uint32_t(build);
}

std::string BirdFile::GetVersion() const {
    const uint8_t* description = Description();
    if (!description) return {};
    std::string text;
    // Bytes 16 to 30, up to the first space or zero byte.
    for (int i = 16; i < 31 && description[i] != ' ' && description[i] != '\0'; ++i) text += char(description[i]);
    return text;
}

std::string BirdFile::BlockName(size_t index, uint8_t type) {
    const char* name = nullptr;
    // Indexes are shown one-based; an unknown type is named by its number.
    switch (type) {
        case BLOCK_LOADER:
            name = "loader";
            break;
        case BLOCK_FIRMWARE:
            name = "firmware";
            break;
        case BLOCK_SERIAL_OFFSETS:
            name = "serial-number locations";
            break;
        case BLOCK_DESCRIPTION:
            name = "description";
            break;
        case BLOCK_ENTRY_ADDRESS:
            name = "entry address";
            break;
        default:
            return Format("block %zu (type %u)", index + 1, unsigned(type));
    }
    return Format("block %zu (%s)", index + 1, name);
}

std::string BirdFile::Refusal(BirdUse use) const {
    // An empty result means the file suits the use. A file whose scan failed is refused first,
    // with the scan's description when it has one.
    if (!intact) return damage.empty() ? std::string("its blocks do not account for its content") : damage;

    // Loader and firmware blocks: an address and an image that fits below 2^32; firmware
    // images apart, so that no device address is written twice.
    const BirdBlock* serialBlock = nullptr;
    size_t serialIndex = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
        const BirdBlock& block = blocks[i];
        // The first serial-number block is kept for the checks after the loop.
        if (block.type == BLOCK_SERIAL_OFFSETS && !serialBlock) {
            serialBlock = &block;
            serialIndex = i;
        }
        if (block.type != BLOCK_LOADER && block.type != BLOCK_FIRMWARE) continue;
        const std::string name = BlockName(i, block.type);
        if (block.length < 4) return name + Format(": %u bytes, shorter than its 4-byte address", block.length);
        if (block.length == 4) return name + ": no image after its address";
        const uint64_t start = block.address, end = start + block.ImageLength();
        // Example: 0x200 image bytes at 0xFFFFFF00 end at 0x100000100, past 2^32, and are refused.
        if (end > (uint64_t(1) << 32))
            return name + Format(": %u bytes at 0x%08X run past 0xFFFFFFFF", block.ImageLength(), block.address);
        if (block.type != BLOCK_FIRMWARE) continue;
        // Each firmware block is compared only with earlier ones, so every pair is checked once.
        // Ranges are half-open, so images at [0x1000, 0x2000) and [0x2000, 0x3000) do not overlap.
        for (size_t j = 0; j < i; ++j) {
            const BirdBlock& other = blocks[j];
            if (other.type != BLOCK_FIRMWARE) continue;
            const uint64_t otherStart = other.address, otherEnd = otherStart + other.ImageLength();
            if (start < otherEnd && otherStart < end) return name + Format(": overlaps block %zu", j + 1);
        }
    }

    // The serial-number locations (the first such block is the one read) name device
    // addresses inside one firmware image, where the serial number can be written.
    if (serialBlock) {
        const std::string name = BlockName(serialIndex, BLOCK_SERIAL_OFFSETS);
        if (serialBlock->length < 8)
            return name + Format(": %u bytes, shorter than its two 4-byte addresses", serialBlock->length);
        const uint32_t serial = GetInt(serialBlock->data), descriptor = GetInt(serialBlock->data + 4);
        if (serial == 0 && descriptor == 0) return name + ": names no location";
        // A location passes only if all of its bytes lie inside a single firmware image.
        const auto inFirmware = [this](uint32_t address, uint32_t size) {
            for (const BirdBlock& block : blocks) {
                if (block.type != BLOCK_FIRMWARE) continue;
                const uint64_t start = block.address, end = start + block.ImageLength();
                if (start <= address && uint64_t(address) + size <= end) return true;
            }
            return false;
        };
        if (serial != 0 && !inFirmware(serial, 4))
            return name + Format(": serial number at 0x%08X lies outside every firmware block", serial);
        if (descriptor != 0 && !inFirmware(descriptor, 16))
            return name + Format(": descriptor at 0x%08X lies outside every firmware block", descriptor);
    }

    // A running module takes a loader and then firmware; an i.MX ROM only the recovery
    // loader; a recovery writes only firmware.
    const bool needsLoader = use == BirdUse::Update || use == BirdUse::RecoveryLoader;
    const bool needsFirmware = use != BirdUse::RecoveryLoader;
    if (needsLoader && FindBlocks(BLOCK_LOADER).empty()) return "no loader block";
    if (needsFirmware && FindBlocks(BLOCK_FIRMWARE).empty()) return "no firmware block";
    return {};
}
