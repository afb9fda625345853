#include "KeyValueStore.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>

#include <sys/stat.h>

#include "FileReplacer.h"
#include "Log.h"
#include "aFile.h"

const char* const KeyValueStore::DEFAULT_FILENAME = ".settings";
const char* const KeyValueStore::KEY_CREATED_TIME = "CREATED_TIME";
const char* const KeyValueStore::KEY_UPDATED_TIME = "UPDATED_TIME";

namespace {

constexpr size_t LINE_BUFFER = 2048;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool HasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// Leading white space, an optional sign, then decimal digits; 0 when there are none.
int32_t ReadNumber(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && IsSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > (long long)INT32_MAX + 1) value = (long long)INT32_MAX + 1;  // saturate
    }
    if (negative) value = -value;
    if (value > INT32_MAX) value = INT32_MAX;
    return int32_t(value);
}

}  // namespace

std::string KeyValueStore::CurrentTime() {
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    char text[64];
    snprintf(text, sizeof text, "%s %s %2d %02d:%02d:%02d %04d", days[local.tm_wday % 7], months[local.tm_mon % 12],
             local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, local.tm_year + 1900);
    return text;
}

KeyValueStore::KeyValueStore(const char* path) {
    if (path) Load(path);
}

int32_t KeyValueStore::GetInt(const std::string& key, int32_t defaultValue) {
    const std::string& value = entries[key];
    return value.empty() ? defaultValue : ReadNumber(value);
}

std::string KeyValueStore::GetString(const std::string& key, const char* defaultValue) const {
    auto it = entries.find(key);
    if (it != entries.end()) return it->second;
    return defaultValue ? defaultValue : "";
}

bool KeyValueStore::Add(const std::string& key, const char* text) { return Add(key, std::string(text ? text : "")); }

bool KeyValueStore::Add(const std::string& key, const std::string& text) {
    // One line per entry and no escaping: a line break would end the value there and make
    // the rest a key of its own at the next load.
    if (HasLineBreak(key) || HasLineBreak(text)) {
        Log::log(DEBUG_Attributes, "Attibutes: Error - refusing a line break in the value of '%s'\n", key.c_str());
        return false;
    }
    std::string& value = entries[key];
    if (value != text) modified = true;
    value = text;
    return true;
}

aErr KeyValueStore::Load(const char* path) {
    if (!path) return aErrParam;
    // A link in the settings file's place is neither read nor replaced, like an unreadable
    // file: the store never follows one.
    struct stat status;
    const bool link = lstat(path, &status) == 0 && S_ISLNK(status.st_mode);
    errno = 0;
    aFile* file = link ? nullptr : aFile_Open(path, aFileModeReadOnly);
    int openError = link ? ELOOP : errno;
    unreadablePath.clear();
    if (!file) {
        Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file: '%s' (%d)\n", path, openError);
        // Only a missing file is created. One that exists but cannot be read keeps its
        // history: it is never replaced, and the entries live in memory only.
        if (lstat(path, &status) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
            Add(KEY_CREATED_TIME, CurrentTime());
            Save(path);
        } else {
            unreadablePath = path;
        }
    }
    this->path = path;
    modified = false;

    char line[LINE_BUFFER];
    size_t length = 0;
    while (aFile_ReadLine(file, line, sizeof line, &length) == aErrNone) {
        if (length < 3 || line[0] == '#') continue;
        size_t start = 0;
        while (start < length && IsSpace(line[start])) ++start;
        size_t equals = start;
        while (equals < length && line[equals] != '=') ++equals;
        // A line without "=" holds no pair and is skipped.
        if (equals == length) continue;
        size_t keyEnd = equals;
        while (keyEnd > start && IsSpace(line[keyEnd - 1])) --keyEnd;
        size_t valueStart = equals + 1;
        while (valueStart < length && IsSpace(line[valueStart])) ++valueStart;
        size_t valueEnd = length;
        while (valueEnd > valueStart && IsSpace(line[valueEnd - 1])) --valueEnd;
        entries[std::string(line + start, keyEnd - start)] = std::string(line + valueStart, valueEnd - valueStart);
    }
    return aFile_Close(&file);
}

void KeyValueStore::Save(const char* path) {
    if (path) this->path = path;
    // A store that was never given a file has nowhere of its own to go: writing it to the
    // working directory would replace whatever file of that name is there.
    if (this->path.empty()) {
        Log::log(DEBUG_Attributes, "Attibutes: Error - no filename given for attributes, nothing saved\n");
        return;
    }
    if (!unreadablePath.empty() && this->path == unreadablePath) {
        Log::log(DEBUG_Attributes, "Attibutes: Error - not replacing the unreadable attributes file: '%s'\n",
                 this->path.c_str());
        return;
    }
    if (modified) Add(KEY_UPDATED_TIME, CurrentTime());

    std::string text;
    for (const auto& [key, value] : entries) text += key + "=" + value + "\n";
    // Written beside the target and renamed over it when complete, so a failure midway
    // leaves the previous file whole.
    FileReplacer replacer(this->path);
    if (!replacer.IsOpen()) {
        Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file for writting: '%s' (%d)\n",
                 this->path.c_str(), replacer.OpenError());
        return;
    }
    if (replacer.Write(text.data(), text.size()) != aErrNone || replacer.Commit() != aErrNone) {
        Log::log(DEBUG_Attributes, "Attibutes: Error - cannot write attributes file: '%s'\n", this->path.c_str());
        return;
    }
    modified = false;
}
