// Firmware update as the user sees it: the built program updates virtual modules inside a
// private network namespace; its console is compared line by line, then the module itself is
// asked what it runs (its traffic log, and -D of the program).
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "../app/RecordingDisplay.h"
#include "KeyValueStore.h"
#include "Updater.h"
#include "netns.h"
#include "program.h"
#include "sim_process.h"
#include "store_fixture.h"
#include "update_server.h"

namespace {

using Lines = std::vector<std::string>;

const std::string kVersion = "Updater (Version: 2.12.4 May 26 2026)";
constexpr uint32_t kSerial = 0x4D560031;
const std::string kSerialText = "4D560031";
// Nothing answers there: a server that cannot be reached, without waiting on name resolution.
const std::string kNoServer = "http://127.0.0.1:9";

// The modules listen on the namespace's first address, where discovery finds them.
const std::string kSim = std::string("[sim]\nlisten = ") + netns::kAddressA +
                         "\ndiscovery = on\ndiscovery_interface = " + netns::kAddressA + "\n";

// The module to update: firmware 2.15.3 build 1001 of model 17, away for a fifth of a second
// when its loader starts and when it boots.
std::string Module(const std::string& extra = "") {
    return "[module m]\nserial = " + kSerialText +
           "\nmodel = 17\nversion = 2.15.3\nbuild = 1001\ntcp = 0\nloader_start_ms = 200\nboot_ms = 200\n" + extra;
}

// The module behind a router 4D560200 (address 6), at address 10 of its network.
std::string BehindRouter(const std::string& extra = "") {
    return "[module router]\nserial = 4D560200\nmodel = 15\naddress = 6\ntcp = 0\n[module m]\nserial = " + kSerialText +
           "\nmodel = 17\naddress = 10\nrouter = router\nversion = 2.15.3\nbuild = 1001\nloader_start_ms = 200\n"
           "boot_ms = 200\n" +
           extra;
}

// A build the module boots as 2.16.1 build 1234: a loader block and one firmware block whose
// image carries the boot header and the serial-number word. Generic (a serial-locations block,
// the word left erased) unless made for one serial number.
std::string Manifest(const std::string& serial = "", const std::string& model = "USBHub2x4", int firmwareBytes = 2000) {
    std::string m =
        "loader 0x20000000 random=300:1\n"
        "firmware 0x08000000 image-header=2.16.1,1234,17,0x08000014 le32=" +
        (serial.empty() ? std::string("0xFFFFFFFF") : "0x" + serial) + " random=" + std::to_string(firmwareBytes) +
        ":2\n";
    if (serial.empty()) m += "serial-locations 0x08000014 0\n";
    return m + "description build=1234 version=2.16.1 serial=" + (serial.empty() ? "00000000" : serial) +
           " model=" + model + "\n";
}

Lines Split(const std::string& text) {
    Lines lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The console of a successful update of a one-block file, up to the update time.
Lines Transfer(int loaderBytes = 304, int firmwareBytes = 2028) {
    const std::string l = std::to_string(loaderBytes), f = std::to_string(firmwareBytes);
    return {"Transferring loader to device",
            "Transferring loader block 1 of 1, " + l + " bytes",
            "Transferred 1 blocks, " + l + " total bytes",
            "Starting Load on Device",
            "Transferring firmware block 1 of 1, " + f + " bytes",
            "Transferred 1 blocks, " + f + " total bytes"};
}

Lines Concat(Lines a, const Lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Packets the module received over a link whose data begin with these bytes ("5F": every
// upgrade request). Other log lines may hold the same hex by chance, a discovery reply's
// random port for one.
size_t Received(SimProcess& sim, const std::string& data) {
    size_t count = 0;
    for (const std::string& line : sim.logLines("RX ")) {
        std::istringstream in(line);
        std::string direction, link, module, address, length;
        in >> direction >> link >> module >> address >> length;
        if (direction != "RX" || link == "UDP" || !in) continue;
        std::string rest;
        std::getline(in, rest);
        count += (rest + " ").rfind(" " + data + " ", 0) == 0;
    }
    return count;
}

class UpdateFlow : public ::testing::Test {
protected:
    // The built program with the words and the scratch store.
    ProgramRun Updater(std::vector<std::string> words, bool terminal = false) {
        words.insert(words.begin(), MV_BINARY_DIR "/Updater");
        words.push_back("-i");
        words.push_back(dir.path);
        return RunProgram(words, {}, terminal, 120);
    }
    // The console lines of a run without its last line, which must be the update time.
    static Lines WithoutTime(const ProgramRun& run) {
        Lines lines = Split(run.out);
        if (lines.empty() || lines.back().rfind("Update time: ", 0) != 0) {
            ADD_FAILURE() << "no update time at the end of:\n" << run.out << run.err;
            return lines;
        }
        lines.pop_back();
        return lines;
    }
    // The row that -D over TCP/IP (or through a router) shows for the serial number.
    std::string Discovered(const std::string& serial = kSerialText, const std::string& router = "") {
        ProgramRun run = router.empty() ? Updater({"-D", "-t", "TCPIP"}) : Updater({"-D", "-r", router});
        for (const std::string& line : Split(run.out))
            if (line.find(serial) != std::string::npos) return line;
        return "";
    }
    std::string Device() const { return dir / ("updater/" + kSerialText); }
    std::string Setting(const std::string& key) const {
        return KeyValueStore((Device() + "/.settings").c_str()).GetString(key);
    }
    // A store entry for the module: the build 1234 and these history settings.
    void StoreBuild(const std::string& settings) {
        fs::remove_all(dir / "updater");
        fs::create_directories(Device());
        PackBird(Device() + "/1234.bird", Manifest());
        WriteAll(Device() + "/.settings", settings);
    }

    ScratchDir dir;
};

const std::string kNewBuildRow = "2.16.1 (      1234)";
const std::string kOldBuildRow = "2.15.3 (      1001)";

// A file named on the command line, to a module reached over TCP/IP: the console, the flash
// written and booted, -D showing the new build, and the transfer recorded. Blocks go in byte
// arrays unless -m 0 asks for data packets.
TEST_F(UpdateFlow, NamedFileToAModuleOverTcp) {
    RUN_IN_NETNS({
        struct Case {
            const char* what;
            std::string manifest;
            std::vector<std::string> words;
            bool byteArrays;
        } cases[] = {
            {"generic build, byte arrays", Manifest(), {}, true},
            {"build for this module, data packets", Manifest(kSerialText), {"-m", "0"}, false},
        };
        const std::string file = dir / "new.bird";
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            PackBird(file, c.manifest);
            SimProcess sim(kSim + Module());
            ASSERT_TRUE(sim.ready());
            EXPECT_NE(Discovered().find(kOldBuildRow), std::string::npos);

            std::vector<std::string> words = {"-U", "-d", kSerialText, "-f", file, "-u", kNoServer};
            words.insert(words.end(), c.words.begin(), c.words.end());
            ProgramRun run = Updater(words);
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(WithoutTime(run), Concat({kVersion, "Updating from Birdfile: " + file}, Transfer()));
            EXPECT_EQ(run.err, "");
            EXPECT_TRUE(sim.waitLog("boot 2.16.1 build 1234"));
            EXPECT_EQ(sim.logLines("flash-write").size(), 4u);
            // The loader always goes in data packets; byte arrays are the firmware's.
            EXPECT_EQ(Received(sim, "5F 8A 20") != 0, c.byteArrays);
            EXPECT_NE(Discovered().find(kNewBuildRow), std::string::npos);
            EXPECT_EQ(Setting("LATEST_TRANSFER"), file);
            EXPECT_NE(Setting("LAST_TRANSFER_DATE"), "");
        }
    });
}

// Without a file the build comes from the store: by number, else the device's latest download,
// else its latest transfer (the server cannot be reached); with none of them nothing is sent.
TEST_F(UpdateFlow, ChoosesTheBuildFromTheStore) {
    RUN_IN_NETNS({
        const std::string loading = "Updating firmware with build: 1234";
        struct Case {
            const char* what;
            std::vector<std::string> words;
            std::string settings;
            Lines before;  // console lines before the transfer
        } cases[] = {
            {"by number", {"-b", "1234"}, "", {loading}},
            {"latest download",
             {},
             "LATEST_DOWNLOAD=1234.bird\nLATEST_TRANSFER=99.bird\n",
             {"Updating with the Latest Download", loading}},
            {"latest transfer", {}, "LATEST_TRANSFER=1234.bird\n", {"Updating with the Latest Transfer", loading}},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            StoreBuild(c.settings);
            SimProcess sim(kSim + Module());
            ASSERT_TRUE(sim.ready());
            std::vector<std::string> words = {"-U", "-d", kSerialText, "-u", kNoServer};
            words.insert(words.end(), c.words.begin(), c.words.end());
            ProgramRun run = Updater(words);
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(WithoutTime(run), Concat(Concat({kVersion}, c.before), Transfer()));
            EXPECT_TRUE(sim.waitLog("boot 2.16.1 build 1234"));
            EXPECT_EQ(Setting("LATEST_TRANSFER"), "1234.bird");
        }

        fs::remove_all(dir / "updater");
        SimProcess sim(kSim + Module());
        ASSERT_TRUE(sim.ready());
        ProgramRun run = Updater({"-U", "-d", kSerialText, "-u", kNoServer});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(Split(run.out), Lines{kVersion});
        EXPECT_EQ(Split(run.err), Lines{"Could not find valid build for this device."});
        EXPECT_EQ(sim.countLog("open tcp"), 0u);
    });
}

// -G -U fetches the server's newest build and updates with it; once the server has a newer
// build that the store lacks, -U says so and updates with the latest download without fetching.
TEST_F(UpdateFlow, BuildsFromTheUpdateServer) {
    RUN_IN_NETNS({
        UpdateServerData data;
        fs::create_directories(data.path + "/" + kSerialText);
        PackBird(data.path + "/" + kSerialText + "/1234.bird", Manifest());
        UpdateServer server(data.path);
        MV_REQUIRE_UPDATE_SERVER(server);
        SimProcess sim(kSim + Module());
        ASSERT_TRUE(sim.ready());

        ProgramRun run = Updater({"-G", "-U", "-d", kSerialText, "-u", server.httpUrl});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(
            WithoutTime(run),
            Concat({kVersion, "Retrieving firmware for device with serial number " + kSerialText, "No build specified",
                    "Using Latest build", "Retrieving build 1234", "Validating build 1234 with server",
                    "Build 1234 is valid", "Updating firmware with build: 1234"},
                   Transfer()));
        EXPECT_TRUE(sim.waitLog("boot 2.16.1 build 1234"));
        EXPECT_NE(Discovered().find(kNewBuildRow), std::string::npos);
        EXPECT_EQ(Setting("LATEST_DOWNLOAD"), "1234.bird");
        EXPECT_EQ(Setting("LATEST_TRANSFER"), "1234.bird");

        std::string newer = Manifest();
        newer.replace(newer.find("build=1234 version=2.16.1"), 25, "build=1300 version=2.16.2");
        PackBird(data.path + "/" + kSerialText + "/1300.bird", newer);
        run = Updater({"-U", "-d", kSerialText, "-u", server.httpUrl});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(
            WithoutTime(run),
            Concat({kVersion, "New firmware is available.  Updater will proceed if valid firmware is found locally.",
                    "Updating with the Latest Download", "Updating firmware with build: 1234"},
                   Transfer()));
        EXPECT_FALSE(fs::exists(Device() + "/1300.bird"));
    });
}

// The file is checked against the module before anything is sent to it: a build made for
// another serial number or model is refused, unless -OVERRIDE skips the checks.
TEST_F(UpdateFlow, ChecksTheFileAgainstTheModule) {
    RUN_IN_NETNS({
        // The image has no serial-number word, so that the module boots it whatever the file says.
        const auto manifest = [](const std::string& serial, const std::string& model) {
            return "loader 0x20000000 random=300:1\nfirmware 0x08000000 image-header=2.16.1,1234,17 random=2004:2\n"
                   "description build=1234 version=2.16.1 serial=" +
                   serial + " model=" + model + "\n";
        };
        const std::string failed = "Birdfile failed validation";
        struct Case {
            const char* what;
            std::string manifest;
            bool override;
            Lines err;  // empty: the update goes through
            std::string module = "";
        } cases[] = {
            {"another serial number", manifest("4D56FFFF", "USBHub2x4"), false, {failed}},
            {"another model",
             manifest(kSerialText, "USBHub3p"),
             false,
             {"Connected device model and Bird file model do not match [USBHub2x4] (0)", failed}},
            // A model whose name begins with the module's is another model all the same.
            {"a model whose name extends the module's",
             manifest(kSerialText, "USBHub3c-HS"),
             false,
             {"Connected device model and Bird file model do not match [USBHub3c] (0)", failed},
             "model = 24\n"},
            {"another serial number, overridden", manifest("4D56FFFF", "USBHub2x4"), true, {}},
            {"another model, overridden", manifest(kSerialText, "USBHub3p"), true, {}},
        };
        const std::string file = dir / "other.bird";
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            fs::remove_all(dir / "updater");
            PackBird(file, c.manifest);
            SimProcess sim(kSim + Module(c.module));
            ASSERT_TRUE(sim.ready());
            std::vector<std::string> words = {"-U", "-d", kSerialText, "-f", file, "-u", kNoServer};
            if (c.override) words.push_back("-OVERRIDE");
            ProgramRun run = Updater(words);
            EXPECT_EQ(Split(run.err), c.err);
            if (c.err.empty()) {
                EXPECT_EQ(run.status, 0);
                EXPECT_EQ(WithoutTime(run), Concat({kVersion, "Updating from Birdfile: " + file}, Transfer()));
                EXPECT_TRUE(sim.waitLog("boot 2.16.1 build 1234"));
            } else {
                EXPECT_EQ(run.status, 1);
                EXPECT_EQ(Split(run.out), (Lines{kVersion, "Updating from Birdfile: " + file}));
                EXPECT_EQ(Received(sim, "5F"), 0u);
                EXPECT_FALSE(fs::exists(Device() + "/.settings"));
            }
        }
    });
}

// The faults of the module's upgrade target: each update either gets through by its retries
// or ends with a clear message and status 1 in bounded time, the history untouched. Faults of
// the loader blocks never lead to starting a loader with a hole in it.
TEST_F(UpdateFlow, ModuleFaultsEndInRetriesOrAClearFailure) {
    RUN_IN_NETNS({
        const std::string file = dir / "new.bird";
        PackBird(file, Manifest());
        const std::string block = "Transferring firmware block 1 of 1, 2028 bytes";
        struct Case {
            const char* fault;
            std::vector<std::string> words;
            bool passes;
            Lines retries;  // the firmware phase's console lines, when checked
        } cases[] = {
            {"wrong_sum = 2", {}, true, {block, block, "  Retry 1", block, "  Retry 2"}},
            {"drop_data_ack = 1", {"-m", "0"}, true, {block, block, "  Retry 1"}},
            {"drop_data_ack = 1", {}, true, {block, block, "  Retry 1"}},
            {"wrong_data_count = 1", {"-m", "0"}, true, {block}},
            {"zero_block_size = 1", {}, true, {block, block, "  Retry 1"}},
            {"refuse_write = 1", {}, true, {block, block, "  Retry 1"}},
            {"stall = 1 at=3\nstall_ms = 1500", {}, true, {}},
            {"wrong_sum = always",
             {},
             false,
             {block, block, "  Retry 1", block, "  Retry 2", block, "  Retry 3", block, "  Retry 4"}},
            {"refuse_prepare = 1", {}, false, {block}},
            {"wrong_sum = always blocks=loader", {}, false, {}},
            {"refuse_prepare = 1 blocks=loader", {}, false, {}},
            // The module boots in place and its link never drops; it answers with the new build.
            {"reboot_keeps_link = on", {}, true, {}},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.fault) + (c.words.empty() ? "" : " -m 0"));
            fs::remove_all(dir / "updater");
            SimProcess sim(kSim + Module(std::string(c.fault) + "\n"));
            ASSERT_TRUE(sim.ready());
            std::vector<std::string> words = {"-U", "-d", kSerialText, "-f", file, "-u", kNoServer};
            words.insert(words.end(), c.words.begin(), c.words.end());
            ProgramRun run = Updater(words);
            EXPECT_TRUE(sim.waitLog(c.fault[0] == 'r' && c.fault[2] == 'b' ? "reboot-keeps-link" : "fault "));
            EXPECT_LT(run.seconds, 60);
            Lines out = Split(run.out);
            if (!c.retries.empty()) {
                const auto first = std::find(out.begin(), out.end(), block);
                const auto last = std::find(
                    out.begin(), out.end(),
                    c.passes ? "Transferred 1 blocks, 2028 total bytes" : "Transferred 0 blocks, 0 total bytes");
                EXPECT_EQ(Lines(first, last), c.retries) << run.out;
            }
            if (c.passes) {
                EXPECT_EQ(run.status, 0) << run.out << run.err;
                EXPECT_TRUE(sim.waitLog("boot 2.16.1 build 1234"));
                EXPECT_EQ(Setting("LATEST_TRANSFER"), file);
                continue;
            }
            EXPECT_EQ(run.status, 1) << run.out;
            // The lines before it are the upgrade's own, which the log writes whatever its mask.
            EXPECT_NE(("\n" + run.err).find("\nFirmware update failed ["), std::string::npos) << run.err;
            EXPECT_FALSE(fs::exists(Device() + "/.settings"));
            EXPECT_EQ(sim.countLog("boot "), 0u);
            if (std::string(c.fault).find("blocks=loader") != std::string::npos) {
                for (const std::string& line : sim.logLines("loader-start"))
                    EXPECT_NE(line.substr(line.size() - 13), " loader-start");
                EXPECT_EQ(std::find(out.begin(), out.end(), "Starting Load on Device"), out.end());
            }
        }
    });
}

