/*
 * Turns argv into a Parameters record. Each word is matched exactly against the option table, and
 * an option taking a value consumes the next word. The match is passed by kind to the help,
 * server, command or parameter handling, and each handler writes into a record reset to its
 * defaults. Errors go to the display at level ERROR and are counted, but parsing continues, so one
 * run reports every bad option. The file also holds the strict 32-bit number converters and prints
 * the usage text.
 */
#include "Parameters.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "Log.h"
#include "aTransport.h"

// Matching is by exact, case-sensitive text, which is why both "-h" and "-H" are listed. The
// handlers switch on the second character only, so letters must stay unique within the command
// group and within the parameter group; "-OVERRIDE" is handled as 'O'. The id -1 entry stops the
// search loop.
const OptionEntry g_rgOptions[] = {
    {OPT_COMMAND, "-B", ARG_NONE},        {OPT_COMMAND, "-L", ARG_NONE},       {OPT_COMMAND, "-D", ARG_NONE},
    {OPT_COMMAND, "-G", ARG_NONE},        {OPT_COMMAND, "-I", ARG_NONE},       {OPT_COMMAND, "-U", ARG_NONE},
    {OPT_COMMAND, "-OVERRIDE", ARG_NONE}, {OPT_COMMAND, "-N", ARG_NONE},       {OPT_COMMAND, "-Y", ARG_NONE},
    {OPT_COMMAND, "-C", ARG_NONE},        {OPT_COMMAND, "-J", ARG_NONE},       {OPT_HELP, "-h", ARG_NONE},
    {OPT_HELP, "-H", ARG_NONE},           {OPT_PARAMETER, "-n", ARG_NONE},     {OPT_PARAMETER, "-X", ARG_SEPARATE},
    {OPT_PARAMETER, "-Z", ARG_SEPARATE},  {OPT_PARAMETER, "-m", ARG_SEPARATE}, {OPT_PARAMETER, "-i", ARG_SEPARATE},
    {OPT_PARAMETER, "-b", ARG_SEPARATE},  {OPT_PARAMETER, "-d", ARG_SEPARATE}, {OPT_PARAMETER, "-t", ARG_SEPARATE},
    {OPT_PARAMETER, "-f", ARG_SEPARATE},  {OPT_PARAMETER, "-r", ARG_SEPARATE}, {OPT_PARAMETER, "-s", ARG_SEPARATE},
    {OPT_PARAMETER, "-o", ARG_SEPARATE},  {OPT_PARAMETER, "-e", ARG_NONE},     {OPT_PARAMETER, "-l", ARG_SEPARATE},
    {OPT_PARAMETER, "-k", ARG_SEPARATE},  {OPT_PARAMETER, "-u", ARG_SEPARATE}, {OPT_HELP, "--help", ARG_NONE},
    {OPT_HTTP, "--http", ARG_NONE},       {OPT_HTTPS, "--https", ARG_NONE},    {-1, nullptr, ARG_NONE},
};

namespace {

// A linear scan that returns the first exact match, or nullptr for any word not in the table.
const OptionEntry* sFindOption(const char* word) {
    for (const OptionEntry* entry = g_rgOptions; entry->id != -1; ++entry) {
        if (std::strcmp(entry->text, word) == 0) return entry;
    }
    return nullptr;
}

// Reads text in the given base when every character is one of digits and the number fits
// 32 bits; a number beyond them is refused like any other text, never cut to its low bits.
uint32_t sStrictConvert(const char* text, const char** end, const char* digits, int base) {
    // Failure leaves end untouched, and callers test for that because 0 is also the value of a
    // valid "0".
    if (end == nullptr || text == nullptr || *text == '\0') return 0;
    // Refusing every character outside the digit set also refuses what strtoull would accept:
    // leading blanks, a sign (so "-5" cannot wrap to a huge value) and a "0x" prefix. For that
    // reason, callers strip the prefix before converting.
    if (text[std::strspn(text, digits)] != '\0') return 0;
    char* stop = nullptr;
    // strtoull sets errno only on failure, so a stale ERANGE from an earlier call must be cleared.
    errno = 0;
    unsigned long long value = std::strtoull(text, &stop, base);
    // For example, "FFFFFFFF" gives 4294967295, but "100000000" in base 16 (2^32) is refused and
    // returns 0.
    if (errno == ERANGE || value > UINT32_MAX) return 0;
    *end = stop;
    return static_cast<uint32_t>(value);
}

// These are the only values -o accepts. The error text in the 'o' case lists the same rates.
constexpr uint32_t kBaudRates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};

