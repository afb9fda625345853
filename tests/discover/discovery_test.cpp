// Discovery as the user sees it: the built program runs against virtual modules inside a
// private network namespace, and its console output is compared line by line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../support/program.h"
#include "../support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

size_t Count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// The I2C addresses probed through the router, in order: the address byte of each write
// request [router, 7, 8, index, address, 2, speed, 0, 0] in the traffic log.
std::vector<int> ProbedAddresses(const std::string& log, const std::string& router) {
    std::vector<int> addresses;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string direction, link, serial;
        std::vector<std::string> bytes;
        words >> direction >> link >> serial;
        for (std::string b; words >> b;) bytes.push_back(b);
        if (direction == "RX" && serial == router && bytes.size() == 9 && bytes[1] == "07" && bytes[2] == "08" &&
            bytes[5] == "02" && bytes[7] == "00" && bytes[8] == "00") {
            addresses.push_back(std::stoi(bytes[4], nullptr, 16));
        }
    }
    return addresses;
}

struct Outcome {
    int status = -1;
    std::vector<std::string> out;
    std::vector<std::string> err;
    std::string simLog;
};

// One scratch directory per test: the store root, the module configuration and the output of
// each run.
class SimNetwork : public ::testing::Test {
protected:
    // Runs Updater with words against the modules of config ("" for none), holding one
    // connection open to each serial number in holds while it runs.
    Outcome Run(const std::string& config, const std::vector<std::string>& words,
                const std::vector<std::string>& holds = {}) {
        fs::path out = dir / ("run" + std::to_string(++runs));
        fs::create_directories(out);
        std::string configPath = "-";
        if (!config.empty()) {
            configPath = (out / "net.conf").string();
            std::ofstream(configPath) << config;
        }
        std::vector<std::string> args = {
            MV_SOURCE_DIR "/scripts/netns", "bash",       MV_SOURCE_DIR "/tests/discover/simnet.sh",
            MV_BINARY_DIR "/sim/mvsim",     out.string(), configPath};
        args.insert(args.end(), holds.begin(), holds.end());
        args.push_back("--");
        args.push_back(MV_BINARY_DIR "/Updater");
        args.insert(args.end(), words.begin(), words.end());
        args.push_back("-i");
        args.push_back(dir.string());

        Outcome run;
        ProgramOptions options;
        options.errors = ProgramOptions::Errors::WithOutput;
        ProgramRun helper = RunProgram(args, options);
        if (helper.status == 77) {
            skipped = true;
            return run;
        }
        EXPECT_EQ(helper.status, 0) << helper.out;
        std::istringstream(ReadFile(out / "status")) >> run.status;
        run.out = Lines(ReadFile(out / "stdout"));
        run.err = Lines(ReadFile(out / "stderr"));
        run.simLog = ReadFile(out / "sim.log");
        return run;
    }

    ScratchDir scratch{"updater-discover"};
    const fs::path dir = scratch.path;
    int runs = 0;
    bool skipped = false;
};

#define SKIP_WITHOUT_NAMESPACE() \
    if (skipped) GTEST_SKIP() << "no private network namespace can be made here"

const std::string kVersion = "Updater (Version: 2.12.4 May 26 2026)";
const std::string kSearching = "Searching for Moravenix devices";
const std::string kIpHeader =
    "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]       Device Name";

// Modules reply to discovery from the modules' side of the namespace's veth pair.
const std::string kSim =
    "[sim]\n"
    "listen = @MODULE@\n"
    "discovery = on\n"
    "discovery_interface = @MODULE@\n";

using Lines_ = std::vector<std::string>;