// Refused before the module is touched: files that do not load, are damaged, hold blocks that
// cannot go where they say or lack the loader or firmware (the block and the reason named); a
// serial number or router that is not there. Status 1 and a clear message.
TEST_F(UpdateFlow, BadInputIsRefusedBeforeAnythingIsSent) {
    RUN_IN_NETNS({
        const std::string loadFailed = "Failed to load bird file";
        const std::string good = Manifest();
        const std::string loader = "loader 0x20000000 random=300:1\n";
        const std::string firmware = "firmware 0x08000000 image-header=2.16.1,1234,17 random=2000:2\n";
        const std::string description =
            "description build=1234 version=2.16.1 serial=" + kSerialText + " model=USBHub2x4\n";
        std::string outsideSerial = good;
        outsideSerial.replace(outsideSerial.find("serial-locations 0x08000014"), 27, "serial-locations 0x09000000");
        struct Case {
            const char* what;
            std::string manifest;  // empty: not a BIRD file at all
            std::vector<std::string> words;
            Lines err;
        } cases[] = {
            {"not a BIRD file", "", {}, {loadFailed}},
            {"truncated file", good + "cut-file 300\n", {}, {loadFailed}},
            {"content cut short",
             good + "cut-content 1500\n",
             {},
             {loadFailed, "block 2 (firmware): 2028 bytes, only 1182 follow"}},
            {"block length that lies",
             loader + "firmware 0x08000000 image-header=2.16.1,1234,17 random=2000:2 length=3000\n" + description,
             {},
             {loadFailed, "block 2 (firmware): 3000 bytes, only 2097 follow"}},
            {"no firmware blocks", loader + description, {}, {loadFailed, "no firmware block"}},
            {"no loader block", firmware + description, {}, {loadFailed, "no loader block"}},
            {"loader block shorter than its address",
             "block 0 hex=2000\n" + firmware + description,
             {},
             {loadFailed, "block 1 (loader): 2 bytes, shorter than its 4-byte address"}},
            {"firmware past 2^32",
             loader + "firmware 0xFFFFF000 image-header=2.16.1,1234,17 random=5000:2\n" + description,
             {},
             {loadFailed, "block 2 (firmware): 5020 bytes at 0xFFFFF000 run past 0xFFFFFFFF"}},
            {"overlapping firmware blocks",
             loader + firmware + "firmware 0x08000400 random=64:3\n" + description,
             {},
             {loadFailed, "block 3 (firmware): overlaps block 2"}},
            {"serial number outside the firmware",
             outsideSerial,
             {},
             {loadFailed,
              "block 3 (serial-number locations): serial number at 0x09000000 lies outside every firmware "
              "block"}},
            {"device not attached", good, {"-d", "4D56FFFF"}, {"Failed to connect to module [4D56FFFF]"}},
            {"router not found", good, {"-r", "4D56EEEE"}, {"Unable to find modules on Network"}},
        };
        const std::string file = dir / "bad.bird";
        SimProcess sim(kSim + Module());
        ASSERT_TRUE(sim.ready());
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            if (c.manifest.empty())
                WriteAll(file, "this is not firmware\n");
            else
                PackBird(file, c.manifest);
            std::vector<std::string> words = {"-U", "-f", file, "-u", kNoServer};
            words.insert(words.end(), c.words.begin(), c.words.end());
            if (std::find(words.begin(), words.end(), "-d") == words.end()) {
                words.push_back("-d");
                words.push_back(kSerialText);
            }
            ProgramRun run = Updater(words);
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(Split(run.err), c.err);
            EXPECT_LT(run.seconds, 60);
            EXPECT_FALSE(fs::exists(dir / "updater/4D56FFFF"));
            EXPECT_FALSE(fs::exists(Device() + "/.settings"));
        }
        EXPECT_EQ(Received(sim, "5F"), 0u);
    });
}

