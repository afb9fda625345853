// The built Updater against an LPC chip of the virtual module (its ROM's serial ISP boot
// loader on a pseudo-terminal) and the reference update server: -N prints the chip's
// fingerprint; -U -t RECOVER asks the server which device and build belong to it, downloads
// the build when the store lacks it, deciphers it with the fingerprint, erases the flash,
// writes and starts it. The flash is compared with the plain images byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>

#include "BirdFile.h"
#include "KeyValueStore.h"
#include "boot_rom.h"
#include "program.h"
#include "store_fixture.h"
#include "update_server.h"

namespace {

using bootrom::Emulator;

const std::string V = "Updater (Version: 2.12.4 May 26 2026)\n";
// The emulator's identifier unless a test gives another.
const char* const kUid = "12345678 9ABCDEF0 0BADF00D CAFEBABE";
const char* const kGenericUid = "11111111 22222222 33333333 44444444";
const char* const kBrokenBuildUid = "55555555 66666666 77777777 88888888";
const char* const kNoFirmwareUid = "99999999 AAAAAAAA BBBBBBBB CCCCCCCC";
const char* const kUnalignedUid = "DDDDDDDD EEEEEEEE FFFFFFFF 00000001";

// Images across 4 KiB and 32 KiB sectors whose last chunks are no multiple of four and
// shorter than the copy, a marker block of exactly four image bytes, and a block after it.
const std::string kImages =
    "firmware 0x00000000 random=5001:1\n"
    "firmware 0x00010000 random=70000:2\n"
    "firmware 0x00030000 random=3:3\n"
    "firmware 0x00040000 hex=DEADBEEF\n"
    "firmware 0x00050000 random=100:4\n";
const std::string kBlockLines =
    "Transferring firmware block 1 of 4, 5001 bytes\n"
    "Transferring firmware block 2 of 4, 70000 bytes\n"
    "Transferring firmware block 3 of 4, 3 bytes\n"
    "Transferred 4 blocks, 75004 total bytes\n";

std::string Downloading(unsigned build) {
    const std::string n = std::to_string(build);
    return "Recovering firmware with build: " + n + "\nDownloading firmware build " + n + "\nRetrieving build " + n +
           "\nValidating build " + n + " with server\nBuild " + n + " is valid\n";
}

// The output without its last line when that is the update time.
std::string WithoutTime(const std::string& out) {
    const size_t line = out.rfind("Update time: ");
    if (line == std::string::npos || (line > 0 && out[line - 1] != '\n')) return out;
    const std::string seconds = out.substr(line + 13);
    const size_t point = seconds.find('.');
    const bool timed = point != std::string::npos && point > 0 && seconds.substr(point + 5) == " sec\n" &&
                       seconds.find_first_not_of("0123456789") == point &&
                       seconds.find_first_not_of("0123456789", point + 1) == point + 5;
    return timed ? out.substr(0, line) : out;
}

// The words, each with a 0x prefix.
std::string Hex(const char* words) {
    std::string line;
    std::istringstream in(words);
    for (std::string word; in >> word;) line += " 0x" + word;
    return line;
}

std::string Uid(const char* words) { return "uid =" + Hex(words); }

class LpcRecovery : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        data = std::make_unique<UpdateServerData>();
        data->Write("fingerprints", std::string(kUid) + " 4D56EC01 2101\n" + kGenericUid + " 4D56EC02 2201\n" +
                                        kBrokenBuildUid + " 4D56EC03 2301\n" + kNoFirmwareUid + " 4D56EC04 2401\n" +
                                        kUnalignedUid + " 4D56EC05 2501\n");
        data->AddBuild("4D56EC01", 2101, "3.1.0", kImages + "encipher" + Hex(kUid));
        data->AddBuild("4D56EC02", 2201, "3.2.0", "firmware 0x0 random=300:5\nserial-locations 0x10 0\n");
        data->AddBuild("4D56EC03", 2301, "3.3.0");
        data->Write("4D56EC03/device.conf", "fault bird data not-bird\n");
        data->AddBuild("4D56EC04", 2401, "3.4.0", "loader 0x10000000 random=64:7\n");
        data->AddBuild("4D56EC05", 2501, "3.5.0", "firmware 0x00000010 random=64:7\n");
        // The default recovery image that an i.MX identification fetches.
        data->AddBuild("B007C0DE", 1, "1.0.0", "loader 0x20000000 random=512:6\n");
        server = std::make_unique<UpdateServer>(data->path);
        plain = std::make_unique<ScratchDir>();
        PackBird(*plain / "plain.bird", kImages);
    }
    static void TearDownTestSuite() {
        server.reset();
        data.reset();
        plain.reset();
    }
    void SetUp() override {
        MV_REQUIRE_UPDATE_SERVER(*server);
        server->ClearRequests();
    }

    // Updater with the words, the store under root (the test's own by default) and the server.
    ProgramRun Run(std::vector<std::string> words, const std::string& url = "", const std::string& root = "") {
        words.insert(words.begin(), MV_BINARY_DIR "/Updater");
        for (const std::string& w : {std::string("-i"), root.empty() ? store.path : root, std::string("-u"),
                                     url.empty() ? server->httpsUrl : url})
            words.push_back(w);
        return RunProgram(words, {{"UPDATER_CA_FILE", server->caFile}}, false, 120);
    }
    std::string Device(const std::string& serial, const ScratchDir* root = nullptr) const {
        return (root ? *root : store) / "updater/" + serial;
    }

    // Flash as the recovery must leave it: the plain images before the marker block, erased
    // bytes everywhere else.
    static std::vector<uint8_t> ExpectedFlash() {
        BirdFile file(*plain / "plain.bird");
        std::vector<uint8_t> flash(0x80000, 0xFF);
        const std::vector<BirdBlock> blocks = file.FindBlocks(BirdFile::BLOCK_FIRMWARE);
        for (size_t i = 0; i < 3; ++i)
            std::copy(blocks[i].Image(), blocks[i].Image() + blocks[i].ImageLength(),
                      flash.begin() + blocks[i].address);
        return flash;
    }

    static std::unique_ptr<UpdateServerData> data;
    static std::unique_ptr<UpdateServer> server;
    static std::unique_ptr<ScratchDir> plain;
    ScratchDir store;
};

