// The Updater operations that talk to the update server about builds (download, build
// list, feature token), the listing of the stored builds, and the build-list printer.
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Base64.h"
#include "BirdFile.h"
#include "HTTPRequest.h"
#include "KeyValueStore.h"
#include "Log.h"
#include "UpdateServerRequest.h"
#include "Updater.h"
#include "UpdaterInternal.h"
#include "UpdaterStore.h"

namespace {

constexpr const char* kSpinnerLabel = "Downloading";
// The spinner is redrawn each time this period passes without the download finishing.
constexpr auto kSpinnerPeriod = std::chrono::milliseconds(100);

// Pings the server; on failure says so, and why when its certificate was refused.
bool sServerAnswers(Updater& updater) {
    // The first message appears on every failure. The certificate hint appears only when ping left
    // a reason in certificateProblem.
    std::string certificateProblem;
    if (UpdateServerRequest::ping(updater.serverUrl.c_str(), &certificateProblem)) return true;
    updater.display.message(ERROR, "Server request failed for %s", updater.serverUrl.c_str());
    if (!certificateProblem.empty()) {
        updater.display.message(ERROR,
                                "The update server's certificate was not accepted (%s). To trust a private CA, "
                                "name its certificate file in the environment variable " UPDATER_CA_FILE_VARIABLE ".",
                                certificateProblem.c_str());
    }
    return false;
}

// True only when the server's build list for the serial number has a key that parses to exactly
// build. A failed list request counts as not valid. Keys that do not parse are logged and compared
// as 0.
bool _valid_build(uint32_t serialNumber, uint32_t build, const std::string& serverUrl) {
    BuildMap builds;
    if (!UpdateServerRequest::GetBuildList(serialNumber, builds, serverUrl.c_str())) return false;
    for (const auto& entry : builds) {
        uint32_t listed = 0;
        if (!_convert_build(entry.first, listed)) {
            Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", entry.first.c_str());
            listed = 0;
        }
        if (listed == build) return true;
    }
    return false;
}

// What the download worker shares with the calling thread. The worker writes only result
// and the promise; the caller reads result after the future is ready and the worker joined.
struct DownloadTask {
    // updater, done and result refer to the caller's objects, which must outlive the worker;
    // Download_Firmware joins the thread before it returns.
    Updater& updater;
    std::promise<bool>& done;
    uint32_t serialNumber;
    std::string firmwareId;
    std::string build;
    std::string& result;
    bool noCal;
};

// The task is passed by value into the thread, so its strings are copies. The promise receives
// GetBuild's success, while the file text lands in the caller's string through result.
void sFetch(DownloadTask task) {
    task.done.set_value(UpdateServerRequest::GetBuild(task.serialNumber, task.firmwareId, task.build, task.result,
                                                      task.updater.serverUrl.c_str(), task.noCal));
}

}  // namespace