// However a restart of the module ends its TCP connection (reset, orderly close, or silence
// until the host's next packet meets a reset), the update sees the loader start and the reboot
// and finds the module running the new build, without waiting out the reboot's bound (20 s).
TEST_F(UpdateFlow, RebootIsSeenHoweverTheConnectionEnds) {
    RUN_IN_NETNS({
        const std::string file = dir / "new.bird";
        PackBird(file, Manifest());
        for (const char* ends : {"reset", "close", "silent"}) {
            SCOPED_TRACE(ends);
            fs::remove_all(dir / "updater");
            SimProcess sim(kSim + Module(std::string("reboot_ends = ") + ends + "\n"));
            ASSERT_TRUE(sim.ready());
            ProgramRun run = Updater({"-U", "-d", kSerialText, "-f", file, "-u", kNoServer});
            EXPECT_EQ(run.status, 0) << run.out << run.err;
            EXPECT_EQ(WithoutTime(run), Concat({kVersion, "Updating from Birdfile: " + file}, Transfer()));
            EXPECT_EQ(run.err, "");
            EXPECT_EQ(sim.countLog("boot 2.16.1 build 1234"), 1u);
            EXPECT_EQ(Setting("LATEST_TRANSFER"), file);
            EXPECT_LT(run.seconds, 20);
        }
    });
}

