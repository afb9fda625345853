// Loads arbitrary bytes as a settings file, saves the store and loads the saved file
// again: the second load must give back the same entries, apart from the two kinds of
// entry that the file format cannot carry (a key beginning with "#" reads back as a
// comment, and an empty key with an empty value is a line too short to hold a pair).
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "KeyValueStore.h"
#include "Log.h"

static std::string gInput, gSaved;

static std::string gDir;

static void RemoveFiles() {
    unlink(gInput.c_str());
    unlink(gSaved.c_str());
    rmdir(gDir.c_str());
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Memory-backed when possible: every run writes and reads files.
    std::string dir = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/fuzz_settings.XXXXXX";
    if (!mkdtemp(dir.data())) abort();
    gDir = dir;
    atexit(RemoveFiles);
    gInput = dir + "/input";
    gSaved = dir + "/saved";
    Log::SetOutput(fopen("/dev/null", "w"));
    Log::ActivatePackage(DEBUG_Attributes);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* out = fopen(gInput.c_str(), "wb");
    if (!out) abort();
    fwrite(data, 1, size, out);
    fclose(out);

    KeyValueStore store(gInput.c_str());
    std::map<std::string, std::string> expected;
    for (const auto& [key, value] : store.entries)
        if (!(key.size() > 0 && key[0] == '#') && !(key.empty() && value.empty())) expected[key] = value;
    store.Save(gSaved.c_str());
    KeyValueStore reloaded(gSaved.c_str());
    if (reloaded.entries != expected) __builtin_trap();
    if (!store.entries.empty()) store.GetInt(store.entries.begin()->first, 7);
    store.GetInt("absent", 3);
    return 0;
}
