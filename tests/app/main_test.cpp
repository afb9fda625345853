// Runs the built program and compares standard output, standard error and exit status.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../support/privilege.h"
#include "../support/program.h"
#include "../support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string Usage(const char* name) { return ReadFile(std::string(MV_SOURCE_DIR "/tests/app/data/") + name); }

const std::string V = "Updater (Version: 2.12.4 May 26 2026)\n";
const std::string S1 = Usage("usage_short.txt");
const std::string S2 = Usage("usage_commands.txt");
const std::string S3 = Usage("usage_extended.txt");
const std::string S4 = Usage("usage_samples.txt");

struct Case {
    std::vector<std::string> words;
    int status;
    std::string out;
    std::string err;
};

// A scratch directory that stands in for the home directory and the store root.
class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override { std::ofstream(dir + "/blocker") << "a file where a directory is wanted"; }

    // "@S@" in a word stands for the scratch directory.
    std::string Expand(std::string text) const {
        for (size_t at; (at = text.find("@S@")) != std::string::npos;) text.replace(at, 3, dir);
        return text;
    }

    // Runs the program as the test's own user.
    ProgramRun Execute(const std::vector<std::string>& words) {
        ProgramRun run = Run(words, privilege::self());
        EXPECT_TRUE(run.skipped.empty()) << run.skipped;
        return run;
    }

    // Runs the program as user, with the scratch directory as its home. It does not run when
    // that user cannot be taken or cannot reach the program, as inside a private checkout:
    // run.skipped then says why.
    ProgramRun Run(const std::vector<std::string>& words, const privilege::User& user) {
        std::vector<std::string> args = {MV_BINARY_DIR "/Updater"};
        for (const std::string& w : words) args.push_back(Expand(w));
        ProgramOptions options;
        options.env = {{"HOME", dir}};
        options.inChild = [&] { return privilege::become(user, {args[0]}); };
        return RunProgram(args, options);
    }

    void Check(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            std::string line;
            for (const std::string& w : c.words) line += " " + w;
            SCOPED_TRACE("Updater" + line);
            ProgramRun run = Execute(c.words);
            EXPECT_EQ(run.status, c.status);
            EXPECT_EQ(run.out, c.out);
            EXPECT_EQ(run.err, c.err);
        }
    }

    ScratchDir scratch{"updater-app"};
    const std::string dir = scratch.path;
};

TEST_F(ProgramTest, UsageAndParseFailures) {
    const std::string dash = "Invalid serial number obtained from argument [12G4]\n";
    Check({
        {{}, 0, V, S1},
        {{"-h"}, 0, V, S1 + S2 + S4},
        {{"-H"}, 0, V, S1 + S2 + S4},
        {{"--help"}, 0, V, S1 + S2 + S4},
        {{"-X", "1", "-h"}, 0, V, S1 + S2 + S3 + S4},
        {{"-h", "-X", "1"}, 0, V, S1 + S2 + S4},
        {{"-h", "-Y"}, 0, V, S1 + S2 + S4},
        {{"-Y", "-h"}, 0, V, "Unhandled command: [-Y]\n" + S1 + S2 + S4},
        {{"-Y"}, 1, V, "Unhandled command: [-Y]\n" + S1},
        {{"-B", "-d", "12G4"}, 1, V, dash + S1},
        {{"-D", "-t", "usb"},
         1,
         V,
         "Invalid transport type:[usb]\nMust be one of the following: USB, TCPIP, RECOVER\n" + S1},
        {{"-D", "--https", "--http"},
         1,
         V,
         "Multiple update server URLs specified. Choose one of: --https, --http, or -U <host:port>.\n" + S1},
        {{"-U", "-r", "0x", "-d", "0"},
         1,
         V,
         "Invalid router serial number obtained from argument []\n"
         "Invalid serial number obtained from argument [0]\n" +
             S1},
        // A value that is not wholly a number of its option's range ends the run before
        // anything is done.
        {{"-X", "3z"}, 1, V, "Invalid format for \"-X\" parameter, unprocessed characters [z]\n" + S1},
        {{"-G", "-d", "4D560020", "-b", "1;rm", "-i", "@S@/new"},
         1,
         V,
         "Invalid build number obtained from argument [1;rm]\n" + S1},
        {{"-U", "-d", "14D560031", "-i", "@S@/new"},
         1,
         V,
         "Invalid serial number obtained from argument [14D560031]\n" + S1},
        {{"-N", "-s", "/dev/null", "-o", "abc", "-i", "@S@/new"},
         1,
         V,
         "Invalid baud rate obtained from argument [abc]\nMust be one of the following: 2400, 4800, 9600, "
         "19200, 38400, 57600, 115200, 230400\n" +
             S1},
        {{"-U", "-d", "4D560020", "-f", "x.bird\nLATEST_DOWNLOAD=1.bird", "-i", "@S@/new"},
         1,
         V,
         "Invalid BIRD file obtained from argument [x.bird?LATEST_DOWNLOAD=1.bird]: its name holds a line "
         "break\n" +
             S1},
    });
    EXPECT_FALSE(fs::exists(dir + "/new")) << "a refused command line created the store";
}