// Success is what the module runs after the reboot, found again over the same transport (or
// through the router): the file's build, or, for a file that names none, its firmware rather
// than its loader. A module that does not boot the image, boots another build or does not come
// back ends the update with status 1, the state it is in and what to do; the history is not
// written.
TEST_F(UpdateFlow, AfterTheRebootTheModuleRunsTheFilesBuild) {
    RUN_IN_NETNS({
        // One firmware block of 2028 bytes whose image header is `header`; no serial-number word.
        const auto manifest = [](const std::string& header, const std::string& build) {
            return "loader 0x20000000 random=300:1\nfirmware 0x08000000 image-header=" + header +
                   " random=2004:2\ndescription " + build + " version=2.16.1 serial=" + kSerialText +
                   " model=USBHub2x4\n";
        };
        const Lines inLoader = {
            "Firmware update failed: module [4D560031] is still in its loader: it did not start the new firmware",
            "Run the same command again; if the module stays in its loader, update it with firmware made for this "
            "module"};
        struct Case {
            const char* what;
            std::string manifest;
            bool behindRouter;
            std::string config;
            Lines err;  // empty: the update goes through
            const char* boot;
        } cases[] = {
            {"an image for another model", manifest("2.16.1,1234,18", "build=1234"), false, "", inLoader,
             "boot-refused model 18"},
            {"an image for another model, behind a router", manifest("2.16.1,1234,18", "build=1234"), true, "",
             inLoader, "boot-refused model 18"},
            // The loader answers with the build it was started from, which is the file's here.
            {"the build the module ran, in an image for another model", manifest("2.15.3,1001,18", "build=1001"), false,
             "", inLoader, "boot-refused model 18"},
            {"a file that names no build", manifest("2.16.1,1234,17", ""), false, "", {}, "boot 2.16.1 build 1234"},
            {"a file that names no build, behind a router",
             manifest("2.16.1,1234,17", ""),
             true,
             "",
             {},
             "boot 2.16.1 build 1234"},
            {"a file that names no build, an image for another model", manifest("2.16.1,1234,18", ""), false, "",
             inLoader, "boot-refused model 18"},
            {"an image of another build",
             manifest("2.16.1,1300,17", "build=1234"),
             false,
             "",
             {"Firmware update failed: module [4D560031] runs build 1300, not the file's build 1234",
              "Run the same command again"},
             "boot 2.16.1 build 1300"},
            {"a module that never comes back",
             manifest("2.16.1,1234,17", "build=1234"),
             false,
             "boot_ms = 600000\n",
             {"Firmware update failed: module [4D560031] did not come back within 30 s after its reboot",
              "Check the module's power and connection, then run the same command again"},
             "boot 2.16.1 build 1234"},
        };
        const std::string file = dir / "new.bird";
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            fs::remove_all(dir / "updater");
            PackBird(file, c.manifest);
            SimProcess sim(kSim + (c.behindRouter ? BehindRouter(c.config) : Module(c.config)));
            ASSERT_TRUE(sim.ready());
            std::vector<std::string> words = {"-U", "-d", kSerialText, "-f", file, "-u", kNoServer};
            if (c.behindRouter) words.insert(words.end(), {"-r", "4D560200"});
            ProgramRun run = Updater(words);
            EXPECT_TRUE(sim.waitLog(c.boot));
            EXPECT_EQ(Split(run.err), c.err);
            const Lines transfer = Concat({kVersion, "Updating from Birdfile: " + file}, Transfer());
            if (c.err.empty()) {
                EXPECT_EQ(run.status, 0);
                EXPECT_EQ(WithoutTime(run), transfer);
                EXPECT_EQ(Setting("LATEST_TRANSFER"), file);
            } else {
                EXPECT_EQ(run.status, 1);
                EXPECT_EQ(Split(run.out), transfer);
                EXPECT_FALSE(fs::exists(Device() + "/.settings"));
            }
        }
    });
}

