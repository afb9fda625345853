// Entry point: parses the command line, settles the store directory and runs the requested
// commands in a fixed order: -N, -G, then the first of -D, -U, -B, -L, -J.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "AppVersion.h"
#include "BuildPath.h"
#include "CLI_Display.h"
#include "Log.h"
#include "Parameters.h"
#include "ResultPrinters.h"
#include "Updater.h"
#include "aDirectory.h"

namespace {

// Joins the store directory: the -i directory, or the home directory's ".telvarin", then
// "updater"; creates it when missing. Returns false when main must end with status 1.
bool sSettleStoreDirectory(UpdaterDisplayInterface& display, Parameters& params) {
    if (params.storeRoot.empty()) {
        char home[2048] = {0};
        aErr err = aDirectory_GetHomeDirectory(home, sizeof home);
        home[sizeof home - 1] = '\0';
        if (err != aErrNone) {
            Log::log(DEBUG_APP, "Updater: FailedaDirectory_GetHomeDirectory()==> %d\n", static_cast<int>(err));
            return false;
        }
        params.storeRoot = BuildPath(home, ".telvarin", nullptr);
    }
    params.storeRoot = BuildPath(params.storeRoot.c_str(), "updater", nullptr);
    if (aDirectory_Ensure(params.storeRoot.c_str(), 0755) != aErrNone) {
        display.message(ERROR, "Could not find updater directory at %s", params.storeRoot.c_str());
        return false;
    }
    return true;
}

// A build text that does not convert (only the empty one) lets the update choose the build.
uint32_t sBuildNumber(const std::string& text) {
    try {
        return static_cast<uint32_t>(std::stoul(text));
    } catch (const std::exception&) {
        return 0;
    }
}

// The list commands need a device; without one they explain and show the short usage.
bool sRequireSerial(UpdaterDisplayInterface& display, const Parameters& params, const char* message) {
    if (params.serialNumber != 0) return true;
    display.message(ERROR, "%s", message);
    _display_usage(false, false);
    return false;
}

// Whether standard output is a terminal, on which a progress bar may hold the line.
bool sOutputOnTerminal = false;

// Ctrl-C: an update that it cuts off while the module runs its loader says so and what to do,
// then the program ends as the signal's default action ends it.
void sOnInterrupt(int signal) {
    if (const char* notice = Updater::InterruptNotice()) {
        // What the writes return is of no use: the program ends either way.
        [[maybe_unused]] ssize_t written = sOutputOnTerminal ? write(STDOUT_FILENO, "\n", 1) : 0;
        written = write(STDERR_FILENO, notice, std::strlen(notice));
    }
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

}  // namespace

int main(int argc, char** argv) {
    Parameters params;
    CLI_Display display;
    Log::SetOutput(stderr);

    if (_get_params(display, argc, argv, params) != 0) {
        display.message(INFO, "%s (%s)", APP_NAME, APP_VERSION_TEXT);
        _display_usage(false, false);
        _release_params(params);
        return 1;
    }
    display.message(INFO, "%s (%s)", APP_NAME, APP_VERSION_TEXT);

    if (params.commands.IsSet(HELP) || params.commands.Value() == 0) {
        _display_usage(params.debugMaskGiven, params.helpRequested);
        _release_params(params);
        return 0;
    }

    if (!sSettleStoreDirectory(display, params)) return 1;

    Updater updater(params.serverUrl, params.storeRoot, display);
    int status = 0;

    if (params.commands.IsSet(FINGERPRINT)) {
        if (params.serialPort.empty()) {
            display.message(ERROR, "Must specify the serial port used for connecting");
            return 1;
        }
        Fingerprint fingerprint;
        if (updater.Get_Fingerprint(fingerprint, params.serialPort, PLACEHOLDER_SERIAL_NUMBER, params.birdFile,
                                    params.baudRate, true)) {
            _display_fingerprint(display, fingerprint);
        } else {
            display.message(ERROR, "Got no response from chip");
            status = 1;
        }
    }

    if (params.commands.IsSet(GET_BUILD)) {
        if (params.serialNumber == 0) {
            display.message(ERROR, "-G must specify a specific device via -d");
            display.message(ERROR, "--help for usage information");
            return 1;
        }
        display.message(INFO, "Retrieving firmware for device with serial number %08X", params.serialNumber);
        if (params.buildNumber.empty()) {
            display.message(INFO, "No build specified");
            display.message(INFO, "Using Latest build");
        } else {
            display.message(INFO, "Retrieving firmware build %s", params.buildNumber.c_str());
        }
        uint32_t build = updater.Download_Firmware(params.serialNumber, params.buildNumber, params.override, false);
        if (build != 0) {
            params.buildNumber = std::to_string(build);
            status = 0;
        } else {
            status = 1;
        }
    }

    if (params.commands.IsSet(DISCOVER)) {
        uint32_t type = 0;
        if (params.transportGiven && params.transport != TRANSPORT_RECOVER)
            type = static_cast<uint32_t>(params.transport);
        if (params.routerSerialNumber != 0) {
            display.message(INFO, "Searching for Moravenix Network devices connected to %08X",
                            params.routerSerialNumber);
            std::vector<DeviceInfo> list = updater.Discover_MVNetwork_Devices(params.routerSerialNumber, type);
            _display_device_list(display, list, type);
        } else {
            display.message(INFO, "Searching for Moravenix devices");
            if (type == 0) type = TRANSPORT_USB;
            std::vector<DeviceInfo> list = updater.Discover_Devices(type);
            _display_device_list(display, list, type);
        }
        return 0;
    }

    if (params.commands.IsSet(UPDATE)) {
        uint32_t build = sBuildNumber(params.buildNumber);
        updater.Set_UEIBytes_Load(params.useUEIBytes);
        bool ok;
        if (params.transport == TRANSPORT_RECOVER) {
            ok = updater.Recover_Firmware(params.serialPort, build, params.baudRate, params.serialNumber,
                                          params.birdFile, params.override);
        } else {
            if (params.serialNumber == 0) {
                display.message(ERROR, "Must specify the specific device to be updated");
                return 1;
            }
            sOutputOnTerminal = isatty(STDOUT_FILENO) == 1;
            std::signal(SIGINT, sOnInterrupt);
            ok = updater.Update_Firmware(params.serialNumber, build, params.birdFile, params.moduleAddress,
                                         params.routerSerialNumber, params.override);
        }
        return ok ? 0 : 1;
    }

    if (params.commands.IsSet(BUILD_LIST)) {
        if (!sRequireSerial(display, params, "Error must supply a serial number for the List Builds command")) return 1;
        _display_builds(display, updater.Get_BuildList(params.serialNumber), params.serialNumber);
        return 0;
    }

    if (params.commands.IsSet(LOCAL_BUILD_LIST)) {
        if (!sRequireSerial(display, params, "Error must supply a serial number for the List Local Builds command")) {
            return 1;
        }
        _display_builds(display, updater.Get_BuildListLocal(params.serialNumber), params.serialNumber);
        return 0;
    }

    if (params.commands.IsSet(GET_JWT)) {
        if (!sRequireSerial(display, params, "Error must supply a serial number for the Get JWT command")) return 1;
        _display_jwt(display, updater.Get_JWT(params.serialNumber));
        return 0;
    }

    _release_params(params);
    return status;
}
