// BIRD firmware files: a "bird" header followed by one zlib stream whose content is a
// list of typed blocks (loader and firmware images, serial-number locations, description,
// recovery entry address) and a trailing checksum word.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#define BIRD_FILE_SIGNATURE "bird"
#define BIRD_FILE_VERSION 0x0101
#define BIRD_FILE_TYPE_MASK 0x1F
#define BIRD_FILE_FLAG_MASK 0xE0
// The largest file the reader takes whole: it sizes the content buffer, 8 times the
// compressed stream that follows the 6 header bytes, in 32 bits.
#define BIRD_FILE_MAX_SIZE (6ull + 0xFFFFFFFFull / 8)

// Big-endian reads of the file framing.
uint32_t GetInt(const uint8_t* bytes);
uint16_t GetShort(const uint8_t* bytes);

// What a file is to be put on, which decides the blocks it must hold.
enum class BirdUse : uint8_t {
    Update,          // a running module: loader blocks, then firmware blocks
    RecoveryLoader,  // an i.MX ROM boot loader: the recovery loader's blocks
    Recovery,        // a chip brought back through its boot loader: firmware blocks
    RecoveryLpc,     // the same for an LPC chip; its flash layout is checked against the chip's map
};

// One parsed block. `data` points into the owning BirdFile's content and does not own it.
struct BirdBlock {
    uint8_t type = 0;
    uint8_t flags = 0;
    uint32_t length = 0;   // payload length in bytes
    uint32_t address = 0;  // load address for loader and firmware blocks, else 0
    uint8_t* data = nullptr;

    // Image bytes of a loader or firmware block: the payload after the address word.
    uint32_t ImageLength() const { return length >= 4 ? length - 4 : 0; }
    uint8_t* Image() const { return length >= 4 ? data + 4 : data; }
};

class BirdFile {
public:
    enum BLOCK_TYPE : uint8_t {
        BLOCK_LOADER = 0,
        BLOCK_FIRMWARE = 1,
        BLOCK_SERIAL_OFFSETS = 2,
        BLOCK_DESCRIPTION = 4,
        BLOCK_ENTRY_ADDRESS = 5,
    };
    static constexpr uint32_t DESCRIPTION_SIZE = 64;
    static constexpr uint32_t DESCRIPTION_FIELD = 16;

    std::string filePath;
    uint32_t signature = 0;
    uint32_t version = 0;
    uint32_t checksum = 0;
    uint32_t blockCount = 0;
    std::vector<BirdBlock> blocks;
    bool hasSerialOffsets = false;
    uint32_t serialNumberOffset = 0;
    uint32_t descriptorOffset = 0;
    std::unique_ptr<uint8_t[]> content;
    uint32_t contentSize = 0;
    // The block scan accounted for every byte of the content and found the declared number
    // of blocks. A file that loads without it is damaged and is never transferred.
    bool intact = false;
    // What the block scan found wrong when the file is not intact ("block 2 (firmware): 100
    // bytes, only 12 follow").
    std::string damage;

    BirdFile() = default;
    // Loads the file; throws std::runtime_error("Failed to load bird data") when that fails.
    explicit BirdFile(const std::string& path);
    BirdFile(BirdFile&& other) noexcept;
    BirdFile& operator=(BirdFile&& other) noexcept;
    BirdFile(const BirdFile&) = delete;
    BirdFile& operator=(const BirdFile&) = delete;

    // Header check without loading: "bird" and two non-zero version bytes.
    static bool VerifyFile(const std::string& path);
    // The same check on a whole file's bytes in memory.
    static bool VerifyHeader(const uint8_t* bytes, size_t count);

    bool Load();
    // Decompresses and parses a whole file's bytes held in memory, as Load does with the
    // bytes it reads; filePath is left as it is.
    bool LoadData(const uint8_t* bytes, size_t count);
    bool DecompressData(const uint8_t* bytes, size_t count);
    bool ScanBlocks(uint8_t* data, uint32_t size);
    std::vector<BirdBlock> FindBlocks(uint8_t type) const;
    bool FindSerialNumberOffsets();
    bool ReplaceSerialNumber(uint32_t serial);
    bool DecodeFirmwareBlocks(const uint32_t key[4]);
    bool ValidateModel(const std::string& model) const;
    uint32_t GetSerialNumber() const;
    uint32_t GetBuild() const;
    std::string GetVersion() const;
    bool ValidateSerialNumber(uint32_t serial) const { return serial == GetSerialNumber(); }

    // Why the loaded file may not be put on a device for that use, naming the block and the
    // reason ("block 3 (firmware): overlaps block 2"); empty when it may. Everything the file
    // alone tells is checked: the block scan, every loader and firmware block whole and
    // within the address space, firmware blocks apart, the serial-number locations inside a
    // firmware block, and the blocks the use needs.
    std::string Refusal(BirdUse use) const;
    // "block 3 (firmware)": the block's number in file order, counted from 1, and its type.
    static std::string BlockName(size_t index, uint8_t type);

private:
    // Payload of the first description block, or null when there is none or it is
    // shorter than the 64 bytes of its four fields.
    const uint8_t* Description() const;
    void Reset();
};