// A module behind a router: its address found by the router's scan (the command line), or
// given (the operation itself); a serial number that is not on the router's network.
TEST_F(UpdateFlow, IndirectUpdateThroughARouter) {
    RUN_IN_NETNS({
        const std::string file = dir / "new.bird";
        PackBird(file, Manifest());
        SimProcess sim(kSim + BehindRouter());
        ASSERT_TRUE(sim.ready());
        ProgramRun run = Updater({"-U", "-d", kSerialText, "-r", "4D560200", "-f", file, "-u", kNoServer});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(WithoutTime(run), Concat({kVersion, "Updating from Birdfile: " + file}, Transfer()));
        EXPECT_TRUE(sim.waitLog("boot 2.16.1 build 1234"));
        EXPECT_NE(Discovered(kSerialText, "4D560200").find(kNewBuildRow), std::string::npos);

        RecordingDisplay display;
        class Updater updater(kNoServer, dir / "updater", display);
        EXPECT_TRUE(updater.Update_Firmware(kSerial, 0, file, 10, 0x4D560200, false));
        EXPECT_TRUE(sim.waitLog("boot 2.16.1 build 1234", 2));
        EXPECT_EQ(display.errors, Lines{});

        run = Updater({"-U", "-d", "4D56FFFF", "-r", "4D560200", "-f", file, "-u", kNoServer});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(Split(run.err), Lines{"Module address required for indirect firmware update, could not find serial "
                                        "number [0x4D56FFFF] on network"});
    });
}

