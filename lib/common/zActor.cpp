/*
 * Names fresh inproc endpoints, joins socket pairs through them, keeps a process-wide table of
 * local server endpoints, and stops actors by signalling their pipe. The endpoint counter and the
 * table are shared by every thread: the counter is atomic, and the table is read and changed only
 * under its own mutex. Stopping sets bounded pipe timeouts, signals, waits for the answer and then
 * destroys the actor.
 */
#include "zActor.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace {
constexpr int kStopWaitMS = 250;
constexpr uint64_t kSignalBase = 0x7766554433221100ULL;  // the value zsock_signal sends
// Names are never reused: an inproc endpoint is released only some time after its socket
// is closed.
std::atomic<uint64_t> gEndpoints{0};

struct LocalEndpoints {
    std::mutex lock;
    std::map<std::pair<uint32_t, uint16_t>, std::string> endpoints;
};

LocalEndpoints& sLocal() {
    static LocalEndpoints* local = new LocalEndpoints;  // lives for the whole process
    return *local;
}
}  // namespace

void zActor_endpoint(char* buffer, size_t size, const char* what) {
    std::snprintf(buffer, size, "inproc://%s-%llu", what, static_cast<unsigned long long>(gEndpoints++));
}

void zActor_publishLocal(uint32_t address, uint16_t port, const char* endpoint) {
    std::lock_guard<std::mutex> lock(sLocal().lock);
    sLocal().endpoints[{address, port}] = endpoint;
}

void zActor_withdrawLocal(uint32_t address, uint16_t port) {
    std::lock_guard<std::mutex> lock(sLocal().lock);
    sLocal().endpoints.erase({address, port});
}

bool zActor_localEndpoint(uint32_t address, uint16_t port, char* endpoint, size_t size) {
    std::lock_guard<std::mutex> lock(sLocal().lock);
    auto found = sLocal().endpoints.find({address, port});
    // The name and its terminator must fit: a 20-character name needs size 21 or more. Otherwise
    // the buffer is left untouched.
    if (found == sLocal().endpoints.end() || !endpoint || found->second.size() >= size) return false;
    std::memcpy(endpoint, found->second.c_str(), found->second.size() + 1);
    return true;
}

bool zActor_pair(zsock_t* bound, zsock_t* connected, const char* what) {
    char endpoint[64];
    zActor_endpoint(endpoint, sizeof endpoint, what);
    // The && means connect is tried only after bind succeeds.
    return zsock_bind(bound, "%s", endpoint) == 0 && zsock_connect(connected, "%s", endpoint) == 0;
}

void zActor_signalWaitDestroy(zactor_t** actor) {
    if (!actor || !*actor) return;
    zsock_t* pipe = zactor_sock(*actor);
    // The timeouts keep an actor that does not answer from blocking the signal or the wait for
    // more than 250 ms.
    zsock_set_sndtimeo(pipe, kStopWaitMS);
    zsock_set_rcvtimeo(pipe, kStopWaitMS);
    zsock_signal(pipe, 0);
    zsock_wait(pipe);
    // Both timeouts go back to infinite (-1) before zactor_destroy uses the same pipe.
    zsock_set_sndtimeo(pipe, -1);
    zsock_set_rcvtimeo(pipe, -1);
    zactor_destroy(actor);
}

bool zActor_isSignal(zmsg_t* message, uint8_t status) {
    if (!message || zmsg_size(message) != 1) return false;
    zframe_t* frame = zmsg_first(message);
    if (zframe_size(frame) != sizeof(uint64_t)) return false;
    uint64_t value = 0;
    std::memcpy(&value, zframe_data(frame), sizeof value);
    // The status is added to the base, so status 1 matches only kSignalBase + 1.
    return value == kSignalBase + status;
}
