/*
 * Each update-server operation builds a query of "op" and its own parameters, sends it as one GET
 * through sRequest, and passes the completed exchange to the matching UpdateServerReply parser.
 * sRequest turns every thrown error into false after logging it, so callers only ever see a
 * boolean. Every parser first runs sAccepted, which requires status 200 and a first line starting
 * with "ok", then reads its fields from the later lines. SortBuildsByVersion turns each version
 * into a numeric key once and stable-sorts on those keys, newest first.
 */
#include "UpdateServerRequest.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "Log.h"

const char* const UpdateServerRequest::default_url = UPDATE_SERVER_URL_HTTP;
// sRequest's default argument reads bounds.reply at each call, so a change to bounds applies to
// every later request.
UpdateServerBounds UpdateServerRequest::bounds;

namespace {

using Query = std::map<std::string, std::string>;
using Lines = std::vector<std::string_view>;

// Eight zero-padded upper-case hex digits: 0x1A2B gives "00001A2B". A uint32_t never needs more
// than eight, so the nine-byte buffer always holds the text and its terminator.
std::string sSerialText(uint32_t serial) {
    char text[9];
    std::snprintf(text, sizeof text, "%08X", serial);
    return text;
}

// The body's non-empty lines, split at "\n".
Lines sSplitLines(const std::string& body) {
    // The views point into body, so they stay valid only while body is alive and unchanged. Empty
    // lines are dropped, so "ok\n\nx" gives "ok", "x" and later line indices count only non-empty
    // lines; a "\r" stays in its line.
    Lines lines;
    size_t start = 0;
    while (start < body.size()) {
        size_t end = body.find('\n', start);
        if (end == std::string::npos) end = body.size();
        if (end > start) lines.emplace_back(body.data() + start, end - start);
        start = end + 1;
    }
    return lines;
}

// The status and first-line checks shared by every operation. On success lines holds the
// body's lines, the "ok" line first.
bool sAccepted(const char* name, HTTPResponse& reply, Lines& lines) {
    if (reply.get_status() != 200) {
        // A failed ping is logged under the name "PING".
        if (std::string_view(name) == "ping") {
            Log::log(DEBUG_ServerComm, "PING ==> [%d] [%s]\n", static_cast<int>(reply.get_status()),
                     reply.get_response().c_str());
        } else {
            Log::log(DEBUG_ServerComm, "%s ==> [%d] [%s]\n", name, static_cast<int>(reply.get_status()),
                     reply.get_response().c_str());
        }
        return false;
    }
    // lines refers into the reply's body; GetBuild relies on this to find its line's offset.
    lines = sSplitLines(reply.get_response());
    // substr keeps only the first two characters, so "okay" is accepted while "o" is not.
    if (lines.empty() || lines[0].substr(0, 2) != "ok") {
        Log::log(DEBUG_ServerComm, "ServerCommClass: %s failed [%s]\n", name, reply.get_request().c_str());
        return false;
    }
    return true;
}

// One GET and the parsing of its reply; a failed transfer is logged and gives false. A
// reply cut off at its bound is also said on the console: the user would otherwise see
// only that the request failed.
template <typename Parse>
bool sRequest(const char* name, const char* url, const Query& parameters, Parse parse,
              std::string* certificateProblem = nullptr, const HTTPBound& bound = UpdateServerRequest::bounds.reply) {
    try {
        HTTPResponse reply =
            HTTPRequest::GET(url != nullptr ? url : UpdateServerRequest::default_url, parameters, bound);
        return parse(reply);
    } catch (const HTTPTransferError& e) {
        Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", name, e.what());
        if (e.TooLarge()) {
            Log::log(0, "Update server: %s abandoned, %s.\n", name, e.detail.c_str());
        } else if (e.PastDeadline()) {
            Log::log(0, "Update server: %s abandoned, no whole reply within %ld s.\n", name, bound.totalSeconds);
        }
        if (certificateProblem != nullptr && e.CertificateProblem()) {
            *certificateProblem = e.detail.empty() ? e.what() : e.detail;
        }
    } catch (const std::exception& e) {
        // A failure to create a handle, or anything the parser throws, reaches only the debug log.
        Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", name, e.what());
    }
    return false;
}

std::string_view sUpTo(std::string_view text, const char* delimiters) {
    // Without a delimiter find_first_of gives npos, and substr then keeps the whole text.
    return text.substr(0, text.find_first_of(delimiters));
}

// Pieces of text between delimiters, runs of delimiters counting as one; the next piece
// starts after `at` and `at` moves past it.
std::string_view sNextToken(std::string_view text, size_t& at, std::string_view delimiters) {
    // With "." as delimiters, "a..b" gives "a" (at becomes 2), then "b" (at becomes 4), then an
    // empty view.
    size_t start = text.find_first_not_of(delimiters, at);
    if (start == std::string_view::npos) {
        at = text.size();
        return {};
    }
    size_t end = text.find_first_of(delimiters, start);
    if (end == std::string_view::npos) end = text.size();
    at = end < text.size() ? end + 1 : end;
    return text.substr(start, end - start);
}

// A version's three parts as numbers (the low 8 bits of each), or none when it has no
// three parts or a part does not convert.
struct VersionKey {
    bool comparable = false;
    std::array<uint8_t, 3> parts{};
};

VersionKey sVersionKey(const std::string& version) {
    VersionKey key;
    std::vector<std::string> parts = UpdateServerRequest::SplitMoravenixVersion(version);
    try {
        if (parts.size() != 3) throw std::invalid_argument("not a version of three parts: " + version);
        // stoi throws on "" or non-digits, so the key stays incomparable. The cast keeps the low 8
        // bits: "300" becomes 44 and "-1" becomes 255. "2.10.3" gives {2, 10, 3}.
        for (size_t i = 0; i < 3; ++i) key.parts[i] = static_cast<uint8_t>(std::stoi(parts[i]));
        key.comparable = true;
    } catch (const std::exception& e) {
        Log::log(DEBUG_ServerComm, "%s: Exception converting version: %s\n", "_sortVersion", e.what());
    }
    return key;
}

// A strict weak ordering: newer versions first, and every version that cannot be compared
// after all those that can, in no particular order among themselves.
bool _sortVersion(const VersionKey& a, const VersionKey& b) {
    // A comparable key sorts before an incomparable one.
    if (a.comparable != b.comparable) return a.comparable;
    // std::array compares element by element, so {2,10,3} comes before {2,9,9}. Two incomparable
    // keys give false both ways and so count as equal.
    return a.comparable && a.parts > b.parts;
}

}  // namespace