// An update cut off in its firmware phase (Ctrl-C, or the program gone and its link with it)
// leaves the module in its loader; Ctrl-C says so and what to do. The same command run again
// completes the update.
TEST_F(UpdateFlow, InterruptedUpdateCompletesWhenRunAgain) {
    RUN_IN_NETNS({
        const std::string file = dir / "big.bird";
        PackBird(file, Manifest("", "USBHub2x4", 65536));
        const std::vector<std::string> words = {
            MV_BINARY_DIR "/Updater", "-U", "-d", kSerialText, "-f", file, "-u", kNoServer, "-m", "0", "-i", dir.path};
        for (int signal : {SIGINT, SIGKILL}) {
            SCOPED_TRACE(strsignal(signal));
            SimProcess sim(kSim + Module());
            ASSERT_TRUE(sim.ready());
            ProgramOptions quiet;
            quiet.output = ProgramOptions::Output::File;
            quiet.outputFile = dir / "interrupted.txt";
            quiet.errors = ProgramOptions::Errors::WithOutput;
            ChildProgram update(words, quiet);
            ASSERT_TRUE(update.started());
            const bool writing = sim.waitLog("flash-write 08000200", 1, 30000);
            update.signal(signal);
            const int status = update.wait(std::chrono::seconds(30));
            ASSERT_TRUE(writing);
            EXPECT_EQ(status, 128 + signal);
            const Lines console = Split(ReadAll(quiet.outputFile));
            const Lines notice = {"Update interrupted: module [4D560031] is left in its loader",
                                  "Run the same command again to complete the update"};
            EXPECT_EQ(std::search(console.begin(), console.end(), notice.begin(), notice.end()) != console.end(),
                      signal == SIGINT);
            EXPECT_EQ(sim.countLog("boot "), 0u);
            EXPECT_FALSE(fs::exists(Device() + "/.settings"));

            ProgramRun run = Updater({"-U", "-d", kSerialText, "-f", file, "-u", kNoServer});
            EXPECT_EQ(run.status, 0) << run.out << run.err;
            EXPECT_EQ(WithoutTime(run),
                      (Lines{kVersion, "Updating from Birdfile: " + file, "Transferring loader to device",
                             "Transferring loader block 1 of 1, 304 bytes", "Transferred 0 blocks, 0 total bytes",
                             "Loader already running on device", "Transferring firmware block 1 of 1, 65564 bytes",
                             "Transferred 1 blocks, 65564 total bytes"}));
            EXPECT_TRUE(sim.waitLog("boot 2.16.1 build 1234"));
            EXPECT_NE(Discovered().find(kNewBuildRow), std::string::npos);
            fs::remove_all(dir / "updater");
        }
    });
}