// -X: decimal, or hexadecimal after "0x"; the whole text a number of 32 bits.
bool sParseMask(UpdaterDisplayInterface& display, const char* value, uint32_t& mask) {
    // value[1] is read only after value[0] matched '0', so a one-character "0" stops at its
    // terminator.
    const bool hex = value[0] == '0' && (value[1] == 'x' || value[1] == 'X');
    const char* digits = hex ? value + 2 : value;
    const char* end = nullptr;
    // On failure the mask is left at 0, because both converters return 0 then.
    mask = hex ? _get_hex_arg(digits, &end) : _get_int_arg(digits, &end);
    if (end != nullptr) return true;
    // What was not read: from the first character that is not a digit, or all of it when
    // there is no digit or the number does not fit.
    const char* rest = digits + std::strspn(digits, hex ? "0123456789ABCDEFabcdef" : "0123456789");
    // Examples: "12z4" reports "z4" and "0x1G" reports "G". "99999999999" is all digits but too
    // large, so the whole text is reported.
    if (*rest == '\0') rest = value;
    display.message(ERROR, "Invalid format for \"%s\" parameter, unprocessed characters [%s]", "-X", rest);
    return false;
}

// Serial number option (-d, -r): hexadecimal with an optional "0x" prefix, non-zero.
bool sParseSerial(UpdaterDisplayInterface& display, const char* value, bool router, uint32_t& serial) {
    // The prefix is dropped because _get_hex_arg refuses the 'x'. For example, "0x40F5849A" and
    // "40F5849A" give the same serial.
    if (value[0] == '0' && (value[1] == 'x' || value[1] == 'X')) {
        value += 2;
        if (router) {
            Log::log(DEBUG_Updater, "Discarding '0x' router serial number prefix\n");
        } else {
            Log::log(DEBUG_Updater, "Discarding '0x' serial number prefix\n");
        }
    }
    const char* end = nullptr;
    serial = _get_hex_arg(value, &end);
    // Zero is refused because main treats a serial of 0 as "no device given".
    if (end != nullptr && serial != 0) return true;
    if (router) {
        // The text shown is what was left after the prefix was dropped.
        display.message(ERROR, "Invalid router serial number obtained from argument [%s]", value);
    } else {
        display.message(ERROR, "Invalid serial number obtained from argument [%s]", value);
    }
    return false;
}

// Applies one parameter option; returns false when it reported an error.
bool sApplyParameter(UpdaterDisplayInterface& display, const char* option, const char* value, Parameters& params,
                     int& serverChoices) {
    // Every parameter letter in the table has a case here. value is null only for the ARG_NONE
    // letters n and e, and neither of them reads it.
    switch (option[1]) {
        case 'X':
            // This is set before the mask is parsed, so it stays true even when the mask text is
            // refused.
            params.debugMaskGiven = true;
            if (!sParseMask(display, value, params.debugMask)) return false;
            // The mask is applied while parsing is still going on, not after the whole command
            // line has been read.
            Log::ActivatePackage(params.debugMask);
            return true;
        case 'Z':
            // The value word has already been consumed by the caller but is not read.
            params.commands.Set(COMMAND_Z);
            return true;
        case 'm':
            // "1", or any text starting "true" such as "trueish", gives true. "0", "false" and
            // "TRUE" all give false.
            params.useUEIBytes = value[0] == '1' || std::strncmp(value, "true", 4) == 0;
            return true;
        case 'i':
            // Copied into the std::string, so the record does not depend on argv.
            params.storeRoot = value;
            return true;
        case 'b': {
            const char* end = nullptr;
            // Decimal only; "0x10" is refused.
            const uint32_t build = _get_int_arg(value, &end);
            if (end == nullptr) {
                display.message(ERROR, "Invalid build number obtained from argument [%s]", value);
                return false;
            }
            // Stored back as decimal text, so "00042" becomes "42".
            params.buildNumber = std::to_string(build);
            return true;
        }
        case 'd':
            return sParseSerial(display, value, false, params.serialNumber);
        case 'r':
            return sParseSerial(display, value, true, params.routerSerialNumber);
        case 't':
            params.transportGiven = true;
            // The library's transports carry the link type's value; RECOVER is the workflow's own.
            static_assert(TRANSPORT_USB == int32_t(USB) && TRANSPORT_TCPIP == int32_t(TCPIP));
            // Words the library knows are tried first. A zero linkType means the word was not one
            // of them.
            if (const linkType type = aTransport_FromWord(value)) {
                params.transport = static_cast<int32_t>(type);
            } else if (std::strncmp(value, "RECOVER", 7) == 0) {
                params.transport = TRANSPORT_RECOVER;
            } else {
                display.message(ERROR, "Invalid transport type:[%s]\nMust be one of the following: USB, TCPIP, RECOVER",
                                value);
                // The field is marked invalid as well as the error being reported, so the record
                // does not keep the default USB.
                params.transport = TRANSPORT_INVALID;
                return false;
            }
            return true;
        case 'f':
            // The path is recorded in the device's settings, one line per entry.
            if (std::strpbrk(value, "\r\n") != nullptr) {
                display.message(ERROR, "Invalid BIRD file obtained from argument [%s]: its name holds a line break",
                                value);
                return false;
            }
            params.birdFile = value;
            return true;
        case 's':
            params.serialPort = value;
            return true;
        case 'o': {
            const char* end = nullptr;
            const uint32_t baud = _get_int_arg(value, &end);
            // "9600" is accepted. "9601" converts but is not listed, so it fails. A text that does
            // not convert gives 0, which is also not listed.
            const bool listed = std::find(std::begin(kBaudRates), std::end(kBaudRates), baud) != std::end(kBaudRates);
            if (end == nullptr || !listed) {
                display.message(ERROR,
                                "Invalid baud rate obtained from argument [%s]\nMust be one of the following: 2400, "
                                "4800, 9600, 19200, 38400, 57600, 115200, 230400",
                                value);
                return false;
            }
            params.baudRate = baud;
            return true;
        }
        case 'e':
            params.echoBytes = true;
            return true;
        case 'l':
            params.logMessage = value;
            return true;
        case 'k':
            params.logFile = value;
            return true;
        case 'n':
            params.optionN = true;
            return true;
        case 'u':
            params.serverUrl = value;
            // This counts toward the single-server check after the loop, together with --http and
            // --https.
            ++serverChoices;
            return true;
    }
    // Returns true and changes nothing.
    return true;
}

