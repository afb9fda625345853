/*
 * Tests _get_params, which resets a Parameters to its defaults and then fills it from argv. Each
 * refused argument is reported through the display's error_message. The result is 1 when something
 * was refused, except that a help request gives 0. The tests also cover the strict converters
 * _get_hex_arg and _get_int_arg. A third area is -X, which ORs bits into Log::package_bitmask
 * during parsing, so trace lines written later in the same parse follow the new mask. Each
 * ParamsTest starts with an empty mask and no log stream, and both are restored when the test
 * ends.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "Log.h"
#include "Parameters.h"
#include "RecordingDisplay.h"
#include "aScopedSetting.h"

namespace {

class ParamsTest : public ::testing::Test {
protected:
    // argv[0] is always "Updater", so the cases list only the words after it; the vector's data
    // serves as argv.
    int32_t Parse(std::vector<const char*> words) {
        words.insert(words.begin(), "Updater");
        return _get_params(display, static_cast<int>(words.size()), words.data(), params);
    }

    // Parsing turns packages on (-X): each test starts without any, and without a stream.
    ScopedSetting<uint32_t> mask{Log::package_bitmask, 0};
    // Member destruction restores the stream, and likewise the mask above, after each test.
    ScopedSetting<FILE*> output{Log::fh, nullptr};
    RecordingDisplay display;
    Parameters params;
};

// check inspects params after the parse; it is null when only the result and messages matter.
struct ParseCase {
    const char* name;
    std::vector<const char*> words;  // after the program name
    int32_t result;
    std::vector<std::string> errors;
    std::function<void(const Parameters&)> check;
};

// Each expected message is one of these prefixes plus the refused text and "]".
const std::string kSerialError = "Invalid serial number obtained from argument [";
const std::string kRouterError = "Invalid router serial number obtained from argument [";
const std::string kBuildError = "Invalid build number obtained from argument [";
const std::string kBaudError = "Invalid baud rate obtained from argument [";
// A refused baud rate goes on with the list of accepted rates; any value outside it is refused.
const std::string kBaudRates = "]\nMust be one of the following: 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400";
const std::string kMaskError = "Invalid format for \"-X\" parameter, unprocessed characters [";
const std::string kMultipleServers =
    "Multiple update server URLs specified. Choose one of: --https, --http, or -U <host:port>.";

TEST_F(ParamsTest, CommandLinesGiveParametersMessagesAndResult) {
    const std::vector<ParseCase> cases = {
        {"defaults",
         {},
         0,
         {},
         [](const Parameters& p) {
             EXPECT_EQ(p.commands.Value(), 0u);
             // The default transport is 1, the same value "-t USB" gives, with transportGiven left
             // false.
             EXPECT_EQ(p.transport, 1);
             EXPECT_FALSE(p.transportGiven);
             EXPECT_EQ(p.baudRate, 115200u);
             EXPECT_EQ(p.serverUrl, "https://update.moravenix.com/cgi/u");
             EXPECT_TRUE(p.useUEIBytes);
             EXPECT_EQ(p.logFile, "Updater.log");
             // No build means none was chosen; the update path then takes the newest.
             EXPECT_TRUE(p.buildNumber.empty());
             EXPECT_TRUE(p.storeRoot.empty());
             EXPECT_EQ(p.programName, "Updater");
         }},
        {"serial with and without prefix",
         {"-d", "0x40F5849A", "-r", "d272031d"},
         0,
         {},
         [](const Parameters& p) {
             // The "0x" prefix is dropped before conversion, and lower-case hex digits are
             // accepted.
             EXPECT_EQ(p.serialNumber, 0x40F5849Au);
             EXPECT_EQ(p.routerSerialNumber, 0xD272031Du);
         }},
        {"upper-case prefix",
         {"-d", "0X40f5849a"},
         0,
         {},
         [](const Parameters& p) { EXPECT_EQ(p.serialNumber, 0x40F5849Au); }},
        // A number beyond 32 bits would address another device by its low bits.
        {"serial beyond 32 bits",
         {"-d", "14D560031"},
         1,
         {kSerialError + "14D560031]"},
         [](const Parameters& p) { EXPECT_EQ(p.serialNumber, 0u); }},
        {"serial beyond 64 bits", {"-d", "123456789ABCDEF0123"}, 1, {kSerialError + "123456789ABCDEF0123]"}, nullptr},
        {"router serial beyond 32 bits", {"-r", "0x1FFFFFFFF"}, 1, {kRouterError + "1FFFFFFFF]"}, nullptr},
        {"largest serial, leading zeros",
         {"-d", "FFFFFFFF", "-r", "000000004D560031"},
         0,
         {},
         [](const Parameters& p) {
             // FFFFFFFF is the largest serial. Leading zeros do not count toward the 32 bits, so
             // sixteen digits are still accepted.
             EXPECT_EQ(p.serialNumber, 0xFFFFFFFFu);
             EXPECT_EQ(p.routerSerialNumber, 0x4D560031u);
         }},
        {"prefix alone", {"-d", "0x"}, 1, {kSerialError + "]"}, nullptr},
        {"not hexadecimal", {"-d", "12G4"}, 1, {kSerialError + "12G4]"}, nullptr},
        {"zero serial", {"-d", "0"}, 1, {kSerialError + "0]"}, nullptr},
        {"bad router serial", {"-r", "0xzz"}, 1, {kRouterError + "zz]"}, nullptr},
        {"serial missing at end of line",
         {"-D", "-d"},
         0,
         {},
         [](const Parameters& p) {
             // A trailing -d with no value is skipped without an error, unlike an explicit "0",
             // which is refused.
             EXPECT_EQ(p.serialNumber, 0u);
             EXPECT_TRUE(p.commands.IsSet(DISCOVER));
         }},
        // A build that is not wholly a decimal number of 32 bits would select the newest.
        {"build with letters",
         {"-b", "12a"},
         1,
         {kBuildError + "12a]"},
         [](const Parameters& p) { EXPECT_TRUE(p.buildNumber.empty()); }},
        {"build with a command", {"-b", "1;rm"}, 1, {kBuildError + "1;rm]"}, nullptr},
        {"build as a path", {"-b", "../../x"}, 1, {kBuildError + "../../x]"}, nullptr},
        {"build beyond 32 bits", {"-b", "99999999999"}, 1, {kBuildError + "99999999999]"}, nullptr},
        {"build signed or spaced",
         {"-b", "+5", "-b", " 5", "-b", ""},
         1,
         {kBuildError + "+5]", kBuildError + " 5]", kBuildError + "]"},
         nullptr},
        {"build with leading zeros", {"-b", "007"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.buildNumber, "7"); }},
        {"largest build",
         {"-b", "4294967295"},
         0,
         {},
         [](const Parameters& p) { EXPECT_EQ(p.buildNumber, "4294967295"); }},
        {"baud rate", {"-o", "9600"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.baudRate, 9600u); }},
        {"lowest and highest baud rates",
         {"-o", "2400", "-o", "230400"},
         0,
         {},
         [](const Parameters& p) { EXPECT_EQ(p.baudRate, 230400u); }},
        {"baud rate not decimal",
         {"-o", "96k"},
         1,
         {kBaudError + "96k" + kBaudRates},
         [](const Parameters& p) { EXPECT_EQ(p.baudRate, 115200u); }},
        {"baud rate not a number", {"-o", "abc"}, 1, {kBaudError + "abc" + kBaudRates}, nullptr},
        {"baud rate not one the port takes",
         {"-o", "0", "-o", "115201", "-o", "4294967296"},
         1,
         {kBaudError + "0" + kBaudRates, kBaudError + "115201" + kBaudRates, kBaudError + "4294967296" + kBaudRates},
         nullptr},
        // The path is recorded in the device's settings, one line per entry.
        {"BIRD file with a line break",
         {"-f", "a.bird\nLATEST_DOWNLOAD=1.bird", "-f", "b\r"},
         1,
         {"Invalid BIRD file obtained from argument [a.bird?LATEST_DOWNLOAD=1.bird]: its name holds a line break",
          "Invalid BIRD file obtained from argument [b?]: its name holds a line break"},
         [](const Parameters& p) { EXPECT_TRUE(p.birdFile.empty()); }},
        {"transport TCPIP",
         {"-t", "TCPIP"},
         0,
         {},
         [](const Parameters& p) {
             // "TCPIP" and "TCP" both give 2, and RECOVER gives 255.
             EXPECT_EQ(p.transport, 2);
             EXPECT_TRUE(p.transportGiven);
         }},
        {"transport TCP", {"-t", "TCP"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.transport, 2); }},
        {"transport USB", {"-t", "USB"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.transport, 1); }},
        {"transport RECOVER", {"-t", "RECOVER"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.transport, 255); }},
        {"transport is case sensitive",
         {"-t", "usb"},
         1,
         {"Invalid transport type:[usb]\nMust be one of the following: USB, TCPIP, RECOVER"},
         [](const Parameters& p) {
             // A refused transport leaves 0 but still sets transportGiven, so that flag records
             // that the option appeared, not that it was accepted.
             EXPECT_EQ(p.transport, 0);
             EXPECT_TRUE(p.transportGiven);
         }},
        {"UEI bytes off", {"-m", "0"}, 0, {}, [](const Parameters& p) { EXPECT_FALSE(p.useUEIBytes); }},
        {"UEI bytes by word",
         {"-m", "0", "-m", "trueish"},
         0,
         {},
         [](const Parameters& p) { EXPECT_TRUE(p.useUEIBytes); }},
        {"UEI bytes other word", {"-m", "yes"}, 0, {}, [](const Parameters& p) { EXPECT_FALSE(p.useUEIBytes); }},
        {"-m without value is skipped", {"-m"}, 0, {}, [](const Parameters& p) { EXPECT_TRUE(p.useUEIBytes); }},
        {"plain HTTP on request",
         {"--http"},
         0,
         {},
         [](const Parameters& p) { EXPECT_EQ(p.serverUrl, "http://update.moravenix.com/cgi/u"); }},
        {"-u replaces the whole URL",
         {"-u", "localhost:8080"},
         0,
         {},
         [](const Parameters& p) { EXPECT_EQ(p.serverUrl, "localhost:8080"); }},
        {"two protocol choices", {"--https", "--http"}, 1, {kMultipleServers}, nullptr},
        {"-u twice", {"-u", "a", "-u", "b"}, 1, {kMultipleServers}, nullptr},
        {"help stops reading",
         {"-h", "-Y", "-d", "zz"},
         0,
         {},
         [](const Parameters& p) {
             // "-Y" and "-d zz" after -h produce no errors, because reading stops at the help
             // option.
             EXPECT_TRUE(p.commands.IsSet(HELP));
             EXPECT_TRUE(p.helpRequested);
         }},
        {"errors before help are reported, help still succeeds",
         {"-D", "-Y", "--help"},
         0,
         {"Unhandled command: [-Y]"},
         [](const Parameters& p) {
             // An error that comes before --help is still reported, yet the result stays 0.
             EXPECT_TRUE(p.commands.IsSet(DISCOVER));
             EXPECT_TRUE(p.helpRequested);
         }},
        {"every error of one line is reported",
         {"-Y", "-d", "zz", "-t", "x", "--http", "--https"},
         1,
         {"Unhandled command: [-Y]", kSerialError + "zz]",
          "Invalid transport type:[x]\nMust be one of the following: USB, TCPIP, RECOVER", kMultipleServers},
         nullptr},
        {"command options set their bits",
         {"-B", "-L", "-D", "-G", "-I", "-U", "-N", "-C", "-J", "-Z", "text", "-OVERRIDE"},
         0,
         {},
         [](const Parameters& p) {
             // Ten command options give ten distinct bits; -Z takes "text" as its value, and
             // -OVERRIDE sets a flag rather than a bit.
             EXPECT_EQ(p.commands.Value(),
                       uint32_t{DISCOVER | UPDATE | BUILD_LIST | GET_BUILD | DEVICE_INFO | CHECK_BIRDFILE |
                                FINGERPRINT | COMMAND_Z | GET_JWT | LOCAL_BUILD_LIST});
             EXPECT_TRUE(p.override);
         }},
        {"unknown options and stray words are ignored",
         {"-q", "-B", "word", "--verbose", "-d", "1234"},
         0,
         {},
         [](const Parameters& p) {
             // "-q", "--verbose" and the stray "word" are skipped silently. The value of -d is
             // hex, so "1234" gives 0x1234.
             EXPECT_EQ(p.commands.Value(), uint32_t{BUILD_LIST});
             EXPECT_EQ(p.serialNumber, 0x1234u);
         }},
        {"option text matches exactly",
         {"-dd", "5", "-override", "-b"},
         0,
         {},
         [](const Parameters& p) {
             // Matching is exact and case-sensitive. "-dd" is not -d, so "5" becomes a stray word;
             // "-override" does not match -OVERRIDE; and the trailing -b has no value.
             EXPECT_EQ(p.serialNumber, 0u);
             EXPECT_FALSE(p.override);
             EXPECT_TRUE(p.buildNumber.empty());
         }},
        {"argument is the next word even if it looks like an option",
         {"-f", "-D"},
         0,
         {},
         [](const Parameters& p) {
             // An option's value is simply the next word, so "-D" here is a file name and sets no
             // command bit.
             EXPECT_EQ(p.birdFile, "-D");
             EXPECT_FALSE(p.commands.IsSet(DISCOVER));
         }},
        {"recorded texts and flags",
         {"-s", "/dev/ttyUSB0", "-f", "fw.bird", "-i", "/tmp/store", "-l", "note", "-k", "x.log", "-e", "-n"},
         0,
         {},
         [](const Parameters& p) {
             // Text options are stored as given, and -e and -n set the two flags.
             EXPECT_EQ(p.serialPort, "/dev/ttyUSB0");
             EXPECT_EQ(p.birdFile, "fw.bird");
             EXPECT_EQ(p.storeRoot, "/tmp/store");
             EXPECT_EQ(p.logMessage, "note");
             EXPECT_EQ(p.logFile, "x.log");
             EXPECT_TRUE(p.echoBytes);
             EXPECT_TRUE(p.optionN);
         }},
    };
    // params is reused across cases, which relies on each parse starting from defaults. Only
    // errors are cleared, and no case may produce an info line.
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        display.errors.clear();
        EXPECT_EQ(Parse(c.words), c.result);
        EXPECT_EQ(display.errors, c.errors);
        EXPECT_TRUE(display.infos.empty());
        if (c.check) c.check(params);
    }
}

// The name is what follows the last '/' or '\\', so POSIX, Windows and mixed paths all work.
TEST_F(ParamsTest, ProgramNameIsTheLastPathComponent) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"/usr/local/bin/Updater", "Updater"},
        {"C:\\tools\\Updater.exe", "Updater.exe"},
        {"./dir\\mixed/Up", "Up"},
        {"Updater", "Updater"},
    };
    for (const auto& [argv0, name] : cases) {
        // A single argv entry, with argc 1, is only the program name and parses to 0.
        const char* argv[] = {argv0};
        EXPECT_EQ(_get_params(display, 1, argv, params), 0);
        EXPECT_EQ(params.programName, name);
    }
}

// The second parse does not keep the first one's serial, commands or URL; each goes back to its
// default.
TEST_F(ParamsTest, ParsingStartsFromDefaultsEachTime) {
    ASSERT_EQ(Parse({"-d", "12", "-U", "--http"}), 0);
    ASSERT_EQ(Parse({"-B"}), 0);
    EXPECT_EQ(params.serialNumber, 0u);
    EXPECT_EQ(params.commands.Value(), uint32_t{BUILD_LIST});
    EXPECT_EQ(params.serverUrl, "https://update.moravenix.com/cgi/u");
}

// Values of -X are ORed together: 0x400 and decimal 1 give 0x401.
TEST_F(ParamsTest, DebugMaskAddsUpAndRejectsLeftovers) {
    EXPECT_EQ(Parse({"-X", "0x400", "-X", "1"}), 0);
    EXPECT_EQ(Log::package_bitmask, 0x401u);
    EXPECT_TRUE(params.debugMaskGiven);
    EXPECT_TRUE(display.errors.empty());

    // What is not wholly a number of 32 bits is refused, and the mask is left as it was.
    const std::vector<std::pair<const char*, std::string>> refused = {
        {"12ab", "ab"},
        {"0x12g", "g"},
        {"-1", "-1"},
        {"", ""},
        {"0x", "0x"},
        {"4294967296", "4294967296"},
        {"0x100000000", "0x100000000"},
    };
    // The mask is cleared before each value. A refused value leaves it untouched but still sets
    // debugMaskGiven. The message names the unconverted rest, or the whole text when nothing was
    // converted or the value exceeds 32 bits.
    for (const auto& [value, rest] : refused) {
        SCOPED_TRACE(value);
        Log::package_bitmask = 0;
        display.errors.clear();
        EXPECT_EQ(Parse({"-X", value}), 1);
        EXPECT_EQ(Log::package_bitmask, 0u);
        EXPECT_TRUE(params.debugMaskGiven);
        EXPECT_EQ(display.errors, std::vector<std::string>{kMaskError + rest + "]"});
    }

    display.errors.clear();
    // Decimal 65536 is 0x10000, the DEBUG_APP bit; the upper-case "0X" prefix is accepted too.
    EXPECT_EQ(Parse({"-X", "65536"}), 0);
    EXPECT_EQ(Log::package_bitmask, uint32_t{DEBUG_APP});
    EXPECT_EQ(Parse({"-X", "0XFFFFFFFF"}), 0);
    EXPECT_EQ(Log::package_bitmask, 0xFFFFFFFFu);
    EXPECT_TRUE(display.errors.empty());
}

TEST_F(ParamsTest, TraceFollowsTheMaskAsParsingGoesOn) {
    char* text = nullptr;
    size_t size = 0;
    FILE* stream = open_memstream(&text, &size);
    ASSERT_NE(stream, nullptr);
    {
        ScopedSetting<FILE*> captured(Log::fh, stream);

        // The first prefix is read before any package is on; the second after DEBUG_Updater.
        EXPECT_EQ(Parse({"-d", "0x12", "-X", "0x10001", "-r", "0x34"}), 0);
        std::fflush(stream);
        // The -d prefix line is missing because no package was on when it was parsed, while the -r
        // one follows the -X. The parameter list, written after all words are read, shows argv[0]
        // and then each word.
        EXPECT_EQ(std::string(text, size),
                  "Discarding '0x' router serial number prefix\n"
                  "\nApplication parameters:[Updater]\n"
                  "\t[Updater]\n\t[-d]\n\t[0x12]\n\t[-X]\n\t[0x10001]\n\t[-r]\n\t[0x34]\n");
    }
    std::fclose(stream);
    std::free(text);
}

// Both converters return 0 for any rejected text, so 0 is both a value and the failure. Hex takes
// no "0x" prefix here, and any sign, space or overflow is refused.
TEST(StrictConversion, WholeTextMustBeDigits) {
    struct Case {
        const char* text;
        uint32_t hex;
        uint32_t dec;
    };
    const Case cases[] = {
        {"0", 0, 0},
        {"10", 0x10, 10},
        {"ff", 0xFF, 0},
        {"4294967295", 0, 4294967295u},
        {"FFFFFFFF", 0xFFFFFFFF, 0},
        {"000000000000FFFFFFFF", 0xFFFFFFFF, 0},
        {"4294967296", 0, 0},  // beyond 32 bits: refused, not cut to the low bits
        {"99999999999999999999999", 0, 0},
        {"", 0, 0},
        {" 12", 0, 0},
        {"12 ", 0, 0},
        {"-1", 0, 0},
        {"0x10", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const char* end = nullptr;
        EXPECT_EQ(_get_hex_arg(c.text, &end), c.hex);
        end = nullptr;
        EXPECT_EQ(_get_int_arg(c.text, &end), c.dec);
    }
    // A rejected text leaves end alone; an accepted one points it at the terminator.
    const char* sentinel = "x";
    // "12z" is rejected, so end keeps the sentinel.
    const char* end = sentinel;
    _get_int_arg("12z", &end);
    EXPECT_EQ(end, sentinel);
    // An accepted "123" moves end to its terminator, three characters on.
    const char* text = "123";
    _get_int_arg(text, &end);
    EXPECT_EQ(end, text + 3);
    // With a null end pointer, _get_hex_arg returns 0 even for the valid text "12".
    EXPECT_EQ(_get_hex_arg("12", nullptr), 0u);
}

}  // namespace
