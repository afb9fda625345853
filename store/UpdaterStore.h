// The local store: one directory per device (eight upper-case hex digits of its serial
// number) under a root, holding downloaded BIRD files and a ".settings" file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "BirdFile.h"
#include "KeyValueStore.h"
#include "aError.h"

class UpdaterDisplayInterface;

enum store_item_t { STORE_ITEM_FILE = 0, STORE_ITEM_DIRECTORY = 1, STORE_ITEM_NONE = 2 };

// One entry of the store (a device directory, or a file inside one) with its settings.
class UpdaterStoreItem {
public:
    std::string basePath;  // the directory holding the entry
    std::string name;      // the entry's own name
    store_item_t kind = STORE_ITEM_NONE;
    KeyValueStore settings;  // from basePath/name/.settings

    UpdaterStoreItem() = default;
    // Loads (creating when missing) basePath/name/.settings.
    UpdaterStoreItem(const std::string& basePath, const std::string& name, store_item_t kind);

    bool IsValid() const { return !basePath.empty() && !name.empty(); }
    // Replaces basePath/name/fileName with count bytes. aErrNotFound for null bytes or a
    // file that cannot be created, else the write's result; a failed write leaves any
    // previous file unchanged.
    aErr WriteFile(const std::string& fileName, const uint8_t* bytes, size_t count);
    // Throws std::runtime_error("Invalid bird <path>") or the loader's error.
    BirdFile ReadBirdFile(const std::string& fileName);
};

// Search record handed to the directory lister.
struct result_t {
    bool found = false;
    std::string text;
    UpdaterStoreItem* item = nullptr;
};

// Nothing that the store makes under its root (the root's own last component, the device
// directories, their files) is followed through a symbolic link: a link in such a place is
// refused, said once a run to the display when one is given, and nothing is written
// through it.
class UpdaterStore {
public:
    // Creates the root when missing; throws std::runtime_error when it cannot, or when the
    // root is a symbolic link.
    explicit UpdaterStore(const std::string& basePath, UpdaterDisplayInterface* display = nullptr);

    const std::string& BasePath() const { return basePath; }
    // Creates the device directory when missing (throws like the constructor, and for a
    // name that is not a single entry of the root).
    UpdaterStoreItem AddDevice(uint32_t serial);
    UpdaterStoreItem AddDevice(const std::string& name);
    // Looks for the entry named exactly `name` in the root; fills item when not null, with
    // the settings of a device directory (none for an entry of any other kind). An entry
    // that is a symbolic link is refused: not found.
    bool FindDevice(uint32_t serial, UpdaterStoreItem* item);
    bool FindDevice(const std::string& name, UpdaterStoreItem* item);
    // Appends an item for every visible entry of the device's directory, each without
    // settings. Writes nothing, and lists nothing when the device's entry is not a
    // directory (a symbolic link, for example).
    bool FindLocalBuilds(uint32_t serial, std::vector<UpdaterStoreItem>& items);

    // The device directory's name: the serial number as eight upper-case hex digits.
    static std::string SerialText(uint32_t serial);
    // The name of a build's BIRD file in its device's directory: the build number in decimal
    // followed by ".bird".
    static std::string BuildFileName(uint32_t build);
    // The build text of a file's name: what comes before ".bird", or the whole name.
    static std::string BuildText(const std::string& fileName);

    // The device's history in its settings: the file of the newest download and the file last
    // transferred to it (a build's file name, or the path the user gave), each with its time.
    static const char* const KEY_LATEST_DOWNLOAD;     // "LATEST_DOWNLOAD"
    static const char* const KEY_LAST_DOWNLOAD_DATE;  // "LAST_DOWNLOAD_DATE"
    static const char* const KEY_LATEST_TRANSFER;     // "LATEST_TRANSFER"
    static const char* const KEY_LAST_TRANSFER_DATE;  // "LAST_TRANSFER_DATE"

private:
    void Ensure(const std::string& path);
    // Says that the entry at path is a link that the store refuses (once a run per entry).
    void Refuse(const std::string& path);

    std::string basePath;
    UpdaterDisplayInterface* display = nullptr;
};