// Applies one command option; returns false for a command that the table holds but
// no step runs (-Y).
bool sApplyCommand(UpdaterDisplayInterface& display, const char* option, Parameters& params) {
    // Each command sets its own bit, so several can be given together; main decides the order they
    // run in.
    switch (option[1]) {
        case 'B':
            params.commands.Set(BUILD_LIST);
            return true;
        case 'C':
            params.commands.Set(CHECK_BIRDFILE);
            return true;
        case 'D':
            params.commands.Set(DISCOVER);
            return true;
        case 'G':
            params.commands.Set(GET_BUILD);
            return true;
        case 'I':
            params.commands.Set(DEVICE_INFO);
            return true;
        case 'J':
            params.commands.Set(GET_JWT);
            return true;
        case 'L':
            params.commands.Set(LOCAL_BUILD_LIST);
            return true;
        case 'N':
            params.commands.Set(FINGERPRINT);
            return true;
        case 'U':
            params.commands.Set(UPDATE);
            return true;
        // Only "-OVERRIDE" in the table starts with "-O".
        case 'O':
            params.override = true;
            return true;
    }
    display.message(ERROR, "Unhandled command: [%s]", option);
    return false;
}

}  // namespace

int32_t _get_params(UpdaterDisplayInterface& display, int argc, const char* const* argv, Parameters& params) {
    // The reset means a reused record carries nothing over from an earlier parse.
    params = Parameters{};
    if (argc > 0 && argv[0] != nullptr) {
        const char* name = argv[0];
        // Both separators count, so "C:\tools\Updater.exe" gives "Updater.exe" and
        // "/usr/bin/updater" gives "updater".
        for (const char* p = argv[0]; *p != '\0'; ++p) {
            if (*p == '/' || *p == '\\') name = p + 1;
        }
        params.programName = name;
    }

    bool failed = false;
    int serverChoices = 0;
    // Starts at 1 to skip the program name.
    for (int i = 1; i < argc; ++i) {
        const OptionEntry* option = sFindOption(argv[i]);
        // Words that are not options, including stray values, are skipped without any error.
        if (option == nullptr) continue;
        const char* value = nullptr;
        if (option->argument == ARG_SEPARATE) {
            // A value option that is the last word has no value, so it is dropped silently.
            if (i + 1 >= argc) continue;
            // The next word is taken even if it looks like an option. For example, "-d -U" uses
            // "-U" as the serial and reports it invalid.
            value = argv[++i];
        }
        switch (option->id) {
            case OPT_HELP:
                params.commands.Set(HELP);
                params.helpRequested = true;
                // Help returns 0 at once. Later words are not parsed, and errors from earlier
                // words do not change the result.
                return 0;
            case OPT_HTTPS:
                params.serverUrl = UPDATE_SERVER_URL_HTTPS;
                ++serverChoices;
                break;
            case OPT_HTTP:
                params.serverUrl = UPDATE_SERVER_URL_HTTP;
                ++serverChoices;
                break;
            case OPT_COMMAND:
                // The failure is noted and the loop goes on, so later options are still checked
                // and reported.
                if (!sApplyCommand(display, option->text, params)) failed = true;
                break;
            case OPT_PARAMETER:
                if (!sApplyParameter(display, option->text, value, params, serverChoices)) failed = true;
                break;
        }
    }

    // For example, "--https -u host:80" counts 2.
    if (serverChoices > 1) {
        display.message(ERROR,
                        "Multiple update server URLs specified. Choose one of: --https, --http, or -U <host:port>.");
        failed = true;
    }
    Log::log(DEBUG_APP, "\nApplication parameters:[%s]\n", params.programName.c_str());
    for (int i = 0; i < argc; ++i) Log::log(DEBUG_APP, "\t[%s]\n", argv[i] ? argv[i] : "");
    // _validate_params returns 0 for every record, so the result depends only on the errors found
    // while parsing.
    return failed ? 1 : _validate_params(params);
}

