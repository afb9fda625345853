#include "UpdaterStore.h"

#include <sys/stat.h>

#include <cstdio>
#include <mutex>
#include <set>
#include <stdexcept>

#include "BuildPath.h"
#include "FileReplacer.h"
#include "Log.h"
#include "UpdaterDisplayInterface.h"
#include "aDirectory.h"
#include "aFile.h"

namespace {

const char* const kBuildFileSuffix = ".bird";

bool sIsLink(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

std::string sLinkText(const std::string& path) {
    return "UpdaterStore: " + path + " is a symbolic link, which the store does not follow";
}

// The entry itself is looked at, never what a link in its place points to: a link would
// take everything written for the device out of the store.
void _ensure_directory(const std::string& path) {
    struct stat status;
    if (lstat(path.c_str(), &status) == 0) {
        if (S_ISLNK(status.st_mode)) throw std::runtime_error(sLinkText(path));
        if (!S_ISDIR(status.st_mode)) throw std::runtime_error("UpdaterStore: " + path + " exists and is a file");
        Log::log(DEBUG_Updater, "UpdaterStore: [%s] already exists.\n", path.c_str());
        return;
    }
    aErr err = aDirectory_Ensure(path.c_str(), 0755);
    if (err != aErrNone)
        throw std::runtime_error("UpdaterStore: Could not create directory " + path + " error " + std::to_string(err));
    // Made here, or by someone else just now: a link that took its place is refused all the same.
    if (sIsLink(path)) throw std::runtime_error(sLinkText(path));
    Log::log(DEBUG_Updater, "UpdaterStore: Created directory [%s].\n", path.c_str());
}

// Splits a listed full path into the directory and the entry's own name.
void sSplitPath(const char* fullPath, std::string& directory, std::string& name) {
    std::string path(fullPath);
    size_t slash = path.rfind('/');
    directory = slash == std::string::npos ? std::string() : path.substr(0, slash);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
}

// The item for a listed entry. Only a device directory found by a search brings its
// settings: loading them may create the file, which a listing must never do, and for
// anything but a directory (a link included) they would be read or made elsewhere.
UpdaterStoreItem sItemFor(const aDirectoryListData* data, bool withSettings) {
    std::string directory, name;
    sSplitPath(data->path, directory, name);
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
    sSplitPath(data->path, directory, name);
    if (name == "." || name == ".." || name != result->text) return true;
    result->found = true;
    if (result->item) *result->item = sItemFor(data, true);
    return false;
}

bool _find_items(const aDirectoryListData* data, void* reference) {
    auto* items = static_cast<std::vector<UpdaterStoreItem>*>(reference);
    Log::log(DEBUG_Updater, "%s([%s], %d, %d)\n", "_find_items", data->path, int(data->isDirectory), int(data->size));
    std::string directory, name;
    sSplitPath(data->path, directory, name);
    if (name.empty() || name[0] == '.') return true;  // ".", ".." and hidden files such as ".settings"
    items->push_back(sItemFor(data, false));
    return true;
}

// Lists a directory, logging a listing that failed in part or in whole.
void sListDirectory(const std::string& path, aDirectoryListCallback callback, void* reference) {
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
    if (!replacer.IsOpen()) return aErrNotFound;
    aErr err = replacer.Write(bytes, count);
    if (err != aErrNone) return err;  // the replacer discards the temporary
    return replacer.Commit();
}

BirdFile UpdaterStoreItem::ReadBirdFile(const std::string& fileName) {
    std::string path = BuildPath(basePath.c_str(), name.c_str(), fileName.c_str(), nullptr);
    if (!BirdFile::VerifyFile(path)) throw std::runtime_error("Invalid bird " + path);
    return BirdFile(path);
}

const char* const UpdaterStore::KEY_LATEST_DOWNLOAD = "LATEST_DOWNLOAD";
const char* const UpdaterStore::KEY_LAST_DOWNLOAD_DATE = "LAST_DOWNLOAD_DATE";
const char* const UpdaterStore::KEY_LATEST_TRANSFER = "LATEST_TRANSFER";
const char* const UpdaterStore::KEY_LAST_TRANSFER_DATE = "LAST_TRANSFER_DATE";

std::string UpdaterStore::BuildFileName(uint32_t build) { return std::to_string(build) + kBuildFileSuffix; }

std::string UpdaterStore::BuildText(const std::string& fileName) {
    return fileName.substr(0, fileName.find(kBuildFileSuffix));
}

std::string UpdaterStore::SerialText(uint32_t serial) {
    char text[9];
    snprintf(text, sizeof text, "%08X", serial);
    return text;
}

UpdaterStore::UpdaterStore(const std::string& basePath, UpdaterDisplayInterface* display)
    : basePath(basePath), display(display) {
    _ensure_directory(basePath);  // the creator reports its failure
}

void UpdaterStore::Ensure(const std::string& path) {
    try {
        _ensure_directory(path);
    } catch (const std::runtime_error&) {
        if (sIsLink(path)) Refuse(path);
        throw;
    }
}

void UpdaterStore::Refuse(const std::string& path) {
    Log::log(DEBUG_Updater, "%s.\n", sLinkText(path).c_str());
    // Said once per run: an operation may open the store, and meet the entry, more than once.
    static std::mutex mutex;
    static std::set<std::string> refused;
    std::lock_guard<std::mutex> lock(mutex);
    if (display != nullptr && refused.insert(path).second) {
        display->message(ERROR, "Refusing the store entry %s: it is a symbolic link, and the store never follows one",
                         path.c_str());
    }
}

UpdaterStoreItem UpdaterStore::AddDevice(uint32_t serial) { return AddDevice(SerialText(serial)); }

UpdaterStoreItem UpdaterStore::AddDevice(const std::string& name) {
    // One entry of the root, never a path into or out of it.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        throw std::runtime_error("UpdaterStore: [" + name + "] is not a device name");
    }
    Ensure(BuildPath(basePath.c_str(), name.c_str(), nullptr));
    return UpdaterStoreItem(basePath, name, STORE_ITEM_DIRECTORY);
}

bool UpdaterStore::FindDevice(uint32_t serial, UpdaterStoreItem* item) { return FindDevice(SerialText(serial), item); }

bool UpdaterStore::FindDevice(const std::string& name, UpdaterStoreItem* item) {
    result_t result;
    result.text = name;
    aDirectory_List(basePath.c_str(), _find_item, &result);
    // The item is filled only once the entry is known not to be a link: its settings would
    // otherwise be read, and later written, through it.
    const std::string entry = BuildPath(basePath.c_str(), name.c_str(), nullptr);
    struct stat status;
    if (result.found && lstat(entry.c_str(), &status) != 0) {
        result.found = false;  // gone since it was listed
    } else if (result.found && S_ISLNK(status.st_mode)) {
        Refuse(entry);
        result.found = false;
    }
    if (result.found && item != nullptr) {
        if (S_ISDIR(status.st_mode)) {
            *item = UpdaterStoreItem(basePath, name, STORE_ITEM_DIRECTORY);
        } else {
            *item = UpdaterStoreItem();
            item->basePath = basePath;
            item->name = name;
            item->kind = STORE_ITEM_FILE;
        }
    }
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
    sListDirectory(directory, _find_items, &items);
    return true;
}