bool _convert_build(const std::string& text, uint32_t& build) {
    try {
        // Parses in base 10 and accepts trailing text, so "12ab" yields 12. Text that does not
        // start with a number throws and gives false. The cast keeps the low 32 bits, so
        // 4294967297 becomes 1.
        build = static_cast<uint32_t>(std::stoull(text, nullptr, 10));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

uint32_t Updater::Download_Firmware(uint32_t serialNumber, const std::string& buildText, bool override, bool noCal,
                                    BirdUse use) {
    uint32_t build = 0;
    // An empty buildText leaves build at 0, which asks for the newest build; a non-empty one must
    // parse.
    if (!buildText.empty() && !_convert_build(buildText, build)) {
        display.message(ERROR, "Build number '%s' must be an number", buildText.c_str());
        return 0;
    }
    if (serialNumber == 0) {
        display.message(ERROR, "Serial Number must be non-zero");
        return 0;
    }
    // Checked before the store is opened, so an unreachable server creates no store entry.
    if (!sServerAnswers(*this)) return 0;

    std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, storeDirectory, "Download_Firmware");
    if (!store) return 0;
    UpdaterStoreItem device;
    // A device missing from the store is added, which creates its directory; a throw from that is
    // reported and ends the download.
    if (!store->FindDevice(serialNumber, &device)) {
        Log::log(DEBUG_APP, "Could not find device in our update history.\n");
        try {
            device = store->AddDevice(serialNumber);
        } catch (const std::runtime_error&) {
            display.message(ERROR, "Could not create directory for storing BIRD file");
            return 0;
        }
    }

    // Asked also when the caller names the build: the fetch needs the firmware identifier.
    std::string newest, firmwareId;
    if (!UpdateServerRequest::QueryBuild(serialNumber, newest, firmwareId, serverUrl.c_str())) {
        display.message(ERROR, "No build information for device");
        return 0;
    }
    // The server's newest build is used only when the caller named none. If it does not parse,
    // build stays 0 and the download goes on with 0.
    if (build == 0 && !_convert_build(newest, build)) {
        Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", newest.c_str());
        build = 0;
    }
    display.message(INFO, "Retrieving build %u", build);

    // override skips only the build-list check; the header check and the refusal check below still
    // run.
    if (!override) {
        display.message(INFO, "Validating build %u with server", build);
        if (!_valid_build(serialNumber, build, serverUrl)) {
            display.message(ERROR, "No valid build %u", build);
            return 0;
        }
        display.message(INFO, "Build %u is valid", build);
    } else {
        display.message(INFO, "Override specified, skipping validation of build %u", build);
    }

    std::string text;
    std::promise<bool> done;
    std::future<bool> fetched = done.get_future();
    // The worker fetches while this thread redraws the spinner. get() returns the fetch's success,
    // and join() comes before any read of text. A failed fetch is only reported here; the
    // empty-text check below is what stops the download.
    std::thread worker(sFetch, DownloadTask{*this, done, serialNumber, firmwareId, std::to_string(build), text, noCal});
    display.update_spinner(true, kSpinnerLabel);
    while (fetched.wait_for(kSpinnerPeriod) != std::future_status::ready) display.update_spinner(true, kSpinnerLabel);
    display.update_spinner(false, kSpinnerLabel);
    if (!fetched.get()) display.message(ERROR, "Download failed");
    worker.join();

    if (text.empty()) {
        display.message(ERROR, "Failed to retrieve a valid BIRD file");
        return 0;
    }
    // Only a whole, valid BIRD file is stored and recorded: anything else would be taken
    // for the device's firmware by the next update.
    // Decoded in place: the text is not needed again.
    if (!base64_decode_in_place(text)) {
        display.message(ERROR, "Failed to retrieve a valid BIRD file: the server's data is not Base64");
        return 0;
    }
    // bytes and count point into text, which must stay unchanged until the file has been written.
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const size_t count = text.size();
    // Judged as the store's reader and the operation that reads it back judge it: a file they
    // would refuse is not stored, so that a good copy of the same build and the history stay.
    {
        BirdFile file;
        // VerifyHeader rejects a bad header before LoadData parses the whole file; the scoped
        // BirdFile is released before the write.
        if (!BirdFile::VerifyHeader(bytes, count) || !file.LoadData(bytes, count)) {
            display.message(ERROR, "Failed to retrieve a valid BIRD file: build %u is not a BIRD file", build);
            return 0;
        }
        const std::string refusal = _bird_refusal(file, use);
        if (!refusal.empty()) {
            display.message(ERROR, "Failed to retrieve a valid BIRD file: build %u: %s", build, refusal.c_str());
            return 0;
        }
    }
    const std::string name = UpdaterStore::BuildFileName(build);
    aErr err = device.WriteFile(name, bytes, count);
    if (err != aErrNone) {
        display.message(ERROR, "Failed to write file with %d", static_cast<int>(err));
        return 0;
    }
    // The latest-download name and the time are recorded only after WriteFile succeeded, so this
    // key never names a file that failed to write.
    device.settings.Add(UpdaterStore::KEY_LATEST_DOWNLOAD, name);
    device.settings.Add(UpdaterStore::KEY_LAST_DOWNLOAD_DATE, KeyValueStore::CurrentTime());
    device.settings.Save(nullptr);
    return build;
}

BuildMap Updater::Get_BuildList(uint32_t serialNumber) {
    BuildMap builds;
    if (!sServerAnswers(*this)) return builds;
    // On failure the message is shown, and builds is returned as GetBuildList left it.
    if (!UpdateServerRequest::GetBuildList(serialNumber, builds, serverUrl.c_str())) {
        display.message(ERROR, "Failed to retrieve builds for %08X", serialNumber);
    }
    return builds;
}

std::string Updater::Get_JWT(uint32_t serialNumber) {
    std::string token;
    if (!sServerAnswers(*this)) return token;
    if (!UpdateServerRequest::GetDeviceJWT(serialNumber, token, serverUrl.c_str())) {
        display.message(ERROR, "Failed to retrieve jwt for %08X", serialNumber);
    }
    return token;
}

BuildMap Updater::Get_BuildListLocal(uint32_t serialNumber) {
    BuildMap builds;
    std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, storeDirectory, "Get_BuildListLocal");
    if (!store) return builds;
    std::vector<UpdaterStoreItem> items;
    store->FindLocalBuilds(serialNumber, items);
    // Every stored item yields an entry keyed by its build text. The version stays empty when the
    // item is invalid, fails VerifyFile, has no version, or throws while loading.
    for (const UpdaterStoreItem& item : items) {
        const std::string key = UpdaterStore::BuildText(item.name);
        std::string version;
        if (item.IsValid()) {
            const std::string path = item.basePath + "/" + item.name;
            if (BirdFile::VerifyFile(path)) {
                try {
                    version = BirdFile(path).GetVersion();
                    if (!version.empty()) {
                        // The line names only the path; its "Version:" is left without a value.
                        Log::log(DEBUG_Updater, "Found VERSION in birdfile: %s - Version: \n", path.c_str());
                    }
                } catch (const std::runtime_error&) {
                    version.clear();
                }
            } else {
                Log::log(DEBUG_Updater, "Could NOT file VERSION in birdfile: %s\n", path.c_str());
            }
        }
        builds.emplace(key, version);
    }
    return builds;
}

// SortBuildsByVersion orders the rows. Each column is padded and cut to 15 characters, so longer
// build or version text is truncated.
void _display_builds(UpdaterDisplayInterface& display, const BuildMap& builds, uint32_t serialNumber) {
    if (builds.empty()) {
        display.message(INFO, "No builds found for device [%08X]", serialNumber);
        return;
    }
    display.message(INFO, "Build List for device [%08X]:\n", serialNumber);
    display.message(INFO, "%-15.15s\t%-15.15s", "Build", "Version");
    for (const auto& [build, version] : UpdateServerRequest::SortBuildsByVersion(builds)) {
        display.message(INFO, "%-15.15s\t%-15.15s", build.c_str(), version.c_str());
    }
}