// A module that stays away longer than the loader start waits is looked for again over TCP/IP,
// by which it was connected; one that never comes back ends the update in bounded time.
TEST_F(UpdateFlow, ModuleIsFoundAgainAfterALongLoaderStart) {
    RUN_IN_NETNS({
        const std::string file = dir / "new.bird";
        PackBird(file, Manifest());
        struct Case {
            const char* config;
            bool passes;
        } cases[] = {{"loader_start_ms = 9000\n", true}, {"loader_never_returns = on\n", false}};
        for (const Case& c : cases) {
            SCOPED_TRACE(c.config);
            SimProcess sim(kSim + Module(c.config));
            ASSERT_TRUE(sim.ready());
            ProgramRun run = Updater({"-U", "-d", kSerialText, "-f", file, "-u", kNoServer});
            EXPECT_EQ(run.status, c.passes ? 0 : 1) << run.out << run.err;
            EXPECT_LT(run.seconds, 90);
            EXPECT_EQ(sim.countLog("boot 2.16.1 build 1234"), c.passes ? 1u : 0u);
            if (c.passes) {
                EXPECT_EQ(WithoutTime(run), Concat({kVersion, "Updating from Birdfile: " + file}, Transfer()));
            } else {
                EXPECT_NE(run.err.find("Firmware update failed ["), std::string::npos) << run.err;
            }
        }
    });
}

// The same build once more, after a transfer long enough for the link to settle: the module
// is away only briefly at its reboot, and the link over TCP/IP reconnects by itself, yet the
// update sees the drop (the build the module answers cannot tell it here).
TEST_F(UpdateFlow, SameBuildAgainSeesTheBriefRebootOfTheModule) {
    RUN_IN_NETNS({
        const std::string file = dir / "new.bird";
        PackBird(file, Manifest());
        SimProcess sim(kSim + "[module m]\nserial = " + kSerialText +
                       "\nmodel = 17\nversion = 2.16.1\nbuild = 1234\ntcp = 0\nloader_start_ms = 100\nboot_ms = 100\n"
                       "delay = 25\n");
        ASSERT_TRUE(sim.ready());
        ProgramRun run = Updater({"-U", "-d", kSerialText, "-f", file, "-u", kNoServer, "-m", "0"});
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_LT(run.seconds, 18);
        EXPECT_TRUE(sim.waitLog("boot 2.16.1 build 1234"));
    });
}

}  // namespace
