// Firmware update as the user sees it: the built program updates virtual modules inside a
// private network namespace; its console is compared line by line, then the module itself is
// asked what it runs (its traffic log, and -D of the program).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KeyValueStore.h"
#include "netns.h"
#include "program.h"
#include "sim_process.h"
#include "store_fixture.h"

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
std::string Module(const std::string& extra = "")
{
    return "[module m]\nserial = " + kSerialText +
           "\nmodel = 17\nversion = 2.15.3\nbuild = 1001\ntcp = 0\nloader_start_ms = 200\nboot_ms = 200\n" + extra;
}

// A build the module boots as 2.16.1 build 1234: a loader block and one firmware block whose
// image carries the boot header and the serial-number word. Generic (a serial-locations block,
// the word left erased) unless made for one serial number.
std::string Manifest(const std::string& serial = "", const std::string& model = "USBHub2x4", int firmwareBytes = 2000)
{
    std::string m = "loader 0x20000000 random=300:1\n"
                    "firmware 0x08000000 image-header=2.16.1,1234,17,0x08000014 le32=" +
                    (serial.empty() ? std::string("0xFFFFFFFF") : "0x" + serial) +
                    " random=" + std::to_string(firmwareBytes) + ":2\n";
    if (serial.empty()) m += "serial-locations 0x08000014 0\n";
    return m + "description build=1234 version=2.16.1 serial=" + (serial.empty() ? "00000000" : serial) +
           " model=" + model + "\n";
}

Lines Split(const std::string& text)
{
    Lines lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The console of a successful update of a one-block file, up to the update time.
Lines Transfer(int loaderBytes = 304, int firmwareBytes = 2028)
{
    const std::string l = std::to_string(loaderBytes), f = std::to_string(firmwareBytes);
    return {"Transferring loader to device",
            "Transferring loader block 1 of 1, " + l + " bytes",
            "Transferred 1 blocks, " + l + " total bytes",
            "Starting Load on Device",
            "Transferring firmware block 1 of 1, " + f + " bytes",
            "Transferred 1 blocks, " + f + " total bytes"};
}

Lines Concat(Lines a, const Lines& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class UpdateFlow : public ::testing::Test {
protected:
    // The built program with the words and the scratch store.
    ProgramRun Updater(std::vector<std::string> words, bool terminal = false)
    {
        words.insert(words.begin(), MV_BINARY_DIR "/Updater");
        words.push_back("-i");
        words.push_back(dir.path);
        return RunProgram(words, {}, terminal, 120);
    }
    // The console lines of a run without its last line, which must be the update time.
    static Lines WithoutTime(const ProgramRun& run)
    {
        Lines lines = Split(run.out);
        if (lines.empty() || lines.back().rfind("Update time: ", 0) != 0) {
            ADD_FAILURE() << "no update time at the end of:\n" << run.out;
            return lines;
        }
        lines.pop_back();
        return lines;
    }
    // The row that -D over TCP/IP shows for the module.
    std::string Discovered()
    {
        ProgramRun run = Updater({"-D", "-t", "TCPIP"});
        for (const std::string& line : Split(run.out))
            if (line.find(kSerialText) != std::string::npos) return line;
        return "";
    }
    std::string Setting(const std::string& key) const
    {
        return KeyValueStore((dir / ("updater/" + kSerialText + "/.settings")).c_str()).GetString(key);
    }

    ScratchDir dir;
};

const std::string kNewBuildRow = "2.16.1 (      1234)";
const std::string kOldBuildRow = "2.15.3 (      1001)";

// A file named on the command line, to a module reached over TCP/IP: the console, the flash
// written and booted, -D showing the new build, and the transfer recorded.
TEST_F(UpdateFlow, NamedFileToAModuleOverTcp)
{
    RUN_IN_NETNS({
        const std::string file = dir / "new.bird";
        PackBird(file, Manifest());
        SimProcess sim(kSim + Module());
        ASSERT_TRUE(sim.ready());
        EXPECT_NE(Discovered().find(kOldBuildRow), std::string::npos);

        ProgramRun run = Updater({"-U", "-d", kSerialText, "-f", file, "-u", kNoServer});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(WithoutTime(run), Concat({kVersion, "Updating from Birdfile: " + file}, Transfer()));
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(sim.waitLog("boot 2.16.1 build 1234"));
        EXPECT_EQ(sim.logLines("flash-write").size(), 4u);
        EXPECT_NE(Discovered().find(kNewBuildRow), std::string::npos);
        EXPECT_EQ(Setting("LATEST_TRANSFER"), file);
        EXPECT_NE(Setting("LAST_TRANSFER_DATE"), "");
    });
}

}  // namespace
