// Command line: option table, the parsed Parameters record and the usage text.
#pragma once
#include <cstdint>
#include <string>

#include "UpdateServerRequest.h"
#include "UpdaterDisplayInterface.h"

enum OptionId : int32_t {
    OPT_HELP = 0,
    OPT_COMMAND = 1,
    OPT_PARAMETER = 2,
    OPT_HTTPS = 3,
    OPT_HTTP = 4,
};

enum OptionArgument : uint8_t {
    ARG_NONE = 0,
    ARG_SEPARATE = 1,  // the next word of the command line
};

struct OptionEntry {
    int32_t id;  // -1 ends the table
    const char* text;
    OptionArgument argument;
};

extern const OptionEntry g_rgOptions[];

enum COMMANDS : uint32_t {
    DISCOVER = 0x00000001,
    UPDATE = 0x00000002,
    BUILD_LIST = 0x00000004,
    GET_BUILD = 0x00000008,
    DEVICE_INFO = 0x00000010,
    CHECK_BIRDFILE = 0x00000020,
    FINGERPRINT = 0x00000040,
    COMMAND_Z = 0x00000080,
    GET_JWT = 0x00000100,
    LOCAL_BUILD_LIST = 0x00000200,
    HELP = 0x80000000,
};

class CommandsClass {
public:
    void Set(uint32_t bit) { word |= bit; }
    // True when any bit of the mask is set.
    bool IsSet(uint32_t mask) const { return (word & mask) != 0; }
    uint32_t Value() const { return word; }

private:
    uint32_t word = 0;
};

enum TransportKind : int32_t {
    TRANSPORT_INVALID = 0,
    TRANSPORT_USB = 1,
    TRANSPORT_TCPIP = 2,
    TRANSPORT_RECOVER = 255,
};

struct Parameters {
    CommandsClass commands;
    uint32_t serialNumber = 0;
    uint32_t routerSerialNumber = 0;
    int32_t transport = TRANSPORT_USB;
    bool transportGiven = false;
    std::string serialPort;
    uint32_t baudRate = 115200;
    uint8_t moduleAddress = 0;
    std::string birdFile;
    std::string logMessage;
    std::string buildNumber;  // decimal text, empty when none was given
    bool echoBytes = false;
    std::string serverUrl = UPDATE_SERVER_URL_HTTPS;
    bool optionN = false;
    std::string storeRoot;
    std::string programName;
    std::string logFile = "Updater.log";
    bool override = false;
    bool useUEIBytes = true;
    uint32_t debugMask = 0;
    bool debugMaskGiven = false;
    bool helpRequested = false;
};

// Fills params from the command line. Returns 0 when it is usable, 1 when at least one
// error was reported (every error goes to the display at level ERROR).
int32_t _get_params(UpdaterDisplayInterface& display, int argc, const char* const* argv, Parameters& params);
// Every combination that survived parsing is accepted.
int32_t _validate_params(Parameters& params);
// Frees what the record owns beyond its strings (nothing, for a parsed command line).
void _release_params(Parameters& params);

// Strict conversions: the whole text must be hexadecimal (decimal) digits of a number that
// fits 32 bits, else 0 and end is left untouched; on success end points at the text's end.
// A null end gives 0.
uint32_t _get_hex_arg(const char* text, const char** end);
uint32_t _get_int_arg(const char* text, const char** end);

// Prints the usage on standard error: the short form, and with full the commands and
// samples, plus the extended part when extended is also set.
void _display_usage(bool extended, bool full);
