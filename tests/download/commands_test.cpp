// The built Updater's -B, -G, -L and -J against the reference update server behind nginx,
// over HTTPS with the test CA and over plain HTTP: console output, exit status, the store,
// and the request targets the server received.
#include <gtest/gtest.h>

#include <memory>

#include "KeyValueStore.h"
#include "program.h"
#include "store_fixture.h"
#include "update_server.h"

namespace {

const std::string V = "Updater (Version: 2.12.4 May 26 2026)\n";
const std::string kHeader = "Build          \tVersion        \n";

std::string Row(const std::string& build, const std::string& version) {
    char line[64];
    std::snprintf(line, sizeof line, "%-15.15s\t%-15.15s\n", build.c_str(), version.c_str());
    return line;
}

std::string Retrieving(const std::string& serial, unsigned build) {
    const std::string n = std::to_string(build);
    return V + "Retrieving firmware for device with serial number " + serial +
           "\nNo build specified\nUsing Latest build\nRetrieving build " + n + "\nValidating build " + n +
           " with server\nBuild " + n + " is valid\n";
}

class BuildCommands : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        data = std::make_unique<UpdateServerData>();
        // Build numbers sort differently as text, as numbers and by version.
        data->AddBuild("4D560020", 1000, "1.2.3");
        data->AddBuild("4D560020", 999, "1.2.10");
        data->AddBuild("4D560020", 1100, "1.3.0", "loader 0x20000000 random=300:6\nfirmware 0x08000000 random=3000:5");
        // Builds whose header and compressed stream are fine but which an update refuses.
        data->AddBuild("4D560030", 60, "0.6.0",
                       "loader 0x20000000 random=64:2\nfirmware 0x1000 random=64:1 length=1000");
        data->AddBuild("4D560030", 61, "0.6.1", "firmware 0x1000 random=64:1");
        data->Write("4D560020/device.conf", "firmware = MVX-BENCH\ntoken = eyJhbGciOiJub25lIn0.eyJzbiI6IjREIn0.c2ln\n");
        const char* faults[][2] = {
            {"0000F404", "fault * status 404"},
            {"0000F503", "fault bird status 503"},
            {"0000F0E1", "fault * first-line error"},
            {"0000F7C0", "fault bird data truncated 101"},
            {"0000F7C1", "fault bird data truncated 400"},
            {"0000F6A6", "fault bird data garbage"},
            {"0000F0B1", "fault bird data not-bird"},
            {"0000F0DD", "fault builds lines odd"},
            {"0000F2F2", "fault ent_jwt token two-part"},
            {"0000F5A1", "fault bird stall"},
            {"0000D819", "fault bird drip 5"},
            {"0000E0E0", "fault builds endless\nfault ent_jwt endless"},
        };
        for (const auto& [serial, fault] : faults) {
            data->AddBuild(serial, 50, "0.5.0", "loader 0x20000000 random=64:8\nfirmware 0x1000 random=300:9");
            data->Write(std::string(serial) + "/device.conf", std::string(fault) + "\n");
        }
        server = std::make_unique<UpdateServer>(data->path);
    }
    static void TearDownTestSuite() {
        server.reset();
        data.reset();
    }
    void SetUp() override { MV_REQUIRE_UPDATE_SERVER(*server); }

    // Updater with the words, the scratch store, and the test CA trusted unless told; in
    // the given working directory, else the test's own.
    ProgramRun Run(std::vector<std::string> words, bool trustCA = true, bool terminal = false,
                   const std::string& directory = "") {
        words.insert(words.begin(), MV_BINARY_DIR "/Updater");
        words.push_back("-i");
        words.push_back(dir.path);
        ProgramOptions options;
        options.env = {{"UPDATER_CA_FILE", trustCA ? server->caFile : ""}};
        if (terminal) options.output = ProgramOptions::Output::Terminal;
        options.directory = directory;
        return RunProgram(words, options);
    }
    std::string Device(const std::string& serial) const { return dir / "updater/" + serial; }
    std::string Setting(const std::string& serial, const std::string& key) const {
        return KeyValueStore((Device(serial) + "/.settings").c_str()).GetString(key);
    }
    // Nothing but the settings file in the device folder, and no download recorded.
    void ExpectNothingStored(const std::string& serial) const {
        if (!fs::exists(Device(serial))) return;
        EXPECT_EQ(Listing(Device(serial)), std::vector<std::string>{".settings"});
        EXPECT_EQ(Setting(serial, "LATEST_DOWNLOAD"), "");
        EXPECT_EQ(Setting(serial, "LAST_DOWNLOAD_DATE"), "");
    }

    static std::unique_ptr<UpdateServerData> data;
    static std::unique_ptr<UpdateServer> server;
    ScratchDir dir;
};