bool UpdateServerReply::ping(HTTPResponse& reply) {
    Lines lines;
    return sAccepted("ping", reply, lines);
}

bool UpdateServerReply::QueryBuild(HTTPResponse& reply, std::string& build, std::string& firmwareId) {
    Lines lines;
    if (!sAccepted("QueryBuild", reply, lines)) return false;
    // The build is copied whole, including any trailing "\r"; the firmware identifier is cut at
    // its first "\r".
    if (lines.size() > 1) build = std::string(lines[1]);
    if (lines.size() > 2) firmwareId = std::string(sUpTo(lines[2], "\r\n"));
    return true;
}

bool UpdateServerReply::GetBuild(HTTPResponse& reply, std::string& data) {
    Lines lines;
    if (!sAccepted("GetBuild", reply, lines)) return false;
    // Cleared first so that a reply without a second line leaves data empty.
    data.clear();
    if (lines.size() < 2) return true;
    // Only "\n" ends the line: a "\r" before it stays part of the text. The body, which
    // may be megabytes, is cut down to that line in place rather than copied.
    std::string& body = reply.get_response();
    // For the body "ok\nQUJD\n", the line starts at 3 with length 4. After resize(7) the text is
    // "ok\nQUJD", and erase(0, 3) leaves "QUJD". Once the body is moved out, the reply's body is
    // unspecified.
    const size_t start = static_cast<size_t>(lines[1].data() - body.data());
    const size_t length = lines[1].size();
    data = std::move(body);
    data.resize(start + length);
    data.erase(0, start);
    return true;
}

bool UpdateServerReply::GetBuildList(HTTPResponse& reply, BuildMap& builds) {
    Lines lines;
    if (!sAccepted("GetBuildList", reply, lines)) return false;
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string line(lines[i]);
        if (line.size() < 3) continue;
        Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", "GetBuildList", line.c_str());
        // An entry reads "build;version;...": "1234;2.1.0;x" gives build "1234" and version
        // "2.1.0". Without a ";" the version is empty.
        const size_t end = line.find_first_of(";\r\n");
        const std::string build = line.substr(0, end);
        if (build.empty()) continue;
        std::string version;
        if (end != std::string::npos) version = std::string(sUpTo(std::string_view(line).substr(end + 1), ";\r\n"));
        // emplace never overwrites, so the first line for a build wins.
        builds.emplace(build, version);
        Log::log(DEBUG_ServerComm, "%s [%.10s][%.10s]\n", "GetBuildList", build.c_str(), version.c_str());
    }
    return true;
}

bool UpdateServerReply::GetRecoveryInfo(HTTPResponse& reply, uint32_t& serial, uint32_t& build) {
    Lines lines;
    if (!sAccepted("GetRecoveryInfo", reply, lines)) return false;
    // The first line is kept only for the log.
    const std::string first(lines[0]);
    const std::string second = lines.size() > 1 ? std::string(lines[1]) : std::string();
    const std::string third = lines.size() > 2 ? std::string(lines[2]) : std::string();
    // The serial is read as hex. strtoull stops at the first non-hex character and gives 0 when
    // there are none.
    if (lines.size() > 1) serial = static_cast<uint32_t>(std::strtoull(second.c_str(), nullptr, 16));
    // Base 0 follows the C prefixes: "0x1F" gives 31, "017" gives 15, and anything else is read as
    // decimal.
    if (lines.size() > 2) build = static_cast<uint32_t>(std::strtoull(third.c_str(), nullptr, 0));
    Log::log(DEBUG_ServerComm, "%s [%.20s][%.20s][%.20s]\n", "GetRecoveryInfo", first.c_str(), second.c_str(),
             third.c_str());
    return true;
}

