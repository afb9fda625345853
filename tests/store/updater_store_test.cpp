/*
 * Exercises UpdaterStore and UpdaterStoreItem against a scratch root. The store creates its root
 * directory, and AddDevice makes one directory per device, named by the serial as eight hex digits
 * and holding a .settings file. FindDevice and FindLocalBuilds look entries up, while WriteFile
 * and ReadBirdFile move build files in and out. Store failures surface as std::runtime_error,
 * which ErrorText turns into text for exact comparison. Many cases plant symbolic links, long
 * paths or a file size cap, then use Listing and ReadAll to confirm nothing was written outside
 * the store or left half written.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "../app/RecordingDisplay.h"
#include "FileReplacer.h"
#include "UpdaterStore.h"
#include "store_fixture.h"

namespace {

// root() names a directory that the store itself must create inside the scratch directory.
class UpdaterStoreTest : public ::testing::Test {
protected:
    std::string root() const { return dir / "root"; }
    ScratchDir dir;
};

// Runs action and returns the message of any std::runtime_error it throws, or "no error" if it
// throws nothing. Other exception types propagate and fail the test.
std::string ErrorText(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no error";
}

// Constructing the store creates every missing directory on its path and logs it. AddDevice then
// formats 0xABCD as 0000ABCD and creates that directory plus a .settings file that starts with
// CREATED_TIME and holds UPDATED_TIME. The item's settings point at that file.
TEST_F(UpdaterStoreTest, AddDeviceCreatesDirectoryAndSettings) {
    LogCapture log(DEBUG_Updater);
    std::string nested = dir / "a/b/updater";
    UpdaterStore store(nested);
    EXPECT_TRUE(log.Contains("UpdaterStore: Created directory [" + nested + "].\n"));
    EXPECT_EQ(store.BasePath(), nested);

    UpdaterStoreItem item = store.AddDevice(0xABCDu);
    EXPECT_EQ(item.basePath, nested);
    EXPECT_EQ(item.name, "0000ABCD");
    EXPECT_EQ(item.kind, STORE_ITEM_DIRECTORY);
    EXPECT_TRUE(item.IsValid());
    EXPECT_EQ(Listing(nested), std::vector<std::string>{"0000ABCD"});
    EXPECT_EQ(Listing(nested + "/0000ABCD"), std::vector<std::string>{".settings"});
    std::string settings = ReadAll(nested + "/0000ABCD/.settings");
    EXPECT_EQ(settings.rfind("CREATED_TIME=", 0), 0u) << settings;
    EXPECT_NE(settings.find("\nUPDATED_TIME="), std::string::npos) << settings;
    EXPECT_EQ(item.settings.path, nested + "/0000ABCD/.settings");
}

// An existing device directory is reused: its settings are loaded, the reuse is logged, and the
// file is not rewritten even though it lacks time keys. AddDevice also accepts the serial as text.
TEST_F(UpdaterStoreTest, AddDeviceKeepsAnExistingDirectory) {
    fs::create_directories(root() + "/0000ABCD");
    WriteAll(root() + "/0000ABCD/.settings", "LATEST_DOWNLOAD=1234.bird\n");
    UpdaterStore store(root());
    LogCapture log(DEBUG_Updater);
    UpdaterStoreItem item = store.AddDevice("0000ABCD");
    EXPECT_TRUE(log.Contains("UpdaterStore: [" + root() + "/0000ABCD] already exists.\n")) << log.Text();
    EXPECT_EQ(item.settings.GetInt("LATEST_DOWNLOAD", 0), 1234);
    EXPECT_EQ(ReadAll(root() + "/0000ABCD/.settings"), "LATEST_DOWNLOAD=1234.bird\n");
}

// Each of these throws with the offending path in the message: a store root that is a file, a root
// path that runs through a file, and a device entry that is a file.
TEST_F(UpdaterStoreTest, DirectoryFailuresRaiseRuntimeErrors) {
    std::string file = dir / "file";
    WriteAll(file, "x");
    EXPECT_EQ(ErrorText([&] { UpdaterStore store(file); }), "UpdaterStore: " + file + " exists and is a file");
    EXPECT_EQ(ErrorText([&] { UpdaterStore store(file + "/sub"); }),
              "UpdaterStore: Could not create directory " + file + "/sub error 12");

    UpdaterStore store(root());
    WriteAll(root() + "/0000ABCD", "not a directory");
    EXPECT_EQ(ErrorText([&] { store.AddDevice(0xABCDu); }),
              "UpdaterStore: " + root() + "/0000ABCD exists and is a file");
}

// FindDevice fills the item with root, name, kind and loaded settings, and logs the lookup. A null
// item pointer still reports whether the device exists. On a miss, the item passed in stays in its
// default, invalid state.
TEST_F(UpdaterStoreTest, FindDeviceFillsTheItem) {
    UpdaterStore store(root());
    store.AddDevice(0x1111u).settings.Add("X", "1");
    UpdaterStoreItem added = store.AddDevice(0xABCDu);
    added.settings.Add("LATEST_DOWNLOAD", "1300.bird");
    added.settings.Save(nullptr);

    LogCapture log(DEBUG_Updater);
    UpdaterStoreItem item;
    ASSERT_TRUE(store.FindDevice(0xABCDu, &item));
    EXPECT_EQ(item.basePath, root());
    EXPECT_EQ(item.name, "0000ABCD");
    EXPECT_EQ(item.kind, STORE_ITEM_DIRECTORY);
    EXPECT_EQ(item.settings.GetString("LATEST_DOWNLOAD"), "1300.bird");
    EXPECT_TRUE(log.Contains("UpdaterStore: FindDevice Found 0000ABCD.\n"));
    EXPECT_TRUE(log.Contains("_find_item([" + root() + "/0000ABCD], 1, "));
    EXPECT_TRUE(store.FindDevice(0xABCDu, nullptr));

    UpdaterStoreItem untouched;
    EXPECT_FALSE(store.FindDevice(0x2222u, &untouched));
    EXPECT_FALSE(untouched.IsValid());
    EXPECT_EQ(untouched.kind, STORE_ITEM_NONE);
    EXPECT_TRUE(log.Contains("UpdaterStore: FindDevice Not Found 00002222.\n"));
}

// The entry's own name must equal the serial text: neither the root's path nor a longer
// name that contains it may be taken for the device.
TEST_F(UpdaterStoreTest, FindDeviceMatchesTheWholeEntryName) {
    struct {
        const char* name;
        std::string root;
        std::vector<std::string> entries;
        bool found;
    } cases[] = {
        {"root path holds the serial", dir / "0000ABCD/updater", {"00001111"}, false},
        {"empty root under a serial-named directory", dir / "home/0000ABCD", {}, false},
        {"longer name only", dir / "r1", {"0000ABCD1"}, false},
        {"prefix name only", dir / "r2", {"000ABCD"}, false},
        {"longer name beside the device", dir / "r3", {"0000ABCD1", "10000ABCD", "0000ABCD"}, true},
    };
    // Each case makes a fresh store and its entries through AddDevice, then looks for 0xABCD. A
    // serial that appears only in the root's path, inside a longer name, or as a shorter prefix
    // must not match; only an entry named exactly 0000ABCD does.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdaterStore store(c.root);
        for (const std::string& entry : c.entries) store.AddDevice(entry);
        UpdaterStoreItem item;
        EXPECT_EQ(store.FindDevice(0xABCDu, &item), c.found);
        // On a miss the name stays empty, which shows the item was not filled.
        EXPECT_EQ(item.name, c.found ? "0000ABCD" : "");
        if (c.found) {
            EXPECT_EQ(item.basePath, c.root);
        }
    }
}

// FindLocalBuilds lists the device directory's entries as FILE items whose basePath is that
// directory, without .settings. For a serial with no directory it still returns true and leaves
// the vector as it was, neither clearing it nor appending.
TEST_F(UpdaterStoreTest, FindLocalBuildsListsVisibleEntries) {
    UpdaterStore store(root());
    UpdaterStoreItem device = store.AddDevice(0xABCDu);
    ASSERT_EQ(device.WriteFile("1234.bird", reinterpret_cast<const uint8_t*>("a"), 1), aErrNone);
    ASSERT_EQ(device.WriteFile("1300.bird", reinterpret_cast<const uint8_t*>("b"), 1), aErrNone);

    std::vector<UpdaterStoreItem> items;
    EXPECT_TRUE(store.FindLocalBuilds(0xABCDu, items));
    std::vector<std::string> names;
    for (const UpdaterStoreItem& item : items) {
        names.push_back(item.name);
        EXPECT_EQ(item.kind, STORE_ITEM_FILE);
        EXPECT_EQ(item.basePath, root() + "/0000ABCD");
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"1234.bird", "1300.bird"}));
    EXPECT_EQ(Listing(root() + "/0000ABCD"), (std::vector<std::string>{".settings", "1234.bird", "1300.bird"}));

    std::vector<UpdaterStoreItem> unchanged(1);
    EXPECT_TRUE(store.FindLocalBuilds(0x2222u, unchanged));
    EXPECT_EQ(unchanged.size(), 1u);
}

// Listing a device's builds writes nothing and stays inside the store: no settings file
// appears anywhere, a link is listed as itself without being followed, and a device whose
// entry is a link out of the store lists nothing.
TEST_F(UpdaterStoreTest, FindLocalBuildsWritesNothingAndStaysInTheStore) {
    UpdaterStore store(root());
    const std::string device = root() + "/0000ABCD", outside = dir / "outside";
    ASSERT_EQ(store.AddDevice(0xABCDu).WriteFile("1234.bird", reinterpret_cast<const uint8_t*>("a"), 1), aErrNone);
    // Deleting .settings first means any settings file that reappears must have been written by
    // the listing.
    fs::remove(device + "/.settings");
    fs::create_directory(device + "/sub");
    fs::create_directory(outside);
    WriteAll(outside + "/9999.bird", "z");
    // A link inside the device directory points at a directory. 0000BEEF is a device entry that is
    // itself a link out of the store.
    fs::create_directory_symlink(outside, device + "/link");
    fs::create_directory_symlink(outside, root() + "/0000BEEF");

    std::vector<UpdaterStoreItem> items;
    EXPECT_TRUE(store.FindLocalBuilds(0xABCDu, items));
    std::map<std::string, store_item_t> kinds;
    for (const UpdaterStoreItem& item : items) {
        kinds[item.name] = item.kind;
        // Every listed item carries empty settings, so listing loaded no file.
        EXPECT_TRUE(item.settings.entries.empty()) << item.name;
    }
    EXPECT_EQ(kinds, (std::map<std::string, store_item_t>{
                         {"1234.bird", STORE_ITEM_FILE}, {"link", STORE_ITEM_FILE}, {"sub", STORE_ITEM_DIRECTORY}}));

    items.clear();
    EXPECT_TRUE(store.FindLocalBuilds(0xBEEFu, items));
    // A device whose entry is a link yields no items, yet the call still returns true.
    EXPECT_TRUE(items.empty());

    EXPECT_EQ(Listing(device), (std::vector<std::string>{"1234.bird", "link", "sub"}));
    EXPECT_EQ(Listing(device + "/sub"), std::vector<std::string>{});
    EXPECT_EQ(Listing(outside), std::vector<std::string>{"9999.bird"});
}

// Under a root whose paths run past 2048 characters, the device that AddDevice has just
// made is found.
TEST_F(UpdaterStoreTest, LongRootFindsItsDevices) {
    // 200-character segments are appended until the root exceeds 2100 characters, putting the
    // device's path well past 2048.
    std::string deep = root();
    while (deep.size() < 2100) deep += "/" + std::string(200, 'd');
    UpdaterStore store(deep);
    store.AddDevice(0xABCDu);
    UpdaterStoreItem item;
    EXPECT_TRUE(store.FindDevice(0xABCDu, &item));
    EXPECT_EQ(item.basePath, deep);
    EXPECT_EQ(item.kind, STORE_ITEM_DIRECTORY);
}

TEST_F(UpdaterStoreTest, WriteFileReplacesTheFile) {
    UpdaterStore store(root());
    UpdaterStoreItem device = store.AddDevice(0xABCDu);
    const std::string path = root() + "/0000ABCD/1234.bird";
    // A null buffer is refused with aErrNotFound and nothing is created.
    EXPECT_EQ(device.WriteFile("1234.bird", nullptr, 10), aErrNotFound);
    EXPECT_FALSE(fs::exists(path));

    const std::string first(5000, 'a'), second = "short";
    EXPECT_EQ(device.WriteFile("1234.bird", reinterpret_cast<const uint8_t*>(first.data()), first.size()), aErrNone);
    EXPECT_EQ(ReadAll(path), first);
    // A 5-byte write after a 5000-byte one must replace the whole file rather than overwrite only
    // its start.
    EXPECT_EQ(device.WriteFile("1234.bird", reinterpret_cast<const uint8_t*>(second.data()), second.size()), aErrNone);
    EXPECT_EQ(ReadAll(path), second);

    UpdaterStoreItem missing(root(), "FFFFFFFF", STORE_ITEM_DIRECTORY);  // directory never created
    // An item for a directory that was never created also gets aErrNotFound.
    EXPECT_EQ(missing.WriteFile("1.bird", reinterpret_cast<const uint8_t*>("x"), 1), aErrNotFound);
}

// Under a 16 KiB cap, 256 KiB writes fail both over an existing build and under a new name. The
// existing bytes stay, and neither a partial 1300.bird nor a temporary file is left.
TEST_F(UpdaterStoreTest, FailedWriteLeavesThePreviousFileWhole) {
    UpdaterStore store(root());
    UpdaterStoreItem device = store.AddDevice(0xABCDu);
    const std::string path = root() + "/0000ABCD/1234.bird";
    const std::string previous = "previous build";
    ASSERT_EQ(device.WriteFile("1234.bird", reinterpret_cast<const uint8_t*>(previous.data()), previous.size()),
              aErrNone);
    const std::string large(256 * 1024, 'n');
    {
        FileSizeLimit full(16 * 1024);
        EXPECT_NE(device.WriteFile("1234.bird", reinterpret_cast<const uint8_t*>(large.data()), large.size()),
                  aErrNone);
        EXPECT_NE(device.WriteFile("1300.bird", reinterpret_cast<const uint8_t*>(large.data()), large.size()),
                  aErrNone);
    }
    EXPECT_EQ(ReadAll(path), previous);
    EXPECT_EQ(Listing(root() + "/0000ABCD"), (std::vector<std::string>{".settings", "1234.bird"}));
}

// A file packed by the tool reports its build and path. An unparsable file and a missing file both
// throw "Invalid bird" with the path. A file that packs but that the loader then rejects throws
// "Failed to load bird data".
TEST_F(UpdaterStoreTest, ReadBirdFile) {
    UpdaterStore store(root());
    UpdaterStoreItem device = store.AddDevice(0xABCDu);
    const std::string directory = root() + "/0000ABCD";
    PackBird(directory + "/1234.bird", "firmware 0x1000 hex=00\ndescription build=1234 version=2.0\n");
    BirdFile file = device.ReadBirdFile("1234.bird");
    EXPECT_EQ(file.GetBuild(), 1234u);
    EXPECT_EQ(file.filePath, directory + "/1234.bird");

    WriteAll(directory + "/bad.bird", "BIRD\1\1 not a bird file");
    EXPECT_EQ(ErrorText([&] { device.ReadBirdFile("bad.bird"); }), "Invalid bird " + directory + "/bad.bird");
    EXPECT_EQ(ErrorText([&] { device.ReadBirdFile("none.bird"); }), "Invalid bird " + directory + "/none.bird");
    PackBird(directory + "/broken.bird", "entry 1\nlevel none\n");
    EXPECT_EQ(ErrorText([&] { device.ReadBirdFile("broken.bird"); }), "Failed to load bird data");
}

// A device entry that is a symbolic link is refused, once on the display, and nothing is
// written through it: neither by finding the device nor by adding it, whether the link
// points at a directory, at nothing, or at a file.
TEST_F(UpdaterStoreTest, ADeviceEntryThatIsALinkIsRefused) {
    const std::string outside = dir / "outside";
    fs::create_directory(outside);
    WriteAll(outside + "/.settings", "LATEST_DOWNLOAD=9999.bird\n");
    WriteAll(outside + "/file", "x");
    RecordingDisplay display;
    UpdaterStore store(root(), &display);
    struct Case {
        uint32_t serial;
        std::string target;
    };
    const Case cases[] = {
        {0xA1, outside},
        {0xA2, outside + "/missing"},
        {0xA3, outside + "/file"},
    };
    // For each kind of target, a link is made in the device's place. FindDevice refuses it,
    // AddDevice throws, and the link stays a link.
    for (const Case& c : cases) {
        const std::string entry = root() + "/" + UpdaterStore::SerialText(c.serial);
        SCOPED_TRACE(entry);
        fs::create_symlink(c.target, entry);
        // Errors are cleared per case, so the single-message check covers both the FindDevice and
        // the AddDevice call for this serial.
        display.errors.clear();
        UpdaterStoreItem item;
        EXPECT_FALSE(store.FindDevice(c.serial, &item));
        EXPECT_FALSE(item.IsValid());
        EXPECT_EQ(ErrorText([&] { store.AddDevice(c.serial); }),
                  "UpdaterStore: " + entry + " is a symbolic link, which the store does not follow");
        EXPECT_EQ(display.errors, std::vector<std::string>{"Refusing the store entry " + entry +
                                                           ": it is a symbolic link, and the store never follows one"});
        EXPECT_TRUE(fs::is_symlink(entry));
    }
    // An item made for the link's path writes nothing through it either.
    UpdaterStoreItem through(root(), "000000A1", STORE_ITEM_DIRECTORY);
    // An item built directly for the link's path also gets aErrNotFound from WriteFile, and its
    // settings Save leaves the target's .settings as it was.
    EXPECT_EQ(through.WriteFile("1.bird", reinterpret_cast<const uint8_t*>("x"), 1), aErrNotFound);
    through.settings.Add("LATEST_DOWNLOAD", "1.bird");
    through.settings.Save(nullptr);

    EXPECT_EQ(Listing(outside), (std::vector<std::string>{".settings", "file"}));
    EXPECT_EQ(ReadAll(outside + "/.settings"), "LATEST_DOWNLOAD=9999.bird\n");
    EXPECT_EQ(ReadAll(outside + "/file"), "x");
}

// The store's root is made by the store and is not followed either; the directories above
// it are the user's choice. A device name is one entry of the root.
TEST_F(UpdaterStoreTest, TheRootAndDeviceNamesStayInTheStore) {
    // A link above the root is followed because the user chose that path, so the store's directory
    // is created inside the link's target.
    const std::string chosen = dir / "chosen", linked = dir / "linked";
    fs::create_directories(chosen + "/real");
    fs::create_directory_symlink(chosen, linked);
    EXPECT_EQ(UpdaterStore(linked + "/updater").BasePath(), linked + "/updater");
    EXPECT_TRUE(fs::is_directory(chosen + "/updater"));

    // A root that is itself a link throws instead.
    fs::create_directory_symlink(chosen + "/real", dir / "updater");
    EXPECT_EQ(ErrorText([&] { UpdaterStore store(dir / "updater"); }),
              "UpdaterStore: " + dir / "updater" + " is a symbolic link, which the store does not follow");

    UpdaterStore store(root());
    // Names that would leave the root, nest below it, or name the root itself throw before
    // anything is created. The root stays empty, and nothing appears above it or through the link.
    for (const std::string name : {"../escaped", "a/b", "..", ".", ""}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ErrorText([&] { store.AddDevice(name); }), "UpdaterStore: [" + name + "] is not a device name");
    }
    EXPECT_EQ(Listing(root()), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(dir / "escaped"));
    EXPECT_EQ(Listing(chosen + "/real"), std::vector<std::string>{});
}

// A file written into a device directory replaces a link in its place (or in the place of
// its temporary) and never writes where the link points.
TEST_F(UpdaterStoreTest, WriteFileReplacesALinkWithoutFollowingIt) {
    // Both the final name and the temporary name from FileReplacer::TemporaryPath start as links
    // to an outside file. Each write must replace the link with a regular file, leave the outside
    // file holding kept, and leave no temporary behind.
    UpdaterStore store(root());
    UpdaterStoreItem device = store.AddDevice(0xABCDu);
    const std::string directory = root() + "/0000ABCD", outside = dir / "outside";
    WriteAll(outside, "kept");
    fs::create_symlink(outside, directory + "/1234.bird");
    fs::create_symlink(outside, FileReplacer::TemporaryPath(directory + "/1300.bird"));
    for (const char* name : {"1234.bird", "1300.bird"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(device.WriteFile(name, reinterpret_cast<const uint8_t*>("new"), 3), aErrNone);
        EXPECT_FALSE(fs::is_symlink(directory + "/" + name));
        EXPECT_EQ(ReadAll(directory + "/" + name), "new");
    }
    EXPECT_EQ(ReadAll(outside), "kept");
    EXPECT_EQ(Listing(directory), (std::vector<std::string>{".settings", "1234.bird", "1300.bird"}));
}

// A copied item saves to the same .settings path, so FindDevice sees the copy's change. The
// original's in-memory entries stay as they were.
TEST_F(UpdaterStoreTest, CopiedItemSavesToTheSameFile) {
    UpdaterStore store(root());
    UpdaterStoreItem item = store.AddDevice(0xABCDu);
    UpdaterStoreItem copy = item;
    copy.settings.Add("LATEST_TRANSFER", "1234.bird");
    copy.settings.Save(nullptr);
    UpdaterStoreItem found;
    ASSERT_TRUE(store.FindDevice(0xABCDu, &found));
    EXPECT_EQ(found.settings.GetString("LATEST_TRANSFER"), "1234.bird");
    EXPECT_EQ(item.settings.GetString("LATEST_TRANSFER"), "");
}

}  // namespace
