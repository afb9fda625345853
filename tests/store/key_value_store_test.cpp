/*
 * Checks KeyValueStore through real files in a per-test scratch directory. Each test writes
 * settings text, loads it through the constructor or Load, and then inspects entries, modified,
 * path and the bytes that Save leaves on disk. The cases pin down the parsing rules (trimming,
 * comments, line length limits) and the CREATED_TIME and UPDATED_TIME bookkeeping. They also
 * require that a refused or failed save leaves the previous file and the directory listing as they
 * were. IsTimeText and ValueIn read saved text so that time stamps, which differ on every run, are
 * checked by shape rather than by value.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <map>
#include <string>

#include "../support/privilege.h"
#include "KeyValueStore.h"
#include "store_fixture.h"

namespace {

using Entries = std::map<std::string, std::string>;

// Each test gets its own ScratchDir, so the files Settings writes go away with the fixture, and
// Listing checks see only what the test and the store created.
class KeyValueStoreTest : public ::testing::Test {
protected:
    // Writes text to a file named settings in the scratch directory and returns its path. Calling
    // it again overwrites the same file, which lets the ParsesLines loop reuse one path for every
    // case.
    std::string Settings(const std::string& text) {
        std::string path = dir / "settings";
        WriteAll(path, text);
        return path;
    }
    ScratchDir dir;
};

// "Www Mmm dd hh:mm:ss yyyy": English names, day of the month padded with a space.
bool IsTimeText(const std::string& text) {
    // Every name is three letters, so a real name is found at an offset that is a multiple of
    // three. The % 3 check below rejects matches that straddle two names, such as "unM" found at
    // offset 1.
    static const std::string days = "SunMonTueWedThuFriSat", months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    // Positions 0 to 6 are checked by the name lookups, so the loop starts at 7. A d must be a
    // digit, and any other character must match exactly.
    static const std::string pattern = "www mmm _d dd:dd:dd dddd";  // _: space or a first digit 1-3
    if (text.size() != pattern.size()) return false;
    size_t day = days.find(text.substr(0, 3)), month = months.find(text.substr(4, 3));
    if (day == std::string::npos || day % 3 || month == std::string::npos || month % 3) return false;
    for (size_t i = 7; i < pattern.size(); ++i) {
        char p = pattern[i], c = text[i];
        // Example: "Mon Jan  1 00:00:00 2024" passes, because position 8 is a space, which _
        // allows, and position 9 is the digit 1.
        bool ok = p == 'd' ? (c >= '0' && c <= '9') : p == '_' ? (c == ' ' || (c >= '1' && c <= '3')) : c == p;
        if (!ok) return false;
    }
    return true;
}

// Value of `key` in saved settings text, or "<absent>".
std::string ValueIn(const std::string& text, const std::string& key) {
    // A key on the first line is found by rfind at position 0. Later keys need the preceding
    // newline, so searching for TIME does not match inside "UPDATED_TIME=".
    size_t at = text.rfind(key + "=", 0) == 0 ? 0 : text.find("\n" + key + "=");
    if (at == std::string::npos) return "<absent>";
    // The value starts after the first = that follows the match. If there is no trailing newline,
    // find returns npos and substr takes the rest of the text.
    size_t start = text.find('=', at) + 1;
    return text.substr(start, text.find('\n', start) - start);
}

// Each case is loaded from a fresh file into a new store. Load must succeed, produce exactly the
// listed entries and leave modified false, since loading is not a change.
TEST_F(KeyValueStoreTest, ParsesLines) {
    // The limit counts the newline: 2 + 2045 + 1 = 2048 stops reading at that line, while 2 + 2044
    // + 1 = 2047 is still parsed.
    const std::string tooLong = "B=" + std::string(2045, 'x') + "\n";  // 2048 characters
    const std::string longest = "B=" + std::string(2044, 'x') + "\n";  // 2047 characters
    struct {
        const char* name;
        std::string text;
        Entries expected;
    } cases[] = {
        {"white space around =", "A = 12 \n", {{"A", "12"}}},
        {"tabs and carriage return", "\tK\t=\tV w\t\r\n", {{"K", "V w"}}},
        {"= inside the value", "URL=a=b\n", {{"URL", "a=b"}}},
        {"comment", "#A=1\n", {}},
        {"comment after a space is a key", " #A=1\n", {{"#A", "1"}}},
        {"two characters", "A\n", {}},
        {"two characters without newline", "AB", {}},
        {"empty value", "A=\n", {{"A", ""}}},
        {"last line without newline", "A=1", {{"A", "1"}}},
        {"repeated key keeps the last", "A=1\nB=2\nA=3\n", {{"A", "3"}, {"B", "2"}}},
        {"no equals sign is skipped", "A=1\nno equals here\nC=3\n", {{"A", "1"}, {"C", "3"}}},
        {"white space only", "     \nA=1\n", {{"A", "1"}}},
        {"empty key", "=v\n  =  w  \n", {{"", "w"}}},
        {"line of 2047 characters", longest + "C=3\n", {{"B", std::string(2044, 'x')}, {"C", "3"}}},
        {"longer line ends reading", "A=1\n" + tooLong + "C=3\n", {{"A", "1"}}},
        {"a zero byte does not hide a longer line",
         "A=1\n" + std::string("B=\0", 3) + std::string(2044, 'x') + "C=3\n",
         {{"A", "1"}}},
    };
    // The last case builds a line of 3 + 2044 + 4 = 2051 bytes with a zero byte as its third byte.
    // It must still count as too long, so only A survives.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KeyValueStore store;
        EXPECT_EQ(store.Load(Settings(c.text).c_str()), aErrNone);
        EXPECT_EQ(store.entries, c.expected);
        EXPECT_FALSE(store.modified);
    }
}

// Load puts file entries on top of what Add left in memory: keys in the file overwrite, and other
// keys remain. modified ends false after Load even though Add ran first.
TEST_F(KeyValueStoreTest, LoadMergesIntoExistingEntries) {
    KeyValueStore store;
    store.Add("A", "old");
    store.Add("KEEP", "me");
    store.Load(Settings("A=new\n").c_str());
    EXPECT_EQ(store.entries, (Entries{{"A", "new"}, {"KEEP", "me"}}));
    EXPECT_FALSE(store.modified);
}

// GetInt reads the leading integer of a value. Trailing text is ignored and a sign is accepted.
// Text with no digits gives 0, an empty value gives the default, and 99999999999 saturates to
// INT32_MAX. GetString falls back to its default only for an absent key and does not insert that
// key.
TEST_F(KeyValueStoreTest, GetIntReadsLeadingNumber) {
    KeyValueStore store(Settings("A=1234.bird\nB=-7\nC=+5\nD=abc\nE=\nF=99999999999\n").c_str());
    EXPECT_EQ(store.GetInt("A", 9), 1234);
    EXPECT_EQ(store.GetInt("B", 9), -7);
    EXPECT_EQ(store.GetInt("C", 9), 5);
    EXPECT_EQ(store.GetInt("D", 9), 0);
    EXPECT_EQ(store.GetInt("E", 9), 9);
    EXPECT_EQ(store.GetInt("F", 9), INT32_MAX);
    EXPECT_EQ(store.GetString("A", "x"), "1234.bird");
    EXPECT_EQ(store.GetString("E", "x"), "");
    EXPECT_EQ(store.GetString("Z", "x"), "x");
    EXPECT_EQ(store.GetString("Z"), "");
    EXPECT_EQ(store.entries.count("Z"), 0u);
}

// Unlike GetString, GetInt on an absent key adds the key with an empty value, and Save writes it
// out. That insertion does not set modified, so Save adds no UPDATED_TIME line.
TEST_F(KeyValueStoreTest, GetIntInsertsAMissingKey) {
    std::string path = Settings("A=1\n");
    KeyValueStore store(path.c_str());
    EXPECT_EQ(store.GetInt("LATEST_DOWNLOAD", 0), 0);
    EXPECT_FALSE(store.modified);
    store.Save(nullptr);
    EXPECT_EQ(ReadAll(path), "A=1\nLATEST_DOWNLOAD=\n");  // not modified: no UPDATED_TIME
}

// Loading a path that does not exist returns aErrParam and logs the failure. It still writes a new
// file holding CREATED_TIME and UPDATED_TIME with the same time text, records the path, and
// creates no other file.
TEST_F(KeyValueStoreTest, MissingFileIsCreatedWithTheTimeKeys) {
    std::string path = dir / ".settings";
    LogCapture log(DEBUG_Attributes);
    KeyValueStore store;
    EXPECT_EQ(store.Load(path.c_str()), aErrParam);
    EXPECT_TRUE(log.Contains("Attibutes: Error - cannot open attributes file: '" + path + "' (2)\n"));
    std::string text = ReadAll(path);
    const std::string created = ValueIn(text, "CREATED_TIME");
    EXPECT_EQ(text, "CREATED_TIME=" + created + "\nUPDATED_TIME=" + created + "\n");
    EXPECT_TRUE(IsTimeText(created)) << created;
    EXPECT_EQ(store.path, path);
    EXPECT_FALSE(store.modified);
    EXPECT_EQ(Listing(dir.path), std::vector<std::string>{".settings"});
}

// When the file cannot be created because its directory is missing, the two time keys stay in
// memory only, a write failure is logged, and no directory is created.
TEST_F(KeyValueStoreTest, MissingDirectoryKeepsEntriesInMemory) {
    std::string path = dir / "no/such/.settings";
    LogCapture log(DEBUG_Attributes);
    KeyValueStore store(path.c_str());
    EXPECT_EQ(store.entries.size(), 2u);
    EXPECT_TRUE(log.Contains("Attibutes: Error - cannot open attributes file for writting: '" + path + "' (2)\n"))
        << log.Text();
    EXPECT_FALSE(fs::exists(dir / "no"));
}

// A settings file that exists but cannot be read keeps its history: loading creates
// nothing over it, and a later save of the store does not replace it either.
TEST_F(KeyValueStoreTest, UnreadableFileIsLeftAlone) {
    const std::string history = "LATEST_DOWNLOAD=1234.bird\nLATEST_TRANSFER=1200.bird\n";
    std::string path = Settings(history);
    // Making the directory writable lets the unprivileged user create files beside the settings
    // file. An unchanged directory afterwards therefore shows that the store chose not to write,
    // rather than being blocked.
    ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);  // the store's user may write beside it
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    // The store runs as an unprivileged user so that mode 0 really denies reading; the lambda's
    // return value becomes run.status.
    privilege::Outcome run = privilege::runUnprivileged([&] {
        KeyValueStore store;
        store.Add("KEEP", "me");
        store.Load(path.c_str());
        // Load must keep the earlier entries and still record the path even though reading failed.
        bool kept = store.entries == Entries{{"KEEP", "me"}} && store.path == path;
        store.Add("LATEST_TRANSFER", "1300.bird");
        store.Save(nullptr);
        return kept ? 0 : 1;
    });
    // Permissions are restored before reading back, so the check can read the file whatever the
    // test process's privilege.
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    EXPECT_EQ(ReadAll(path), history);
    EXPECT_EQ(Listing(dir.path), std::vector<std::string>{"settings"});
    SKIP_UNLESS_RAN(run);
    EXPECT_EQ(run.status, 0);
}

// Save writes lines sorted by byte value, so uppercase keys come before lowercase ones, and LAST_
// sorts before LATEST_ ('S' < 'T'). A modified store gets UPDATED_TIME in its sorted place, and
// modified clears after saving.
TEST_F(KeyValueStoreTest, SaveWritesKeysInByteOrder) {
    std::string path = dir / "out";
    KeyValueStore store;
    store.Add("LATEST_DOWNLOAD", "1234.bird");
    store.Add("LAST_DOWNLOAD_DATE", "Mon Jan  1 00:00:00 2024");
    store.Add("lower", "x");
    store.Save(path.c_str());
    std::string text = ReadAll(path);
    const std::string updated = ValueIn(text, "UPDATED_TIME");
    EXPECT_TRUE(IsTimeText(updated)) << text;
    EXPECT_EQ(text, "LAST_DOWNLOAD_DATE=Mon Jan  1 00:00:00 2024\nLATEST_DOWNLOAD=1234.bird\nUPDATED_TIME=" + updated +
                        "\nlower=x\n");
    EXPECT_FALSE(store.modified);
}

// Add sets modified only when the stored value changes. An absent key counts as empty, so adding B
// with "" inserts it without a change, and the loaded UPDATED_TIME is saved untouched.
TEST_F(KeyValueStoreTest, UpdatedTimeChangesOnlyWithAChange) {
    std::string path = Settings("A=1\nUPDATED_TIME=then\n");
    KeyValueStore store(path.c_str());
    store.Add("A", "1");  // same value: no change
    store.Add("B", "");   // absent key counts as empty: no change
    EXPECT_FALSE(store.modified);
    store.Save(nullptr);
    EXPECT_EQ(ReadAll(path), "A=1\nB=\nUPDATED_TIME=then\n");
    // A real change sets modified, so the next Save replaces the old UPDATED_TIME value.
    store.Add("A", "2");
    EXPECT_TRUE(store.modified);
    store.Save(nullptr);
    EXPECT_NE(ReadAll(path).find("UPDATED_TIME="), std::string::npos);
    EXPECT_EQ(ReadAll(path).find("then"), std::string::npos);
}

// A store that was never given a file writes nothing: not to the working directory, where
// it would replace whatever file of that name is there.
TEST_F(KeyValueStoreTest, SaveWithoutAPathWritesNothing) {
    // The working directory moves into the scratch directory, so any write to a relative .settings
    // would land where the checks can see it. The previous directory is restored right after Save.
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    WriteAll(dir / ".settings", "MINE=1\n");
    LogCapture log(DEBUG_Attributes);
    KeyValueStore store;
    store.Add("LATEST_TRANSFER", "1234.bird");
    // With no path ever given, Save logs an error and writes nothing. modified stays set and path
    // stays empty.
    store.Save(nullptr);
    EXPECT_EQ(chdir(previous), 0);
    EXPECT_TRUE(log.Contains("Attibutes: Error - no filename given for attributes, nothing saved\n")) << log.Text();
    EXPECT_TRUE(store.path.empty());
    EXPECT_TRUE(store.modified);
    EXPECT_EQ(ReadAll(dir / ".settings"), "MINE=1\n");
    EXPECT_EQ(Listing(dir.path), std::vector<std::string>{".settings"});
}

// A value is one line: a line break in it is refused, and the store keeps what it had, so
// that no saved file can gain a key that was never added.
TEST_F(KeyValueStoreTest, ALineBreakInAValueIsRefused) {
    // Each text carries a CR or LF and is tried both as a value and as a key. Add returns false
    // each time and leaves entries and modified unchanged.
    std::string path = Settings("LATEST_TRANSFER=1200.bird\n");
    KeyValueStore store(path.c_str());
    for (const char* value : {"x.bird\nLATEST_DOWNLOAD=1.bird", "x.bird\rLATEST_DOWNLOAD=1.bird", "\n"}) {
        SCOPED_TRACE(value);
        EXPECT_FALSE(store.Add("LATEST_TRANSFER", value));
        EXPECT_FALSE(store.Add(value, "1"));
    }
    EXPECT_EQ(store.entries, (Entries{{"LATEST_TRANSFER", "1200.bird"}}));
    EXPECT_FALSE(store.modified);
    // An = and a space inside a value are accepted and survive a save and reload, because parsing
    // splits at the first = only.
    EXPECT_TRUE(store.Add("LATEST_TRANSFER", "a=b c.bird"));
    store.Save(nullptr);
    KeyValueStore reloaded(path.c_str());
    EXPECT_EQ(reloaded.GetString("LATEST_TRANSFER"), "a=b c.bird");
    // The reloaded file holds no key that the refused values tried to inject.
    EXPECT_EQ(reloaded.GetString("LATEST_DOWNLOAD", "<absent>"), "<absent>");
}

// A link in the settings file's place is neither read nor written through: what it points
// at stays as it was.
TEST_F(KeyValueStoreTest, ALinkInPlaceOfTheFileIsNotFollowed) {
    // The settings path is a symlink to another file. Loading must not see SECRET, and saving must
    // neither write to the target nor replace the link.
    const std::string outside = dir / "outside", path = dir / ".settings";
    WriteAll(outside, "SECRET=1\n");
    fs::create_symlink(outside, path);
    KeyValueStore store(path.c_str());
    EXPECT_EQ(store.GetString("SECRET", "<absent>"), "<absent>");
    store.Add("LATEST_TRANSFER", "1.bird");
    store.Save(nullptr);
    EXPECT_EQ(ReadAll(outside), "SECRET=1\n");
    EXPECT_TRUE(fs::is_symlink(path));
}

// Twenty-four 1000-byte values overflow a 4096-byte file size cap, so the first Save fails. The
// old file stays whole, modified stays set and no temporary file remains. Once the cap is lifted,
// a retry succeeds and the new values reload.
TEST_F(KeyValueStoreTest, FailedSaveLeavesThePreviousFileWhole) {
    std::string path = Settings("A=1\nB=2\n");
    KeyValueStore store(path.c_str());
    for (char key = 'C'; key <= 'Z'; ++key) store.Add(std::string(1, key), std::string(1000, key));
    {
        FileSizeLimit full(4096);
        store.Save(nullptr);
    }
    EXPECT_EQ(ReadAll(path), "A=1\nB=2\n");
    EXPECT_TRUE(store.modified);
    EXPECT_EQ(Listing(dir.path), std::vector<std::string>{"settings"});  // no temporary left behind
    store.Save(nullptr);                                                 // tries again
    EXPECT_FALSE(store.modified);
    EXPECT_EQ(KeyValueStore(path.c_str()).GetString("Z"), std::string(1000, 'Z'));
}

// Compares CurrentTime with asctime_r of the same local time, keeping 24 characters to drop
// asctime's trailing newline. If all three attempts straddle a second boundary, the test ends
// without checking anything.
TEST(KeyValueStoreTime, MatchesTheCLibrarysLocalTimeText) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        time_t before = time(nullptr);
        std::string text = KeyValueStore::CurrentTime();
        if (time(nullptr) != before) continue;  // the second turned over: try again
        struct tm local;
        localtime_r(&before, &local);
        char reference[32];
        asctime_r(&local, reference);
        EXPECT_EQ(text, std::string(reference, 24));
        EXPECT_TRUE(IsTimeText(text)) << text;
        return;
    }
}

}  // namespace