// Commands run against the scratch store; server requests would go to a closed loopback port.
TEST_F(ProgramTest, CommandSequence) {
    const std::string S = "@S@";
    const std::string U = "http://127.0.0.1:9/cgi/u";
    const std::string searching = "Searching for Moravenix devices\n";
    const std::string retrieving = "Retrieving firmware for device with serial number 40F5849A\n";
    const std::string latest = "No build specified\nUsing Latest build\n";
    const std::string noPort = "Could not open serial port /dev/null (Input/Output error)\n";
    const std::string noChip = noPort + "Got no response from chip\n";
    const std::string noBuild = "Could not find valid build for this device.\n";
    const std::string noRecovery = noPort + "Could not get Device Identifier\n";
    const std::string noUsb = "Discovered Devices: (USB)\n    No devices found.\n";
    const std::string noServer = "Server request failed for " + U + "\n";
    Check({
        // Commands that have no step of their own print only the version line.
        {{"-I", "-i", S}, 0, V, ""},
        {{"-C", "-i", S}, 0, V, ""},
        {{"-Z", "text", "-i", S}, 0, V, ""},
        {{"-i", S}, 0, V, S1},
        // -N
        {{"-N", "-i", S}, 1, V, "Must specify the serial port used for connecting\n"},
        {{"-N", "-s", "/dev/null", "-i", S}, 1, V, noChip},
        {{"-N", "-s", "/dev/null", "-D", "-t", "USB", "-i", S}, 0, V + searching + noUsb, noChip},
        // -G, alone and before -U
        {{"-G", "-i", S}, 1, V, "-G must specify a specific device via -d\n--help for usage information\n"},
        {{"-G", "-d", "40F5849A", "-u", U, "-i", S}, 1, V + retrieving + latest, noServer},
        {{"-G", "-d", "0x40f5849a", "-b", "007", "-u", U, "-i", S},
         1,
         V + retrieving + "Retrieving firmware build 7\n",
         noServer},
        {{"-G", "-U", "-d", "40F5849A", "-u", U, "-i", S}, 1, V + retrieving + latest, noServer + noBuild},
        {{"-N", "-s", "/dev/null", "-G", "-d", "40F5849A", "-u", U, "-i", S},
         1,
         V + retrieving + latest,
         noChip + noServer},
        {{"-G", "-d", "40F5849A", "-D", "-t", "USB", "-u", U, "-i", S},
         0,
         V + retrieving + latest + searching + noUsb,
         noServer},
        // -D wins over the other commands and ends with 0.
        {{"-D", "-U", "-B", "-L", "-J", "-t", "USB", "-i", S}, 0, V + searching + noUsb, ""},
        {{"-D", "-t", "RECOVER", "-i", S}, 0, V + searching + noUsb, ""},
        {{"-D", "-r", "D272031D", "-t", "USB", "-i", S},
         0,
         V + "Searching for Moravenix Network devices connected to D272031D\n" + noUsb,
         ""},
        // -U
        {{"-U", "-i", S}, 1, V, "Must specify the specific device to be updated\n"},
        {{"-U", "-d", "40F5849A", "-u", U, "-i", S}, 1, V, noBuild},
        {{"-U", "-t", "RECOVER", "-s", "/dev/null", "-u", U, "-i", S}, 1, V, noRecovery},
        {{"-N", "-U", "-t", "RECOVER", "-s", "/dev/null", "-u", U, "-i", S}, 1, V, noChip + noRecovery},
        // -B, -L, -J: not in this build yet, so they fail
        {{"-B", "-i", S}, 1, V, "Error must supply a serial number for the List Builds command\n" + S1},
        {{"-L", "-i", S}, 1, V, "Error must supply a serial number for the List Local Builds command\n" + S1},
        {{"-J", "-i", S}, 1, V, "Error must supply a serial number for the Get JWT command\n" + S1},
        {{"-B", "-J", "-d", "1234", "-q", "-u", U, "-i", S},
         0,
         V + "No builds found for device [00001234]\n",
         noServer},
        {{"-L", "-d", "1234", "-i", S}, 0, V + "No builds found for device [00001234]\n", ""},
        // A failed token request prints an empty token line.
        {{"-J", "-d", "1234", "-u", U, "-i", S}, 0, V + "\n", noServer},
    });
}

TEST_F(ProgramTest, StoreDirectory) {
    // A failed parse (as in UsageAndParseFailures) or a help request creates nothing.
    EXPECT_EQ(Execute({"-I", "-Y", "-i", "@S@/new"}).status, 1);
    EXPECT_EQ(Execute({"-I", "-h", "-i", "@S@/new"}).status, 0);
    EXPECT_FALSE(fs::exists(dir + "/new"));

    // The store is the -i directory joined with "updater", created with its ancestors.
    EXPECT_EQ(Execute({"-I", "-i", "@S@/new/deeper"}).status, 0);
    EXPECT_TRUE(fs::is_directory(dir + "/new/deeper/updater"));
    // An existing store is used as it is.
    EXPECT_EQ(Execute({"-I", "-i", "@S@/new/deeper"}).status, 0);

    ProgramRun run = Execute({"-I", "-i", "@S@/blocker/store"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, V);
    EXPECT_EQ(run.err, "Could not find updater directory at " + dir + "/blocker/store/updater\n");
}

// Without -i the store is the home directory's ".telvarin/updater". A user whose home does
// not exist shows the path without anything being created in a real home.
TEST_F(ProgramTest, DefaultStoreIsInTheHomeDirectory) {
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr || fs::exists(nobody->pw_dir)) GTEST_SKIP() << "needs a user nobody without a home";
    const std::string home = nobody->pw_dir;
    ProgramRun run = Run({"-I"}, privilege::nobody());
    SKIP_UNLESS_RAN(run);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, V);
    EXPECT_EQ(run.err, "Could not find updater directory at " + home + "/.telvarin/updater\n");
}

TEST_F(ProgramTest, TraceGoesToStandardError) {
    ProgramRun run = Execute({"-X", "0x10000", "-I", "-i", "@S@"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, V);
    EXPECT_EQ(run.err, "\nApplication parameters:[Updater]\n\t[" MV_BINARY_DIR
                       "/Updater]\n\t[-X]\n\t[0x10000]\n"
                       "\t[-I]\n\t[-i]\n\t[" +
                           dir + "]\n");
}

}  // namespace