std::unique_ptr<UpdateServerData> BuildCommands::data;
std::unique_ptr<UpdateServer> BuildCommands::server;

TEST_F(BuildCommands, ListsTheServersBuildsNewestVersionFirst) {
    const std::string table = V + "Build List for device [4D560020]:\n\n" + kHeader + Row("1100", "1.3.0") +
                              Row("999", "1.2.10") + Row("1000", "1.2.3");
    for (const std::string& url : {server->httpsUrl, server->httpUrl}) {
        SCOPED_TRACE(url);
        ProgramRun run = Run({"-B", "-d", "4D560020", "-u", url});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, table);
        EXPECT_EQ(run.err, "");
    }
    // Odd lines: too short, without a build, a duplicate (the first stays), bad versions last.
    ProgramRun odd = Run({"-B", "-d", "F0DD", "-u", server->httpsUrl});
    EXPECT_EQ(odd.out, V + "Build List for device [0000F0DD]:\n\n" + kHeader + Row("50", "0.5.0") + Row("1500", "1.2") +
                           Row("1600", "x.y.z") + Row("4321", ""));
    EXPECT_EQ(odd.err, "");

    ProgramRun none = Run({"-B", "-d", "ABCD", "-u", server->httpsUrl});
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, V + "No builds found for device [0000ABCD]\n");
    ProgramRun refused = Run({"-B", "-d", "F0E1", "-u", server->httpsUrl});
    EXPECT_EQ(refused.status, 0);
    EXPECT_EQ(refused.out, V + "No builds found for device [0000F0E1]\n");
    EXPECT_EQ(refused.err, "Failed to retrieve builds for 0000F0E1\n");
    EXPECT_FALSE(fs::exists(Device("4D560020"))) << "listing stores nothing";
}

TEST_F(BuildCommands, DownloadsIntoTheStoreAndListsIt) {
    server->ClearRequests();
    ProgramRun run = Run({"-G", "-d", "4D560020", "-u", server->httpsUrl});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, Retrieving("4D560020", 1100));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(ReadAll(Device("4D560020") + "/1100.bird"), ReadAll(data->path + "/4D560020/1100.bird"));
    EXPECT_EQ(Setting("4D560020", "LATEST_DOWNLOAD"), "1100.bird");
    EXPECT_EQ(Setting("4D560020", "LAST_DOWNLOAD_DATE").size(), 24u);
    EXPECT_EQ(server->Requests(), (std::vector<std::string>{
                                      "/cgi/u?op=hi&rv=2&",
                                      "/cgi/u?op=qu&sn=4D560020&",
                                      "/cgi/u?op=builds&sn=4D560020&",
                                      "/cgi/u?bld=1100&fw=MVX-BENCH&no_cal=false&op=bird&sn=4D560020&",
                                  }));

    // A named build that the server lists, over plain HTTP.
    run = Run({"-G", "-d", "4D560020", "-b", "999", "-u", server->httpUrl});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(Setting("4D560020", "LATEST_DOWNLOAD"), "999.bird");

    // One it does not list: nothing is fetched.
    run = Run({"-G", "-d", "4D560020", "-b", "4242", "-u", server->httpsUrl});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out,
              V + "Retrieving firmware for device with serial number 4D560020\nRetrieving firmware build 4242\n"
                  "Retrieving build 4242\nValidating build 4242 with server\n");
    EXPECT_EQ(run.err, "No valid build 4242\n");

    // The stored builds: versions from the files; a file that is not a BIRD file has none.
    WriteAll(Device("4D560020") + "/notes.txt", "not firmware\n");
    run = Run({"-L", "-d", "4D560020"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, V + "Build List for device [4D560020]:\n\n" + kHeader + Row("1100", "1.3.0") +
                           Row("999", "1.2.10") + Row("notes.txt", ""));
    EXPECT_EQ(run.err, "");
    run = Run({"-L", "-d", "4D560021"});
    EXPECT_EQ(run.out, V + "No builds found for device [4D560021]\n");
}

