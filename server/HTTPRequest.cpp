#include "HTTPRequest.h"

#include <curl/curl.h>

#include <strings.h>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "Log.h"

HTTPLimits HTTPRequest::limits;

namespace {

// One transfer's body and its bound.
struct Receiver {
    HTTPResponse& response;
    uint64_t limit;
    bool tooLarge = false;
};

size_t _rcv_data(char* data, size_t size, size_t count, void* reference) {
    auto* receiver = static_cast<Receiver*>(reference);
    HTTPResponse* response = &receiver->response;
    const size_t bytes = size * count;
    Log::log(DEBUG_ServerComm, "rcv_data called (..., %d, %d, %08X) [%100.*s]\n", static_cast<int>(size),
             static_cast<int>(count), static_cast<unsigned>(reinterpret_cast<uintptr_t>(response) & 0xFFFFFFFFu),
             static_cast<int>(std::min<size_t>(bytes, 100)), data);
    // A body that does not announce its length (chunked, or ended by closing) is held to
    // the bound here; returning short ends the transfer.
    if (bytes > receiver->limit - std::min<uint64_t>(receiver->limit, response->get_response().size())) {
        receiver->tooLarge = true;
        Log::log(DEBUG_ServerComm, "rcv_data returns %d\n", 0);
        return 0;
    }
    response->process(data, bytes);
    Log::log(DEBUG_ServerComm, "rcv_data returns %d\n", static_cast<int>(bytes));
    return bytes;
}

// Reserves the body's room once its announced length is known, so that a large reply is
// not copied again and again while it grows. Bounded: the length is the peer's claim.
size_t _rcv_header(char* data, size_t size, size_t count, void* reference) {
    constexpr size_t kMostReserved = 64u << 20;
    const size_t bytes = size * count;
    static constexpr char kName[] = "content-length:";
    if (bytes > sizeof kName - 1 && strncasecmp(data, kName, sizeof kName - 1) == 0) {
        const unsigned long long length =
            std::strtoull(std::string(data + sizeof kName - 1, bytes - (sizeof kName - 1)).c_str(), nullptr, 10);
        auto* receiver = static_cast<Receiver*>(reference);
        if (length > 0 && length <= kMostReserved && length <= receiver->limit) {
            receiver->response.get_response().reserve(static_cast<size_t>(length));
        }
    }
    return bytes;
}

// libcurl's global state is set up once, before the first handle, from whichever thread
// makes the first request.
void sInitialiseLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Sets the options of one transfer, stopping at the first that is refused.
CURLcode sSetOptions(CURL* curl, const std::string& url, Receiver& receiver, const HTTPBound& bound, char* errorText) {
    CURLcode rc = curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, _rcv_data);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_WRITEDATA, &receiver);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, _rcv_header);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_HEADERDATA, &receiver);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    // The user names the URL: only the web protocols may serve it.
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // The peer's certificate chain and host name are both checked: firmware from an
    // unverified peer could be anyone's.
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_SSL_VERIFYSTATUS, 0L);
    const char* caFile = std::getenv(UPDATER_CA_FILE_VARIABLE);
    if (rc == CURLE_OK && caFile != nullptr && caFile[0] != '\0') rc = curl_easy_setopt(curl, CURLOPT_CAINFO, caFile);
    // A server that stops answering ends the request instead of blocking it for ever.
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, HTTPRequest::limits.connectSeconds);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, HTTPRequest::limits.lowSpeedBytes);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, HTTPRequest::limits.lowSpeedSeconds);
    // ...and one that keeps sending just fast enough ends at the request's deadline.
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_TIMEOUT, bound.totalSeconds);
    // A reply that announces a length beyond the bound is refused before its body comes.
    if (rc == CURLE_OK) {
        rc = curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(bound.replyBytes));
    }
    // Time limits must not use signals: a download runs on a worker thread.
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Larger pieces for a BIRD file of several megabytes (the default is 16 KiB).
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 128L * 1024);
    return rc;
}

}  // namespace

bool HTTPTransferError::CertificateProblem() const {
    return code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CACERT_BADFILE;
}

bool HTTPTransferError::TooLarge() const { return code == CURLE_FILESIZE_EXCEEDED; }

std::string HTTPRequest::BuildURL(const std::string& url, const std::map<std::string, std::string>& parameters) {
    std::string full = url;
    if (parameters.empty()) return full;
    full += '?';
    for (const auto& [key, value] : parameters) {
        full += key;
        full += '=';
        full += value;
        full += '&';
    }
    return full;
}

HTTPResponse HTTPRequest::GET(const std::string& url, const std::map<std::string, std::string>& parameters,
                              const HTTPBound& bound) {
    sInitialiseLibrary();
    CURL* curl = curl_easy_init();
    const std::string full = BuildURL(url, parameters);
    HTTPResponse response(full);
    if (curl == nullptr) throw std::runtime_error("Could not create curl instance");

    char errorText[CURL_ERROR_SIZE] = {0};
    Receiver receiver{response, bound.replyBytes};
    CURLcode rc = sSetOptions(curl, full, receiver, bound, errorText);
    const auto start = std::chrono::steady_clock::now();
    if (rc == CURLE_OK) {
        Log::log(DEBUG_ServerComm, "GET(%s)\n", full.c_str());
        rc = curl_easy_perform(curl);
    }
    long status = 0;
    if (rc == CURLE_OK) rc = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // A time-out at the request's whole time is its deadline, not the connection or
    // low-speed limit. libcurl's clock may run a little ahead of this one: a quarter of a
    // second is allowed for that.
    const bool pastDeadline =
        rc == CURLE_OPERATION_TIMEDOUT && std::chrono::steady_clock::now() - start + std::chrono::milliseconds(250) >=
                                              std::chrono::seconds(bound.totalSeconds);
    curl_easy_cleanup(curl);
    if (receiver.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
        const std::string detail = "the reply is larger than " + std::to_string(bound.replyBytes) + " bytes";
        throw HTTPTransferError(CURLE_FILESIZE_EXCEEDED, curl_easy_strerror(CURLE_FILESIZE_EXCEEDED), detail);
    }
    if (rc != CURLE_OK) {
        HTTPTransferError error(rc, curl_easy_strerror(rc), errorText);
        error.pastDeadline = pastDeadline;
        throw error;
    }
    response.set_status(status);
    return response;
}