int32_t _validate_params(Parameters&) { return 0; }

void _release_params(Parameters&) {}

// Hex digits of either case, with no prefix allowed.
uint32_t _get_hex_arg(const char* text, const char** end) {
    return sStrictConvert(text, end, "0123456789ABCDEFabcdef", 16);
}

// Plain decimal digits only, with no sign.
uint32_t _get_int_arg(const char* text, const char** end) { return sStrictConvert(text, end, "0123456789", 10); }

// The "%s" here is filled in when printed, not passed through printf, so any other '%' in these
// lines prints as it is.
static const char* const kUsageSection1[] = {
    "",
    "Application Usage:",
    "%s <-B | -D | -G | -U > [-Hh | --help] [-b build_num]",
    "    [-d serial_num]",
    "    [-t transport] [-r router_serial]",
    "    [-s serial_port] [-o baud_rate]",
    "",
    "  Moravenix Update and Maintenance Application",
    "    -H -h or --help for full usage information.",
    "",
};
// Printed only for full usage.
static const char* const kUsageSection2[] = {
    "  Parameters to commands:",
    "     -i <telvarin_directory>  - The Telvarin directory used for storage of ",
    "                                firmware files. [Default: ~/.telvarin ].",
    "     -b <build number>        - Build version of the firmware to transfer.",
    "                                [Default: latest version available].",
    "     -d <device>              - Device serial number of the device to access.",
    "     -t <transport type>      - communications method [USB,TCP,RECOVER].",
    "     -f <bird file>           - Firmware file to be transferred to device.",
    "     -r <router serial>       - indirect connection through router device",
    "     -s <serial port>         - name of serial port to use for recovery",
    "     -o <baud rate>           - baud rate for serial port (2400, 4800, 9600,",
    "                                19200, 38400, 57600, 115200, 230400)",
    "  Commands:",
    "     -B                       - list the Builds available for given device.",
    "",
    "     -L                       - list the local Builds available for given device.",
    "",
    "     -D                       - Discover devices that are currently connected.",
    "",
    "     -G                       - Get build file from the Telvarin server and",
    "                                store on local machine for download to device.",
    "                                Must specify a specific device [\"-d\" option].",
    "                                Default is to obtain the latest build for the",
    "                                given device, override with \"-b\" option.",
    "",
    "     -U                       - Update the firmware on device specified.",
    "                                Must specify a specific device [\"-d\" option].",
    "                                Default is to download the latest build for the",
    "                                given device, override with \"-b\" option or",
    "                                specify specific BIRD file using \"-f\" option.",
    "     -J                       - Get a JWT containing the devices software features",
    "     -H or -h                 - Display extended usage information.",
    "",
    "     --http                   - Use HTTP for the update server (http://" UPDATE_SERVER_HOST "/cgi/u).",
    "     --https                  - Use HTTPS for the update server (https://" UPDATE_SERVER_HOST "/cgi/u).",
    "                                The default; plain HTTP lets the firmware be altered in transit.",
};
// Printed only when both full and extended are set.
static const char* const kUsageSection3[] = {
    "  Extended Parameters:",
    "     -e                       - echoing of bytes enabled during recovery.",
    "",
    "     -m                       - Attemps to use UEIBytes for faster loading",
    "     -l 'log message'         - message to place in device history log",
    "     -k <filename>            - log messages written into given filename",
    "                                Default:[APP.log]",
    "     -u <host:port>           - The hostname and port of the update server",
    "                                Default: " UPDATE_SERVER_HOST ":port",
    "  Extended Commands:",
    "     -I                       - View stored device information.",
    "                                Must either use DISCOVER command [\"-D\"] or",
    "                                specify a specific device [\"-d\" option].",
    "",
    "     -OVERRIDE                - Override the model checks for BIRD firmware files.",
    "                                This option should only be used when authorized by",
    "                                Telvarin development engineers.",
    "",
    "     -N                       - Get fingerprint from a device, requires -s",
    "",
    "     -X <BIT_MASK>            - Bitmask for Logging",
    "                                DEBUG_Updater       0x00000001",
    "                                DEBUG_History       0x00000002",
    "                                DEBUG_Attributes    0x00000004",
    "                                DEBUG_BirdFile      0x00000008",
    "                                DEBUG_Network       0x00000010",
    "                                DEBUG_ServerComm    0x00000020",
    "",
    "                                DEBUG_Network       0x00000100",
    "                                DEBUG_Network_SR    0x00000200",
    "                                DEBUG_Network_FIRM  0x00000400",
    "",
    "                                DEBUG_NXPSerial     0x00001000",
    "                                DEBUG_NXPSerial_E   0x00002000",
    "                                DEBUG_NXPSerial_SR  0x00004000",
    "",
    "                                DEBUG_APP           0x00010000",
    "",
    "                                DEBUG_iMXSerial     0x10000000",
    "",
    "     -C                       - Check the given BIRDFILE",
    "",
};
// Printed for full usage, after the extended part if that was shown.
static const char* const kUsageSection4[] = {
    " Sample usage:",
    "",
    "-D                             Discover all devices connected by either USB or TCPIP.",
    "                               Records the device information into the settings for that device.",
    "",
    "-D -t USB                      Discover all the devices connected by USB. Records the",
    "                               device information into the settings for that device.",
    "",
    "-D -t USB -d 0F5849A           Discover settings of the specific device (serial number 0x40F5849A)",
    "",
    "-G -d 40F5849A                 Get the latest firmware for the given device.",
    "                               Downloads the firmware file into the updater specific device directory.",
    "",
    "-U -d 40F5849A                 Update the firmware on the specific device.",
    "                               Without other options, this command will try to locate",
    "                               the latest firmware version to be used for updating the device.",
    "",
    "-G -d 40F5849A -b 99528558     Get the specified build's firmware for the given device.",
    "                               Downloads the firmware file into the updater's specific",
    "                               device directory with the build number as the filename.",
    "",
    "-G -U -d 40F5849A              Get the latest firmware for the given device.",
    "                               Downloads the firmware file into the updater specific",
    "                               device directory. After download, update the firmware",
    "                               using the latest release.",
    "",
    "-U -t RECOVER -s /dev/serial   Update the firmware as described above, but uses the serial interface",
    "                               in communicating with the device to install the latest firmware.",
    "",
    " Sample usage for network discovery and updates:",
    "",
    "-D -r D272031D                 Discover all devices connected to the I2C Moravenix network",
    "                               of the given routing device D272031D.",
    "",
    "-G -U -d 2181F0EE -r D272031D",
    "                               Get and Update to the latest firmware for device 2181F0EE",
    "                               indirectly through routing device D272031D.",
    "",
};