TEST_F(BuildCommands, PrintsTheDeviceToken) {
    ProgramRun run = Run({"-J", "-d", "4D560020", "-u", server->httpsUrl});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, V + "eyJhbGciOiJub25lIn0.eyJzbiI6IjREIn0.c2ln\n");
    EXPECT_EQ(run.err, "");
    // A failed request prints an empty token line.
    run = Run({"-J", "-d", "F2F2", "-u", server->httpsUrl});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, V + "\n");
    EXPECT_EQ(run.err, "Failed to retrieve jwt for 0000F2F2\n");
}

// Every bad answer ends the download with a message and status 1, and stores nothing.
TEST_F(BuildCommands, BadAnswersStoreNothing) {
    const std::string untrusted =
        "The update server's certificate was not accepted (SSL certificate problem: unable to get local issuer "
        "certificate). To trust a private CA, name its certificate file in the environment variable "
        "UPDATER_CA_FILE.\n";
    const std::string closed = "http://127.0.0.1:9/cgi/u";
    const std::string invalid = "Failed to retrieve a valid BIRD file";
    struct Case {
        std::string serial;
        std::string url;
        bool trustCA;
        std::string err;
    };
    const Case cases[] = {
        {"F404", server->httpsUrl, true, "No build information for device\n"},
        {"F503", server->httpsUrl, true, "Download failed\n" + invalid + "\n"},
        {"F0E1", server->httpsUrl, true, "No build information for device\n"},
        {"F7C0", server->httpsUrl, true, invalid + ": the server's data is not Base64\n"},
        {"F7C1", server->httpsUrl, true, invalid + ": build 50 is not a BIRD file\n"},
        {"F6A6", server->httpsUrl, true, invalid + ": build 50 is not a BIRD file\n"},
        {"F0B1", server->httpsUrl, true, invalid + ": build 50 is not a BIRD file\n"},
        {"4D560020", server->httpsUrl, false, "Server request failed for " + server->httpsUrl + "\n" + untrusted},
        {"4D560020", closed, true, "Server request failed for " + closed + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serial + " " + c.url);
        ProgramRun run = Run({"-G", "-d", c.serial, "-u", c.url}, c.trustCA);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, c.err);
        const std::string serial = std::string(8 - c.serial.size(), '0') + c.serial;
        ExpectNothingStored(serial);
    }
    // The server's other answers of the untrusted case reach no command either.
    ProgramRun run = Run({"-B", "-d", "4D560020", "-u", server->httpsUrl}, false);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, V + "No builds found for device [4D560020]\n");
    EXPECT_EQ(run.err, "Server request failed for " + server->httpsUrl + "\n" + untrusted);
}

// -G stores only what -U would take: a build that the update refuses, named by its block and
// the reason, leaves the stored copy of the same build and the download history as they were.
TEST_F(BuildCommands, ABuildTheUpdateRefusesIsNotStored) {
    fs::create_directories(Device("4D560030"));
    PackBird(Device("4D560030") + "/60.bird", "loader 0x20000000 random=64:2\nfirmware 0x1000 random=64:1\n");
    WriteAll(Device("4D560030") + "/.settings",
             "LATEST_DOWNLOAD=60.bird\nLAST_DOWNLOAD_DATE=Wed Dec  9 12:29:24 2026\n");
    const std::string good = ReadAll(Device("4D560030") + "/60.bird");
    const std::string history = ReadAll(Device("4D560030") + "/.settings");
    const std::string refused = "Failed to retrieve a valid BIRD file: build ";
    struct {
        const char* build;
        std::string reason;
    } cases[] = {
        {"60", "block 2 (firmware): 1000 bytes, only 141 follow"},
        {"61", "no loader block"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.build);
        ProgramRun run = Run({"-G", "-d", "4D560030", "-b", c.build, "-u", server->httpUrl});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, refused + c.build + ": " + c.reason + "\n");
        EXPECT_EQ(Listing(Device("4D560030")), (std::vector<std::string>{".settings", "60.bird"}));
        EXPECT_TRUE(ReadAll(Device("4D560030") + "/60.bird") == good) << "the stored copy changed";
        EXPECT_EQ(ReadAll(Device("4D560030") + "/.settings"), history);

        // The update refuses the server's file for the same reason, before it looks for the module.
        run = Run({"-U", "-d", "4D560030", "-f", data->path + "/4D560030/" + c.build + ".bird", "-u", server->httpUrl});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "Failed to load bird file\n" + c.reason + "\n");
    }
}