std::unique_ptr<UpdateServerData> LpcRecovery::data;
std::unique_ptr<UpdateServer> LpcRecovery::server;
std::unique_ptr<ScratchDir> LpcRecovery::plain;

// Also when the chip's answer to the synchronisation comes later than the first wait for it.
TEST_F(LpcRecovery, FingerprintIsPrinted) {
    for (const char* late : {"sync_ms = 0", "sync_ms = 300"}) {
        SCOPED_TRACE(late);
        Emulator chip("lpc", {Uid("0000000A 0000000B 0000000C 0000000D"), late});
        ASSERT_TRUE(chip.ready());
        ProgramRun run = Run({"-N", "-s", chip.port()});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, V + "[ 0000000A 0000000B 0000000C 0000000D ]\n");
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(server->Requests().empty()) << "an LPC chip needs no recovery image";
        EXPECT_FALSE(fs::exists(Device("B007C0DE")));
    }
}

// The build comes from the server the first time and from the store the second.
TEST_F(LpcRecovery, WritesTheDecipheredBuildAndStartsIt) {
    for (bool stored : {false, true}) {
        SCOPED_TRACE(stored ? "build in the store" : "build downloaded");
        server->ClearRequests();
        Emulator chip("lpc", {Uid(kUid)});
        ASSERT_TRUE(chip.ready());
        ProgramRun run = Run({"-U", "-t", "RECOVER", "-s", chip.port()});
        EXPECT_EQ(run.status, 0) << run.err;
        const std::string loading = stored ? "Recovering firmware with build: 2101\n" : Downloading(2101);
        EXPECT_EQ(WithoutTime(run.out), V + loading + kBlockLines + "Rebooting Device\n");
        EXPECT_NE(WithoutTime(run.out), run.out) << "the update time is the last line";
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(chip.waitLog("go 0x00000000 thumb"));
        EXPECT_TRUE(chip.stopAndDump() == ExpectedFlash()) << "the flash differs from the plain images";

        std::vector<std::string> requests = server->Requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests[0], "/cgi/u?brief=true&fp=12345678%209ABCDEF0%200BADF00D%20CAFEBABE&op=fix&");
        EXPECT_EQ(requests.size() == 1, stored) << "only a missing build is downloaded";
        EXPECT_EQ(ReadAll(Device("4D56EC01") + "/2101.bird"), ReadAll(data->path + "/4D56EC01/2101.bird"));
    }
    EXPECT_EQ(KeyValueStore((Device("4D56EC01") + "/.settings").c_str()).GetString("LATEST_TRANSFER"), "")
        << "a recovery records no transfer";
}

