// Loads arbitrary bytes as a BIRD file and runs every reader operation on the result, the
// check of whether it may go on a device among them. An input that starts with "bird" is the
// whole file; any other input is content (after its first byte) that the harness compresses
// into a well-formed file, so the block parser sees structured data and not only what happens
// to inflate. The same bytes loaded from memory, as a download judges them, must be judged as
// the file is.
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "BirdFile.h"
#include "Log.h"

static std::string gPath;

static std::string gDir;

static void RemoveFiles() {
    unlink(gPath.c_str());
    rmdir(gDir.c_str());
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Memory-backed when possible: every run writes and reads files.
    std::string dir = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/fuzz_bird.XXXXXX";
    if (!mkdtemp(dir.data())) abort();
    gDir = dir;
    atexit(RemoveFiles);
    gPath = dir + "/input.bird";
    // Format every log line so that its arguments are read, and throw the text away.
    Log::SetOutput(fopen("/dev/null", "w"));
    Log::ActivatePackage(DEBUG_BirdFile);
    return 0;
}

static std::vector<uint8_t> gFile;

static void WriteInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t>& file = gFile;
    file.clear();
    if (size >= 4 && memcmp(data, "bird", 4) == 0) {
        file.assign(data, data + size);
    } else {
        const uint8_t* content = size ? data + 1 : data;
        uLong length = size ? uLong(size - 1) : 0;
        uLongf bound = compressBound(length);
        file.resize(6 + bound);
        memcpy(file.data(), "bird\1\1", 6);
        if (compress(file.data() + 6, &bound, content, length) != Z_OK) abort();
        file.resize(6 + bound);
    }
    FILE* out = fopen(gPath.c_str(), "wb");
    if (!out) abort();
    fwrite(file.data(), 1, file.size(), out);
    fclose(out);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    WriteInput(data, size);
    BirdFile::VerifyFile(gPath);
    BirdFile file;
    file.filePath = gPath;
    const bool loads = file.Load();
    BirdFile fromMemory;
    if (fromMemory.LoadData(gFile.data(), gFile.size()) != loads) abort();
    if (BirdFile::VerifyHeader(gFile.data(), gFile.size()) != BirdFile::VerifyFile(gPath)) abort();
    if (!loads) return 0;
    for (BirdUse use : {BirdUse::Update, BirdUse::RecoveryLoader, BirdUse::Recovery, BirdUse::RecoveryLpc}) {
        if (file.Refusal(use) != fromMemory.Refusal(use)) abort();
    }
    for (uint8_t type = 0; type < 8; ++type) file.FindBlocks(type);
    file.GetBuild();
    file.GetSerialNumber();
    file.GetVersion();
    file.ValidateModel("AB");
    file.ValidateModel("");
    file.ReplaceSerialNumber(0x1A2B3C4D);
    const uint32_t key[4] = {0x01234567, 0x89ABCDEF, 0xDEADBEEF, 0xB007C0DE};
    file.DecodeFirmwareBlocks(key);
    BirdFile moved(std::move(file));
    moved.FindSerialNumberOffsets();
    return 0;
}
