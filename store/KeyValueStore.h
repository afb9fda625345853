// Small persistent dictionary of text keys and values, one "key=value" line per entry.
#pragma once
#include <cstdint>
#include <map>
#include <string>

#include "aError.h"

class KeyValueStore {
public:
    static const char* const DEFAULT_FILENAME;  // ".settings"
    static const char* const KEY_CREATED_TIME;  // "CREATED_TIME"
    static const char* const KEY_UPDATED_TIME;  // "UPDATED_TIME"

    std::string path;
    std::map<std::string, std::string> entries;
    bool modified = false;
    // A file that Load found but could not read (or a link in its place); Save never
    // replaces it.
    std::string unreadablePath;

    // Empty store; loads the file when a path is given.
    explicit KeyValueStore(const char* path = nullptr);

    // The value as a decimal integer, or `defaultValue` when it is empty. An absent key is
    // inserted with an empty value (without marking the store modified).
    int32_t GetInt(const std::string& key, int32_t defaultValue);
    // The stored value, else `defaultValue` (empty when null). Never inserts.
    std::string GetString(const std::string& key, const char* defaultValue = nullptr) const;
    // Stores the text; false, and nothing stored, when the key or the text holds a line
    // break, which the one-line-per-entry file cannot hold.
    bool Add(const std::string& key, const char* text);
    bool Add(const std::string& key, const std::string& text);

    // Merges the file into the store; a missing file is created with the time keys. A file
    // that exists but cannot be read, or a link, is left alone: its entries are not loaded,
    // and the store's entries are kept in memory only.
    aErr Load(const char* path);
    // Writes every entry, in key order, to `path` (or the store's path), except over a file
    // that Load could not read, and never through a link. Without any path nothing is
    // written.
    void Save(const char* path);

    // The current local time as the fixed 24-character text "Www Mmm dd hh:mm:ss yyyy".
    static std::string CurrentTime();
};