namespace {

// N is deduced from the array, so each section prints exactly its own lines.
template <size_t N>
void sPrintLines(const char* const (&lines)[N]) {
    for (const char* line : lines) {
        std::fputs(line, stderr);
        std::fputc('\n', stderr);
    }
}

}  // namespace

// main passes debugMaskGiven and helpRequested. For example, "-h" prints sections 1, 2 and 4. "-X
// 1 -h" adds section 3, while "-h -X 1" does not, because parsing stops at -h.
void _display_usage(bool extended, bool full) {
    // The short usage names the program where its text holds "%s".
    for (const char* line : kUsageSection1) {
        // Only the first "%s" in a line is replaced.
        const char* slot = std::strstr(line, "%s");
        if (slot == nullptr) {
            std::fputs(line, stderr);
        } else {
            // The text before the slot is printed, then the name, then the rest. For example, "%s
            // <-B ..." becomes "Updater <-B ...".
            std::fprintf(stderr, "%.*s%s%s", static_cast<int>(slot - line), line, "Updater", slot + 2);
        }
        std::fputc('\n', stderr);
    }
    // Without full, only the short form is shown.
    if (!full) return;
    sPrintLines(kUsageSection2);
    if (extended) sPrintLines(kUsageSection3);
    sPrintLines(kUsageSection4);
}
