// Updater::Download_Firmware in this process against the reference update server: the
// checks before any request, override, a store that cannot take the file, and the spinner
// drawn while the worker thread fetches.
#include <gtest/gtest.h>

#include <memory>

#include "BirdFile.h"
#include "KeyValueStore.h"
#include "RecordingDisplay.h"
#include "Updater.h"
#include "UpdaterInternal.h"
#include "store_fixture.h"
#include "update_server.h"

namespace {

// Also records the spinner calls: true while waiting, false once at the end.
class SpinnerDisplay : public RecordingDisplay {
public:
    // Both vectors get one entry per call, so spins[i] and labels[i] describe the same call. A
    // null label is stored as an empty string to keep the two vectors in step.
    void update_spinner(bool active, const char* label) override {
        spins.push_back(active);
        labels.emplace_back(label ? label : "");
    }
    std::vector<bool> spins;
    std::vector<std::string> labels;
};

// Files that the store's reader and its check take (an empty refusal) or refuse: the download
// must judge them alike.
const struct BrokenFile {
    const char* serial;
    // Block description passed to AddBuild as the content of build 60 for this serial.
    const char* blocks;
    const char* refusal;  // null: the file is not a BIRD file at all
} kBrokenFiles[] = {
    {"0000B001", "loader 0x20000000 random=64:2\nfirmware 0x1000 random=64:1\nratio 8", ""},
    {"0000B002", "loader 0x20000000 random=64:2\nfirmware 0x1000 random=64:1\nratio 8 extra=1", nullptr},
    {"0000B003", "loader 0x20000000 random=64:2\nfirmware 0x1000 random=64:1\nheader-version 0001", nullptr},
    {"0000B004", "loader 0x20000000 random=64:2\nfirmware 0x1000 random=64:1\nsignature BIRD", nullptr},
    {"0000B005", "loader 0x20000000 random=64:2\nfirmware 0x1000 random=640:1\ncut-file 300", nullptr},
    {"0000B006", "loader 0x20000000 random=64:2\nfirmware 0x1000 random=64:1\ndeclared-blocks 7",
     "declares 7 blocks, holds 3"},
    {"0000B007", "loader 0x20000000 random=64:2\nfirmware 0x1000 random=64:1 length=1000",
     "block 2 (firmware): 1000 bytes, only 141 follow"},
    {"0000B008", "firmware 0x1000 random=64:1", "no loader block"},
    {"0000B009", "loader 0x20000000 random=64:2\nfirmware 0x1000 random=64:1\nfirmware 0x1020 random=64:3",
     "block 3 (firmware): overlaps block 2"},
};

// The update server and its data are built once for the whole suite. Each test gets a fresh
// ScratchDir store and a fresh SpinnerDisplay, so files and recorded messages never carry over
// between tests.
class Download : public ::testing::Test {
protected:
    // The device.conf for 0000ABCD lists 4242 as hidden, which the override test depends on. The
    // device.conf for 0000D819 sets a fault that slows its fetch enough for the spinner to turn
    // several times.
    static void SetUpTestSuite() {
        data = std::make_unique<UpdateServerData>();
        data->AddBuild("0000ABCD", 12, "1.0.0");
        data->AddBuild("0000ABCD", 1234, "1.2.3", "loader 0x20000000 random=256:4\nfirmware 0x08000000 random=4096:3");
        data->AddBuild("0000ABCD", 4242, "9.9.9");
        data->Write("0000ABCD/device.conf", "hidden = 4242\n");
        for (const BrokenFile& file : kBrokenFiles) data->AddBuild(file.serial, 60, "0.6.0", file.blocks);
        data->AddBuild("0000D819", 77, "0.7.7", "loader 0x20000000 hex=44556677\nfirmware 0x1000 hex=00112233");
        data->Write("0000D819/device.conf", "fault bird drip 5\n");
        server = std::make_unique<UpdateServer>(data->path);
    }
    static void TearDownTestSuite() {
        // The server is released before the data it was started on.
        server.reset();
        data.reset();
    }
    void SetUp() override { MV_REQUIRE_UPDATE_SERVER(*server); }

    // A new Updater is built on every call, so only the store's files and the display's records
    // link one call to the next. A return of 0 means the download was refused or failed; otherwise
    // it is the stored build number.
    uint32_t Fetch(uint32_t serial, const std::string& build, bool override = false) {
        Updater updater(server->httpUrl, store.path, display);
        return updater.Download_Firmware(serial, build, override, false);
    }
    // Reads a key from the per-serial .settings file kept in the store. This is where a successful
    // download records LATEST_DOWNLOAD.
    std::string Setting(const std::string& serial, const std::string& key) {
        return KeyValueStore((store / serial + "/.settings").c_str()).GetString(key);
    }

