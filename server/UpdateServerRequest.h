// The update server's request protocol: GET requests to one URL told apart by an "op"
// parameter, each answered by plain text whose first line begins with "ok" on success.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "BirdFile.h"
#include "HTTPRequest.h"

#define UPDATE_SERVER_HOST "update.moravenix.com"
#define UPDATE_SERVER_URL_HTTPS "https://" UPDATE_SERVER_HOST "/cgi/u"
#define UPDATE_SERVER_URL_HTTP "http://" UPDATE_SERVER_HOST "/cgi/u"

// Build-number text to version text, ordered as text.
using BuildMap = std::map<std::string, std::string>;
// (build, version) pairs, newest version first.
using SortedBuildList = std::vector<std::pair<std::string, std::string>>;

// What the requests may take. Every reply but a build is a few lines; a build is the
// Base64 text of a BIRD file, up to the largest file the store's reader takes.
struct UpdateServerBounds {
    HTTPBound reply{1u << 20, 120};
    HTTPBound build{4 * ((BIRD_FILE_MAX_SIZE + 2) / 3) + 64, 3600};
};

// Every operation is one GET and the parsing of its reply. Failures are false, explained
// only in the diagnostic log; nothing throws. A null url means default_url.
class UpdateServerRequest {
public:
    static const char* const default_url;
    // Process-wide; tests narrow them with a ScopedSetting.
    static UpdateServerBounds bounds;

    // certificateProblem, when given, receives libcurl's message when the server's
    // certificate was refused (and is left alone otherwise).
    static bool ping(const char* url, std::string* certificateProblem = nullptr);
    // Stores the newest build and the firmware identifier, each only when present.
    static bool QueryBuild(uint32_t serial, std::string& build, std::string& firmwareId, const char* url);
    // Stores the Base64 text of the BIRD file (empty when the reply carries none).
    static bool GetBuild(uint32_t serial, const std::string& firmwareId, const std::string& build, std::string& data,
                         const char* url, bool noCal);
    // Clears builds, then fills it.
    static bool GetBuildList(uint32_t serial, BuildMap& builds, const char* url);
    // fingerprint: the chip's four identifier words. Stores serial and build, each only
    // when present.
    static bool GetRecoveryInfo(const uint32_t (&fingerprint)[4], uint32_t& serial, uint32_t& build, const char* url);
    static bool GetDeviceJWT(uint32_t serial, std::string& token, const char* url);

    // Every pair, newest version first; pairs whose versions cannot be compared come last.
    static SortedBuildList SortBuildsByVersion(const BuildMap& builds);
    // The three parts of "a.b.c" (empty parts count), or nothing for any other count.
    static std::vector<std::string> SplitMoravenixVersion(const std::string& text);
};

// What each operation does with a completed exchange: the status and first-line checks,
// then its own lines. The operations above are a GET followed by these.
namespace UpdateServerReply {
bool ping(HTTPResponse& reply);
bool QueryBuild(HTTPResponse& reply, std::string& build, std::string& firmwareId);
bool GetBuild(HTTPResponse& reply, std::string& data);
bool GetBuildList(HTTPResponse& reply, BuildMap& builds);
bool GetRecoveryInfo(HTTPResponse& reply, uint32_t& serial, uint32_t& build);
bool GetDeviceJWT(HTTPResponse& reply, std::string& token);
}  // namespace UpdateServerReply