// A reply that never comes ends the download at the transfer's low-speed limit (30 s).
TEST_F(BuildCommands, AStalledServerEndsTheDownload) {
    ProgramRun run = Run({"-G", "-d", "F5A1", "-u", server->httpUrl});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Download failed\nFailed to retrieve a valid BIRD file\n");
    EXPECT_LT(run.seconds, 70);
    ExpectNothingStored("0000F5A1");
}

// A list or a token that never ends is cut off at its bound, and the console says why.
TEST_F(BuildCommands, AnEndlessReplyIsCutOff) {
    const std::string cut = " abandoned, the reply is larger than 1048576 bytes.\n";
    ProgramRun run = Run({"-B", "-d", "E0E0", "-u", server->httpsUrl});
    EXPECT_EQ(run.out, V + "No builds found for device [0000E0E0]\n");
    EXPECT_EQ(run.err, "Update server: GetBuildList" + cut + "Failed to retrieve builds for 0000E0E0\n");
    run = Run({"-J", "-d", "E0E0", "-u", server->httpUrl});
    EXPECT_EQ(run.out, V + "\n");
    EXPECT_EQ(run.err, "Update server: GetDeviceJWT" + cut + "Failed to retrieve jwt for 0000E0E0\n");
}

// A device directory of the store that is a link out of it is refused by -G and -U:
// nothing is written through it, and the device's settings never go to the working
// directory instead.
TEST_F(BuildCommands, ADeviceEntryThatIsALinkIsRefused) {
    const std::string outside = dir / "outside", work = dir / "work";
    fs::create_directories(outside);
    fs::create_directories(work);
    fs::create_directories(dir / "updater");
    WriteAll(work + "/.settings", "MINE=1\n");
    fs::create_directory_symlink(outside, Device("4D560020"));
    const std::string refused =
        "Refusing the store entry " + Device("4D560020") + ": it is a symbolic link, and the store never follows one\n";
    struct Case {
        std::vector<std::string> words;
        std::string err;
    };
    const Case cases[] = {
        {{"-G", "-d", "4D560020", "-u", server->httpsUrl},
         refused + "Could not create directory for storing BIRD file\n"},
        {{"-G", "-d", "4D560020", "-b", "999", "-OVERRIDE", "-u", server->httpsUrl},
         refused + "Could not create directory for storing BIRD file\n"},
        {{"-U", "-d", "4D560020", "-b", "1100", "-u", server->httpsUrl}, refused + "Failed to load bird file\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words[0] + " " + c.words[3]);
        ProgramRun run = Run(c.words, true, false, work);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, c.err);
    }
    EXPECT_EQ(Listing(outside), std::vector<std::string>{});
    EXPECT_EQ(Listing(work), std::vector<std::string>{".settings"});
    EXPECT_EQ(ReadAll(work + "/.settings"), "MINE=1\n");
}

// The spinner is drawn on a terminal only.
TEST_F(BuildCommands, SpinnerOnATerminalOnly) {
    ProgramRun terminal = Run({"-G", "-d", "D819", "-u", server->httpsUrl}, true, true);
    EXPECT_EQ(terminal.status, 0);
    EXPECT_NE(terminal.out.find("\r (Downloading) .      \r"), std::string::npos) << terminal.out;
    EXPECT_NE(terminal.out.find("\r (Downloading) ..      \r"), std::string::npos) << terminal.out;
    EXPECT_NE(terminal.out.find("\r" + std::string(88, ' ') + "\r"), std::string::npos) << "the line is cleared";

    ProgramRun pipe = Run({"-G", "-d", "D819", "-b", "50", "-u", server->httpsUrl});
    EXPECT_EQ(pipe.status, 0);
    EXPECT_EQ(pipe.out.find('\r'), std::string::npos) << pipe.out;
    EXPECT_EQ(pipe.out.find("Downloading"), std::string::npos);
}

}  // namespace