    // These are static so SetUpTestSuite can fill them once for all tests.
    static std::unique_ptr<UpdateServerData> data;
    static std::unique_ptr<UpdateServer> server;
    ScratchDir store;
    SpinnerDisplay display;
};

std::unique_ptr<UpdateServerData> Download::data;
std::unique_ptr<UpdateServer> Download::server;

TEST_F(Download, ArgumentsAreCheckedBeforeTheServerIsAsked) {
    server->ClearRequests();
    EXPECT_EQ(Fetch(0xABCD, "abc"), 0u);
    EXPECT_EQ(Fetch(0, "1234"), 0u);
    EXPECT_EQ(display.errors,
              (std::vector<std::string>{"Build number 'abc' must be an number", "Serial Number must be non-zero"}));
    EXPECT_TRUE(server->Requests().empty());
    EXPECT_TRUE(Listing(store.path).empty());

    // Only the leading digits count.
    EXPECT_EQ(Fetch(0xABCD, "12a"), 12u);
    // "12a" is read as build 12, and the stored file is byte-for-byte the server's.
    EXPECT_EQ(ReadAll(store / "0000ABCD/12.bird"), ReadAll(data->path + "/0000ABCD/12.bird"));
}

TEST_F(Download, OverrideFetchesABuildTheServerDoesNotList) {
    EXPECT_EQ(Fetch(0xABCD, "4242"), 0u);
    EXPECT_EQ(display.errors, std::vector<std::string>{"No valid build 4242"});
    // The refused fetch still leaves the serial's directory with its settings, but no build file.
    EXPECT_EQ(Listing(store / "0000ABCD"), std::vector<std::string>{".settings"});

    display.infos.clear();
    EXPECT_EQ(Fetch(0xABCD, "4242", true), 4242u);
    EXPECT_EQ(display.infos, (std::vector<std::string>{"Retrieving build 4242",
                                                       "Override specified, skipping validation of build 4242"}));
    EXPECT_EQ(Setting("0000ABCD", "LATEST_DOWNLOAD"), "4242.bird");
}

// A store that cannot take the whole file keeps no part of it and records nothing.
TEST_F(Download, AFailedWriteFailsTheDownload) {
    ASSERT_EQ(Fetch(0xABCD, "12"), 12u);
    display.errors.clear();
    {
        // The limit lives only inside this block, so it applies to the second fetch alone.
        FileSizeLimit limit(2048);  // the settings fit, build 1234 does not
        EXPECT_EQ(Fetch(0xABCD, "1234"), 0u);
    }
    ASSERT_EQ(display.errors.size(), 1u);
    EXPECT_EQ(display.errors[0].rfind("Failed to write file with ", 0), 0u) << display.errors[0];
    // Build 12 from the first fetch stays, no partial 1234.bird is left behind, and
    // LATEST_DOWNLOAD still names 12.
    EXPECT_EQ(Listing(store / "0000ABCD"), (std::vector<std::string>{".settings", "12.bird"}));
    EXPECT_EQ(Setting("0000ABCD", "LATEST_DOWNLOAD"), "12.bird");
}

TEST_F(Download, OnlyFilesTheReaderTakesAreStored) {
    for (const BrokenFile& broken : kBrokenFiles) {
        SCOPED_TRACE(std::string(broken.serial) + ": " + broken.blocks);
        const std::string serial = broken.serial;
        // A file is taken only when its refusal is non-null and empty. For example, 0000B001 with
        // "" is taken; 0000B002 with null and 0000B006 with a text are both refused.
        const bool takes = broken.refusal && !*broken.refusal;
        display.errors.clear();
        // The serial string is parsed as hex, so "0000B001" becomes 0xB001.
        const uint32_t build = Fetch(std::stoul(serial, nullptr, 16), "60");
        EXPECT_EQ(build, takes ? 60u : 0u);
        EXPECT_EQ(fs::exists(store / serial + "/60.bird"), takes);
        if (!takes) {
            // For 0000B006 the expected suffix is ": declares 7 blocks, holds 3". For a null
            // refusal it is " is not a BIRD file".
            const std::string why = broken.refusal ? std::string(": ") + broken.refusal : " is not a BIRD file";
            EXPECT_EQ(display.errors, std::vector<std::string>{"Failed to retrieve a valid BIRD file: build 60" + why});
        }
        // The store's own reader agrees.
        const std::string path = data->path + "/" + serial + "/60.bird";
        std::string refusal;
        try {
            // A file that fails VerifyFile and a constructor that throws are both counted as "not
            // a BIRD file". This matches the null refusal in the table.
            refusal = BirdFile::VerifyFile(path) ? _bird_refusal(BirdFile(path), BirdUse::Update) : "not a BIRD file";
        } catch (const std::runtime_error&) {
            refusal = "not a BIRD file";
        }
        EXPECT_EQ(refusal, broken.refusal ? broken.refusal : "not a BIRD file");
    }
}

TEST_F(Download, TheSpinnerTurnsUntilTheFetchEnds) {
    EXPECT_EQ(Fetch(0xD819, ""), 77u);
    // At least three calls are expected: spinning turned on at least twice while waiting, then
    // turned off once.
    ASSERT_GE(display.spins.size(), 3u) << "the drip takes over 300 ms";
    // Exactly one false is recorded, and the next line checks that it is the last call.
    EXPECT_EQ(std::count(display.spins.begin(), display.spins.end(), false), 1);
    EXPECT_FALSE(display.spins.back());
    for (const std::string& label : display.labels) EXPECT_EQ(label, "Downloading");
    EXPECT_EQ(ReadAll(store / "0000D819/77.bird"), ReadAll(data->path + "/0000D819/77.bird"));
}

}  // namespace