// A named file: no server, the caller's serial number; a restart the ROM refuses still
// counts as a recovery once every chunk is in flash.
TEST_F(LpcRecovery, NamedFileAndRefusedEchoAfterTheTransfer) {
    const std::string file = data->path + "/4D56EC01/2101.bird";
    Emulator chip("lpc", {Uid(kUid), "wrong_code = A:1"});
    ASSERT_TRUE(chip.ready());
    ProgramRun run = Run({"-U", "-t", "RECOVER", "-s", chip.port(), "-f", file, "-d", "4D56EC01"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(WithoutTime(run.out), V + "Recovering from Birdfile: " + file + "\n" + kBlockLines);
    EXPECT_EQ(run.err, "Recovery Error transfering data to device ==> [2, aErrParam]\n");
    EXPECT_TRUE(server->Requests().empty());
    chip.stop();
    EXPECT_TRUE(chip.logLines("go ").empty()) << "the chip is not started";
    EXPECT_TRUE(chip.stopAndDump() == ExpectedFlash());
}

// Each failure says why, ends with status 1, leaves the flash alone unless programming had
// begun, and stores nothing but a whole download that the recovery can write.
TEST_F(LpcRecovery, FailuresAreReported) {
    struct Case {
        const char* name;
        const char* uid;
        const char* fault;
        std::string url;
        std::string out;  // after the version line, without the update time
        std::string err;
        bool erased;
        const char* device;               // the one device folder in the store, or none
        std::vector<std::string> stored;  // its files
    } cases[] = {
        {"unknown chip",
         "00000000 00000000 00000000 00000007",
         "",
         "",
         "",
         "Failed to retrieve recovery information from Telvarin server\n",
         false,
         "",
         {}},
        {"server down",
         kUid,
         "",
         "http://127.0.0.1:1/cgi/u",
         "",
         "Failed to retrieve recovery information from Telvarin server\n",
         false,
         "",
         {}},
        {"generic build",
         kGenericUid,
         "",
         "",
         Downloading(2201),
         "Updater does not support offline recovery\n",
         false,
         "4D56EC02",
         {".settings", "2201.bird"}},
        {"build that is no BIRD file",
         kBrokenBuildUid,
         "",
         "",
         Downloading(2301),
         "Failed to retrieve a valid BIRD file: build 2301 is not a BIRD file\nFailed to load bird file\n",
         false,
         "4D56EC03",
         {".settings"}},
        {"build without firmware",
         kNoFirmwareUid,
         "",
         "",
         Downloading(2401),
         "Failed to retrieve a valid BIRD file: build 2401: no firmware block\nFailed to load bird file\n",
         false,
         "4D56EC04",
         {".settings"}},
        {"build off the flash's copy boundaries",
         kUnalignedUid,
         "",
         "",
         Downloading(2501),
         "Failed to retrieve a valid BIRD file: build 2501: block 1 (firmware): address 0x00000010 is not on a "
         "256-byte boundary\nFailed to load bird file\n",
         false,
         "4D56EC05",
         {".settings"}},
        {"copy refused while programming",
         kUid,
         "wrong_code = C:9",
         "",
         Downloading(2101) + "Transferring firmware block 1 of 4, 5001 bytes\n",
         "Recovery Error transfering data to device ==> [2, aErrParam]\n",
         true,
         "4D56EC01",
         {".settings", "2101.bird"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir root;
        std::vector<std::string> settings = {Uid(c.uid)};
        if (*c.fault) settings.push_back(c.fault);
        Emulator chip("lpc", settings);
        ASSERT_TRUE(chip.ready());
        ProgramRun run = Run({"-U", "-t", "RECOVER", "-s", chip.port()}, c.url, root.path);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(WithoutTime(run.out), V + c.out);
        EXPECT_EQ(run.err, c.err);
        chip.stop();
        EXPECT_EQ(chip.logLines("erase sectors").empty(), !c.erased);
        EXPECT_TRUE(chip.logLines("go ").empty());
        const std::vector<std::string> devices = Listing(root / "updater");
        if (*c.device) {
            EXPECT_EQ(devices, std::vector<std::string>{c.device});
            EXPECT_EQ(Listing(Device(c.device, &root)), c.stored);
        } else {
            EXPECT_TRUE(devices.empty());
        }
    }
}

// A named build whose firmware the ROM cannot write where it belongs is refused after the
// chip is identified and before it is unlocked or erased: each copy into flash starts on a
// 256-byte boundary, covers a whole copy length and stays inside the flash, and no flash is
// written twice.
TEST_F(LpcRecovery, FlashLayoutIsCheckedBeforeTheChipIsErased) {
    struct Case {
        const char* name;
        std::string firmware;
        std::string refusal;  // empty: recovered
    } cases[] = {
        {"flash end reached by the last copy", "firmware 0x0007FF00 random=256:1\n", ""},
        {"copies side by side", "firmware 0x0 random=5001:1\nfirmware 0x1400 random=1025:2\n", ""},
        {"past the flash end", "firmware 0x00080000 random=100:1\n",
         "block 1 (firmware): flash 0x00080000-0x000800FF lies outside the chip's flash"},
        {"copy past the flash end", "firmware 0x0007FF00 random=257:1\n",
         "block 1 (firmware): flash 0x0007FF00-0x000800FF lies outside the chip's flash"},
        {"off a copy boundary", "firmware 0x0 random=256:1\nfirmware 0x00001010 random=100:2\n",
         "block 2 (firmware): address 0x00001010 is not on a 256-byte boundary"},
        {"copy over the next block", "firmware 0x0 random=4609:1\nfirmware 0x1300 random=100:2\n",
         "block 2 (firmware): flash 0x00001300-0x000013FF is written for block 1 too"},
        {"images over each other", "firmware 0x0 random=512:1\nfirmware 0x100 random=100:2\n",
         "block 2 (firmware): overlaps block 1"},
        // Blocks after an image of four bytes are not written, wherever they lie.
        {"after the end marker",
         "firmware 0x0 random=256:1\nfirmware 0x1000 hex=DEADBEEF\nfirmware 0x90010 random=8:2\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = store / "layout.bird";
        PackBird(file, c.firmware + "encipher" + Hex(kUid));
        Emulator chip("lpc", {Uid(kUid)});
        ASSERT_TRUE(chip.ready());
        ProgramRun run = Run({"-U", "-t", "RECOVER", "-s", chip.port(), "-f", file, "-d", "4D56EC01"});
        chip.stop();
        if (c.refusal.empty()) {
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.err, "");
            EXPECT_FALSE(chip.logLines("go 0x00000000").empty());
            continue;
        }
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, V + "Recovering from Birdfile: " + file + "\n");
        EXPECT_EQ(run.err, "Failed to load bird file\n" + c.refusal + "\n");
        const std::vector<std::string> commands = chip.logLines("command ");
        EXPECT_TRUE(std::all_of(commands.begin(), commands.end(),
                                [](const std::string& line) { return line.substr(line.size() - 2) == " N"; }))
            << "the chip is only identified:\n"
            << chip.log();
    }
}

// Nothing answers on the port: neither boot loader. The i.MX attempt fetched the default
// recovery image on the way (a whole download, kept); the output says only what failed.
TEST_F(LpcRecovery, NoBootLoaderOrNoPort) {
    Emulator silent("lpc", {"silent = on"});
    ASSERT_TRUE(silent.ready());
    ProgramRun run = Run({"-U", "-t", "RECOVER", "-s", silent.port()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, V);
    EXPECT_EQ(run.err, "Could not get Device Identifier\n");
    EXPECT_EQ(Listing(Device("B007C0DE")), (std::vector<std::string>{".settings", "1.bird"}));
    EXPECT_LT(run.seconds, 30);

    ProgramRun none = Run({"-N", "-s", store / "no-such-tty"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, V);
    EXPECT_EQ(none.err,
              "Could not open serial port " + (store / "no-such-tty") + " (Not found)\nGot no response from chip\n");
}

}  // namespace