// Directly attached modules: names from 2.10.4 on, an unanswered build query, one module
// held by another client.
TEST_F(SimNetwork, DirectModulesOverTcp) {
    const std::string config = kSim +
                               "[module named]\nserial = 4D560101\nmodel = 17\naddress = 2\nversion = 2.10.4\n"
                               "build = 1204\nname = Bench Hub\ntcp = 0\n"
                               "[module old]\nserial = 4D560102\nmodel = 19\naddress = 4\nversion = 2.10.3\n"
                               "build = 1103\nname = Hidden\ntcp = 0\n"
                               "[module nobuild]\nserial = 4D560103\nmodel = 21\naddress = 6\nversion = 2.15.3\n"
                               "build = 77\ntcp = 0\ndrop_every = 2\n"
                               "[module busy]\nserial = 4D560104\nmodel = 13\naddress = 8\nversion = 2.15.3\n"
                               "build = 5\nname = Busy\ntcp = 0\nsingle_client = on\n";
    Outcome run = Run(config, {"-D", "-t", "TCPIP"}, {"4D560104"});
    SKIP_WITHOUT_NAMESPACE();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(
        run.out,
        (Lines_{
            kVersion,
            kSearching,
            "Discovered Devices: (TCPIP)",
            kIpHeader,
            "    4D560101  02       02      USBHub2x4      2.10.4 (      1204)        [10.231.0.2]       Bench Hub",
            "    4D560102  04       04      USBHub3p       2.10.3 (      1103)        [10.231.0.2]       ",
            "    4D560103  06       06      USBCSwitch     2.15.3 (         0)        [10.231.0.2]       ",
            "    4D560104  08       08      MTM-IOSerial   0.0.0 (         0)        [10.231.0.2]       ",
        }));
    EXPECT_EQ(run.err, Lines_{});
    // Discovery only reads: no module was routed or changed.
    EXPECT_EQ(Count(run.simLog, "routeToMe"), 0u);

    // Without -t only USB is searched, and there is none here.
    run = Run(config, {"-D"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, (Lines_{kVersion, kSearching, "Discovered Devices: (USB)", "    No devices found."}));
    EXPECT_EQ(Count(run.simLog, "discovery-request"), 0u);
}

const std::string kRouterNetwork =
    kSim +
    "[module router]\nserial = 4D560200\nmodel = 15\naddress = 6\nversion = 2.15.3\nbuild = 3001\n"
    "name = Router\ntcp = 0\n"
    "[module ten]\nserial = 4D560210\nmodel = 18\naddress = 10\nrouter = router\nversion = 2.10.4\n"
    "build = 2010\nname = Ten\n"
    "[module two]\nserial = 4D560202\nmodel = 14\naddress = 2\nrouter = router\nversion = 2.10.3\nbuild = 2002\n"
    "[module top]\nserial = 4D560252\nmodel = 20\naddress = 252\nrouter = router\nversion = 2.15.3\nbuild = 2252\n"
    "[module direct]\nserial = 4D560300\nmodel = 17\naddress = 2\ntcp = 0\n";

// The modules behind a router, in address order, reached through the router's link; the
// router itself is not listed, and its routing is on only for the scan.
TEST_F(SimNetwork, RouterNetwork) {
    const Lines_ rows = {
        "    4D560202  02       06      MTM-PM1        2.10.3 (      2002)        [10.231.0.2]       ",
        "    4D560210  0A       06      MTM-Relay      2.10.4 (      2010)        [10.231.0.2]       ",
        "    4D560252  FC       06      MTM-DAQ1       2.15.3 (      2252)        [10.231.0.2]       ",
    };
    struct Case {
        std::vector<std::string> words;
        const char* title;
    };
    const Case cases[] = {
        {{"-D", "-r", "4D560200", "-t", "TCPIP"}, "Discovered Devices: (TCPIP)"},
        // Without -t the router's transport is found first; the table's title follows -t.
        {{"-D", "-r", "0x4d560200"}, "Discovered Devices: (Unknown)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        Outcome run = Run(kRouterNetwork, c.words);
        SKIP_WITHOUT_NAMESPACE();
        EXPECT_EQ(run.status, 0);
        Lines_ expected = {kVersion, "Searching for Moravenix Network devices connected to 4D560200", c.title,
                           kIpHeader};
        expected.insert(expected.end(), rows.begin(), rows.end());
        EXPECT_EQ(run.out, expected);
        EXPECT_EQ(run.err, Lines_{});
        EXPECT_EQ(Count(run.simLog, "4D560200 routeToMe 1"), 1u);
        EXPECT_EQ(Count(run.simLog, "4D560200 routeToMe 0"), 1u);
        // One probe per even address from 2 to 252, the router's own (6) left out.
        std::vector<int> probes;
        for (int a = 2; a <= 252; a += 2) {
            if (a != 6) probes.push_back(a);
        }
        EXPECT_EQ(ProbedAddresses(run.simLog, "4D560200"), probes);
    }
}

// A module that answers garbage and one that hangs up after its build number: their rows
// carry what was learned, the rest of the table is whole, and the run ends normally.
TEST_F(SimNetwork, FaultyModules) {
    const std::string config = kSim +
                               "[module garbage]\nserial = 4D560401\naddress = 2\nbuild = 41\ntcp = 0\n"
                               "corrupt_every = 1\ncorrupt_byte = 1\n"
                               "[module quitter]\nserial = 4D560402\naddress = 4\nbuild = 42\ntcp = 0\n"
                               "close_after = 4\n"
                               "[module fine]\nserial = 4D560403\naddress = 6\nversion = 2.10.4\nbuild = 43\n"
                               "name = Fine\ntcp = 0\n";
    Outcome run = Run(config, {"-D", "-t", "TCPIP"});
    SKIP_WITHOUT_NAMESPACE();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out,
              (Lines_{
                  kVersion,
                  kSearching,
                  "Discovered Devices: (TCPIP)",
                  kIpHeader,
                  "    4D560401  02       02      USBHub2x4      0.0.0 (         0)        [10.231.0.2]       ",
                  "    4D560402  04       04      USBHub2x4      0.0.0 (        42)        [10.231.0.2]       ",
                  "    4D560403  06       06      USBHub2x4      2.10.4 (        43)        [10.231.0.2]       Fine",
              }));
    EXPECT_EQ(run.err, Lines_{});
}

// Nothing to list: the title and "No devices found.", exit status 0.
TEST_F(SimNetwork, NothingFound) {
    struct Case {
        std::string config;
        std::vector<std::string> words;
        Lines_ out;
    };
    const std::string routerSearch = "Searching for Moravenix Network devices connected to D272031D";
    const Case cases[] = {
        {"", {"-D", "-t", "TCPIP"}, {kVersion, kSearching, "Discovered Devices: (TCPIP)", "    No devices found."}},
        {kRouterNetwork,
         {"-D", "-r", "D272031D", "-t", "TCPIP"},
         {kVersion, routerSearch, "Discovered Devices: (TCPIP)", "    No devices found."}},
        {kRouterNetwork,
         {"-D", "-r", "D272031D"},
         {kVersion, routerSearch, "Discovered Devices: (Unknown)", "    No devices found."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words.size() > 2 ? c.words[2] : c.words[0]);
        Outcome run = Run(c.config, c.words);
        SKIP_WITHOUT_NAMESPACE();
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, Lines_{});
        EXPECT_EQ(Count(run.simLog, "routeToMe"), 0u);
    }
}

}  // namespace
