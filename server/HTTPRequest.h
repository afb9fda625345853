// One blocking HTTP or HTTPS GET request through libcurl's easy interface.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>

#include "aScopedSetting.h"

// Names a file of CA certificates that replaces the system's CA store, for an update server
// whose certificate comes from a private CA.
#define UPDATER_CA_FILE_VARIABLE "UPDATER_CA_FILE"

// The outcome of one completed exchange.
class HTTPResponse {
public:
    explicit HTTPResponse(const std::string& request) : request(request) {}

    const std::string& get_request() const { return request; }
    int64_t get_status() const { return status; }
    std::string& get_response() { return response; }
    const std::string& get_response() const { return response; }
    void set_status(int64_t code) { status = code; }
    // Appends count bytes to the body.
    void process(const char* bytes, size_t count) { response.append(bytes, count); }

private:
    std::string request;  // the complete URL, query included
    int64_t status = 0;
    std::string response;  // every byte received, undecoded
};

// A transfer that could not be made. what() is libcurl's text for the code; detail is
// libcurl's message about this transfer (may be empty).
class HTTPTransferError : public std::runtime_error {
public:
    HTTPTransferError(int code, const std::string& text, const std::string& detail)
        : std::runtime_error(text), code(code), detail(detail) {}

    // The server's certificate or host name was not accepted, or the CA file is unusable.
    bool CertificateProblem() const;
    // The reply was larger than the request's bound allows.
    bool TooLarge() const;
    // The whole request took longer than its bound allows.
    bool PastDeadline() const { return pastDeadline; }

    int code;
    std::string detail;
    bool pastDeadline = false;
};

// Time limits of every transfer, so that a server that stops answering ends the request.
struct HTTPLimits {
    long connectSeconds = 20;   // TCP connection and TLS handshake
    long lowSpeedBytes = 1;     // a transfer slower than this many bytes per second...
    long lowSpeedSeconds = 30;  // ...for this long is given up
};

// What one request may take: a server that sends without end, or drips its reply just
// fast enough for the low-speed limit, is cut off all the same.
struct HTTPBound {
    uint64_t replyBytes = 1u << 20;  // the largest body accepted
    long totalSeconds = 120;         // the whole request, connection included
};

class HTTPRequest {
public:
    // Process-wide; set before any request is made (tests narrow them with a ScopedSetting).
    static HTTPLimits limits;

    // The URL followed by "?" and every "key=value&" in key order (nothing for no
    // parameters); keys and values are not percent-encoded.
    static std::string BuildURL(const std::string& url, const std::map<std::string, std::string>& parameters);

    // Returns every completed exchange, whatever its status. Throws std::runtime_error
    // when no transfer handle can be made and HTTPTransferError when the transfer fails,
    // its reply grows past bound.replyBytes or it takes longer than bound.totalSeconds.
    static HTTPResponse GET(const std::string& url, const std::map<std::string, std::string>& parameters,
                            const HTTPBound& bound = HTTPBound{});
};
