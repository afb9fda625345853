// Feeds arbitrary replies to the parsing of all six update-server operations and to the
// Base64 decoder. The first byte picks the HTTP status; the rest is the body. Besides the
// sanitizers' checks: build lists sort into a complete list with every comparable version
// before the others, tokens have three parts, decoded sizes fit the text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Base64.h"
#include "Log.h"
#include "UpdateServerRequest.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The log lines are formatted too, into nowhere.
    Log::SetOutput(std::fopen("/dev/null", "w"));
    Log::ActivatePackage(DEBUG_ServerComm);
    return 0;
}

static void CheckDecoded(const std::string& text) {
    size_t count = 0;
    std::unique_ptr<uint8_t[]> bytes = base64_decode(text.data(), text.size(), &count);
    if (!bytes) return;
    if (text.size() % 4 != 0 || count > text.size() / 4 * 3 || bytes[count] != 0) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const int64_t statuses[] = {200, 200, 200, 404, 503, 0};
    const int64_t status = statuses[data[0] % (sizeof statuses / sizeof statuses[0])];
    const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
    auto reply = [&] {
        HTTPResponse r("http://127.0.0.1/cgi/u?op=fuzz&");
        r.set_status(status);
        r.process(body.data(), body.size());
        return r;
    };

    HTTPResponse r1 = reply();
    UpdateServerReply::ping(r1);

    std::string build, firmware;
    HTTPResponse r2 = reply();
    UpdateServerReply::QueryBuild(r2, build, firmware);

    std::string text;
    HTTPResponse r3 = reply();
    if (UpdateServerReply::GetBuild(r3, text)) CheckDecoded(text);
    CheckDecoded(body);

    BuildMap builds;
    HTTPResponse r4 = reply();
    if (UpdateServerReply::GetBuildList(r4, builds)) {
        const SortedBuildList sorted = UpdateServerRequest::SortBuildsByVersion(builds);
        if (sorted.size() != builds.size()) abort();
        bool incomparableSeen = false;
        for (const auto& [key, version] : sorted) {
            if (key.empty()) abort();
            std::vector<std::string> parts = UpdateServerRequest::SplitMoravenixVersion(version);
            bool comparable = parts.size() == 3;
            for (const std::string& part : parts) {
                try {
                    (void)std::stoi(part);
                } catch (const std::exception&) {
                    comparable = false;
                }
            }
            if (comparable && incomparableSeen) abort();
            incomparableSeen |= !comparable;
        }
    }

    uint32_t serial = 0, recovery = 0;
    HTTPResponse r5 = reply();
    UpdateServerReply::GetRecoveryInfo(r5, serial, recovery);

    std::string token;
    HTTPResponse r6 = reply();
    if (UpdateServerReply::GetDeviceJWT(r6, token)) {
        const size_t first = token.find('.');
        const size_t second = token.find('.', first + 1);
        if (first < 2 || second == std::string::npos || second - first - 1 < 2 || token.size() - second - 1 < 2)
            abort();
    }
    return 0;
}