bool UpdateServerReply::GetDeviceJWT(HTTPResponse& reply, std::string& token) {
    Lines lines;
    if (!sAccepted("GetDeviceJWT", reply, lines)) return false;
    if (lines.size() < 2 || lines[1].size() <= 2) return false;
    const std::string line(lines[1]);
    Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", "GetDeviceJWT", line.c_str());
    size_t at = 0;
    // Runs of dots are skipped between parts. In "aa.bb.cc.dd\r", the header is "aa", the payload
    // "bb" and the signature "cc.dd".
    const std::string_view header = sNextToken(line, at, ".");
    const std::string_view payload = sNextToken(line, at, ".");
    // The signature runs to the end of the line and may hold dots itself.
    const std::string_view signature = sNextToken(line, at, "\r\n");
    // Each part needs at least two characters; otherwise token is left unchanged.
    if (header.size() < 2 || payload.size() < 2 || signature.size() < 2) return false;
    token = std::string(header) + "." + std::string(payload) + "." + std::string(signature);
    return true;
}

bool UpdateServerRequest::ping(const char* url, std::string* certificateProblem) {
    return sRequest("ping", url, {{"op", "hi"}, {"rv", "2"}}, UpdateServerReply::ping, certificateProblem);
}

bool UpdateServerRequest::QueryBuild(uint32_t serial, std::string& build, std::string& firmwareId, const char* url) {
    return sRequest("QueryBuild", url, {{"op", "qu"}, {"sn", sSerialText(serial)}},
                    [&](HTTPResponse& reply) { return UpdateServerReply::QueryBuild(reply, build, firmwareId); });
}

bool UpdateServerRequest::GetBuild(uint32_t serial, const std::string& firmwareId, const std::string& build,
                                   std::string& data, const char* url, bool noCal) {
    const Query parameters = {{"op", "bird"},
                              {"sn", sSerialText(serial)},
                              {"fw", firmwareId},
                              {"bld", build},
                              {"no_cal", noCal ? "true" : "false"}};
    // A build is the one reply allowed the larger bounds.build; no certificate message is
    // collected for it.
    return sRequest(
        "GetBuild", url, parameters, [&](HTTPResponse& reply) { return UpdateServerReply::GetBuild(reply, data); },
        nullptr, bounds.build);
}

bool UpdateServerRequest::GetBuildList(uint32_t serial, BuildMap& builds, const char* url) {
    // Cleared before the request, so any failure leaves the map empty.
    builds.clear();
    return sRequest("GetBuildList", url, {{"op", "builds"}, {"sn", sSerialText(serial)}},
                    [&](HTTPResponse& reply) { return UpdateServerReply::GetBuildList(reply, builds); });
}

bool UpdateServerRequest::GetRecoveryInfo(const uint32_t (&fingerprint)[4], uint32_t& serial, uint32_t& build,
                                          const char* url) {
    char words[64];
    // BuildURL does not percent-encode, so the spaces between the words are written already as
    // "%20". Four eight-digit words and three separators make 41 characters, which fit in 64.
    std::snprintf(words, sizeof words, "%08X%%20%08X%%20%08X%%20%08X", fingerprint[0], fingerprint[1], fingerprint[2],
                  fingerprint[3]);
    return sRequest("GetRecoveryInfo", url, {{"op", "fix"}, {"fp", words}, {"brief", "true"}},
                    [&](HTTPResponse& reply) { return UpdateServerReply::GetRecoveryInfo(reply, serial, build); });
}

bool UpdateServerRequest::GetDeviceJWT(uint32_t serial, std::string& token, const char* url) {
    return sRequest("GetDeviceJWT", url, {{"op", "ent_jwt"}, {"sn", sSerialText(serial)}, {"json", "false"}},
                    [&](HTTPResponse& reply) { return UpdateServerReply::GetDeviceJWT(reply, token); });
}

std::vector<std::string> UpdateServerRequest::SplitMoravenixVersion(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t dot = text.find('.', start);
        // Empty parts count: "1..3" gives "1", "", "3", and "" gives a single empty part, which is
        // then cleared.
        parts.push_back(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    if (parts.size() != 3) parts.clear();
    return parts;
}

SortedBuildList UpdateServerRequest::SortBuildsByVersion(const BuildMap& builds) {
    std::vector<std::pair<VersionKey, std::pair<std::string, std::string>>> keyed;
    keyed.reserve(builds.size());
    // Each version is converted once here rather than in every comparison. The map supplies
    // entries in the text order of their builds.
    for (const auto& entry : builds) keyed.emplace_back(sVersionKey(entry.second), entry);
    // Stable, so that equal versions keep the map's order from one run to the next.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return _sortVersion(a.first, b.first); });
    SortedBuildList sorted;
    sorted.reserve(keyed.size());
    // The pairs are moved out, because keyed is not used after this loop.
    for (auto& entry : keyed) sorted.push_back(std::move(entry.second));
    return sorted;
}
