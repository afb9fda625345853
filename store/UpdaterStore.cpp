#include "UpdaterStore.h"

#include <sys/stat.h>

#include <cstdio>
#include <stdexcept>

#include "BuildPath.h"
#include "FileReplacer.h"
#include "Log.h"
#include "aDirectory.h"
#include "aFile.h"

namespace {

void _ensure_directory(const std::string& path) {
    if (aDirectory_Exists(path.c_str())) {
        Log::log(DEBUG_Updater, "UpdaterStore: [%s] already exists.\n", path.c_str());
        return;
    }
    if (aFile_Exists(path.c_str())) throw std::runtime_error("UpdaterStore: " + path + " exists and is a file");
    aErr err = aDirectory_Ensure(path.c_str(), 0755);
    if (err != aErrNone)
        throw std::runtime_error("UpdaterStore: Could not create directory " + path + " error " + std::to_string(err));
    Log::log(DEBUG_Updater, "UpdaterStore: Created directory [%s].\n", path.c_str());
}

// Splits a listed full path into the directory and the entry's own name.
void SplitPath(const char* fullPath, std::string& directory, std::string& name) {
    std::string path(fullPath);
    size_t slash = path.rfind('/');
    directory = slash == std::string::npos ? std::string() : path.substr(0, slash);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
}

// The item for a listed entry. Only a device directory found by a search brings its
// settings: loading them may create the file, which a listing must never do, and for
// anything but a directory (a link included) they would be read or made elsewhere.
UpdaterStoreItem ItemFor(const aDirectoryListData* data, bool withSettings) {
    std::string directory, name;
    SplitPath(data->path, directory, name);
    if (withSettings && data->isDirectory) return UpdaterStoreItem(directory, name, STORE_ITEM_DIRECTORY);
    UpdaterStoreItem item;
    item.basePath = directory;
    item.name = name;
    item.kind = data->isDirectory ? STORE_ITEM_DIRECTORY : STORE_ITEM_FILE;
    return item;
}

bool _find_item(const aDirectoryListData* data, void* reference) {
    result_t* result = static_cast<result_t*>(reference);
    Log::log(DEBUG_Updater, "%s([%s], %d, %d) searching for %s\n", "_find_item", data->path, int(data->isDirectory),
             int(data->size), result->text.c_str());
    // The entry's own name must equal the searched text: a match anywhere in the full
    // path would let the root's own path, or a longer name, be taken for the device.
    std::string directory, name;
    SplitPath(data->path, directory, name);
    if (name == "." || name == ".." || name != result->text) return true;
    result->found = true;
    if (result->item) *result->item = ItemFor(data, true);
    return false;
}

bool _find_items(const aDirectoryListData* data, void* reference) {
    auto* items = static_cast<std::vector<UpdaterStoreItem>*>(reference);
    Log::log(DEBUG_Updater, "%s([%s], %d, %d)\n", "_find_items", data->path, int(data->isDirectory), int(data->size));
    std::string directory, name;
    SplitPath(data->path, directory, name);
    if (name.empty() || name[0] == '.') return true;  // ".", ".." and hidden files such as ".settings"
    items->push_back(ItemFor(data, false));
    return true;
}

// Lists a directory, logging a listing that failed in part or in whole.
void ListDirectory(const std::string& path, aDirectoryListCallback callback, void* reference) {
    aErr err = aDirectory_List(path.c_str(), callback, reference);
    if (err != aErrNone)
        Log::log(DEBUG_Updater, "UpdaterStore: cannot list all of [%s] (error %d).\n", path.c_str(), int(err));
}

}  // namespace

UpdaterStoreItem::UpdaterStoreItem(const std::string& basePath, const std::string& name, store_item_t kind)
    : basePath(basePath), name(name), kind(kind) {
    settings.Load(BuildPath(basePath.c_str(), name.c_str(), KeyValueStore::DEFAULT_FILENAME, nullptr).c_str());
}

aErr UpdaterStoreItem::WriteFile(const std::string& fileName, const uint8_t* bytes, size_t count) {
    std::string path = BuildPath(basePath.c_str(), name.c_str(), fileName.c_str(), nullptr);
    if (!bytes) return aErrNotFound;
    // Written beside the target and renamed over it when complete: a failed or
    // interrupted write never leaves a truncated BIRD file for the next update.
    FileReplacer replacer(path);
    aFile* file = replacer.File();
    if (!file) return aErrNotFound;
    size_t written = 0;
    aErr err = aFile_Write(file, bytes, count, &written);
    if (err == aErrNone && written != count) err = aErrIO;
    if (err != aErrNone) return err;  // the replacer discards the temporary
    return replacer.Commit();
}

BirdFile UpdaterStoreItem::ReadBirdFile(const std::string& fileName) {
    std::string path = BuildPath(basePath.c_str(), name.c_str(), fileName.c_str(), nullptr);
    if (!BirdFile::VerifyFile(path)) throw std::runtime_error("Invalid bird " + path);
    return BirdFile(path);
}

std::string UpdaterStore::SerialText(uint32_t serial) {
    char text[9];
    snprintf(text, sizeof text, "%08X", serial);
    return text;
}

UpdaterStore::UpdaterStore(const std::string& basePath) : basePath(basePath) { _ensure_directory(basePath); }

UpdaterStoreItem UpdaterStore::AddDevice(uint32_t serial) { return AddDevice(SerialText(serial)); }

UpdaterStoreItem UpdaterStore::AddDevice(const std::string& name) {
    _ensure_directory(BuildPath(basePath.c_str(), name.c_str(), nullptr));
    return UpdaterStoreItem(basePath, name, STORE_ITEM_DIRECTORY);
}

bool UpdaterStore::FindDevice(uint32_t serial, UpdaterStoreItem* item) { return FindDevice(SerialText(serial), item); }

bool UpdaterStore::FindDevice(const std::string& name, UpdaterStoreItem* item) {
    result_t result;
    result.text = name;
    result.item = item;
    aDirectory_List(basePath.c_str(), _find_item, &result);
    Log::log(DEBUG_Updater, "UpdaterStore: FindDevice %s %s.\n", result.found ? "Found" : "Not Found", name.c_str());
    return result.found;
}

bool UpdaterStore::FindLocalBuilds(uint32_t serial, std::vector<UpdaterStoreItem>& items) {
    // The device is looked up without loading its settings (a listing writes nothing), and
    // listed only when its entry is a directory of the store itself: a link in its place
    // is not followed out of the store.
    if (!FindDevice(serial, nullptr)) return true;
    std::string directory = BuildPath(basePath.c_str(), SerialText(serial).c_str(), nullptr);
    struct stat status;
    if (lstat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return true;
    ListDirectory(directory, _find_items, &items);
    return true;
}
