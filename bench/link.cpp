// Link engine over TCP to the virtual module: request/reply round trips per second beside
// a bare socket ping-pong of the same packets with the same module (the limit on this
// machine), printed as a ratio; a loopback echo between two threads shows the socket cost
// alone. And the CPU time an idle open link takes over 5 s.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>

#include "aLink.h"
#include "virtual_module.h"

namespace {

constexpr uint32_t kSerial = 0x5A5A0B0B;
constexpr uint8_t kAddress = 4;
const uint8_t kQuery[] = {0x03, 0x48, 0x20};  // model get: 5 bytes out, 6 bytes back
constexpr size_t kRequestSize = 5;
constexpr size_t kReplySize = 6;

double gLinkRate = 0;
double gBareRate = 0;
double gEchoRate = 0;

VirtualModule& module() {
    static VirtualModule instance(kSerial, kAddress);
    return instance;
}

bool isModelReply(const aPacket* packet, void*) {
    return packet->address == kAddress && packet->length == 4 && packet->data[0] == 3;
}

uint32_t openLink() {
    if (!module().port()) return 0;
    uint32_t id = aLink_CreateTCPIP(kSerial, htonl(INADDR_LOOPBACK), module().port());
    if (id && aLink_Sync(id) != aErrNone) aLink_Destroy(&id);
    return id;
}

void BM_LinkRoundTrip(benchmark::State& state) {
    uint32_t id = openLink();
    if (!id) {
        state.SkipWithError("no link to the virtual module");
        return;
    }
    aPacket* request = aPacket_CreateWithData(kAddress, sizeof kQuery, kQuery);
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        aLink_PutPacket(id, request);
        aPacket* reply = aLink_AwaitFirst(id, isModelReply, nullptr, 1000);
        if (!reply) {
            state.SkipWithError("no reply");
            break;
        }
        aPacket_Destroy(&reply);
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    gLinkRate = double(state.iterations()) / seconds;
    state.SetItemsProcessed(state.iterations());
    aPacket_Destroy(&request);
    aLink_Destroy(&id);
}

// Reads one whole packet from a blocking socket; false when the connection ends.
bool readPacket(int fd, uint8_t* packet) {
    if (recv(fd, packet, 2, MSG_WAITALL) != 2) return false;
    return packet[1] == 0 || recv(fd, packet + 2, packet[1], MSG_WAITALL) == ssize_t(packet[1]);
}

// The same request and reply with the same module over a plain blocking socket: what
// the link engine costs on top of the module and the network path.
void BM_BareSocketPingPong(benchmark::State& state) {
    if (!module().port()) {
        state.SkipWithError("no virtual module");
        return;
    }
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(module().port());
    int on = 1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        state.SkipWithError("cannot connect to the virtual module");
        close(fd);
        return;
    }
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const uint8_t request[kRequestSize] = {kAddress, 3, 3, 0x48, 0x20};
    uint8_t packet[32];
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        send(fd, request, sizeof request, MSG_NOSIGNAL);
        bool replied = false;
        while (!replied && readPacket(fd, packet)) replied = packet[1] == 4 && packet[2] == 3;  // heartbeats pass by
        if (!replied) {
            state.SkipWithError("no reply");
            break;
        }
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    gBareRate = double(state.iterations()) / seconds;
    state.SetItemsProcessed(state.iterations());
    close(fd);
}

// The socket alone: a loopback TCP connection to a thread that answers each 5-byte
// request with 6 bytes, both ends blocking.
void BM_LoopbackEcho(benchmark::State& state) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener, 1);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);

    std::thread echo([listener] {
        int peer = accept(listener, nullptr, nullptr);
        int on = 1;
        setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        uint8_t buffer[kRequestSize];
        const uint8_t reply[kReplySize] = {kAddress, 4, 3, 8, 0, 19};
        while (recv(peer, buffer, sizeof buffer, MSG_WAITALL) == ssize_t(sizeof buffer))
            send(peer, reply, sizeof reply, MSG_NOSIGNAL);
        close(peer);
    });
    int client = socket(AF_INET, SOCK_STREAM, 0);
    connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
    int on = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const uint8_t request[kRequestSize] = {kAddress, 3, 3, 0x48, 0x20};
    uint8_t reply[kReplySize];

    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        send(client, request, sizeof request, MSG_NOSIGNAL);
        if (recv(client, reply, sizeof reply, MSG_WAITALL) != ssize_t(sizeof reply)) {
            state.SkipWithError("echo failed");
            break;
        }
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    gEchoRate = double(state.iterations()) / seconds;
    state.SetItemsProcessed(state.iterations());
    close(client);
    echo.join();
    close(listener);
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU time of the whole process (the link's reader and writer threads; the caller
// sleeps) while one synchronised link sits idle for 5 s, in percent of one core.
void BM_IdleLinkCpu(benchmark::State& state) {
    uint32_t id = openLink();
    if (!id) {
        state.SkipWithError("no link to the virtual module");
        return;
    }
    double percent = 0;
    for (auto _ : state) {
        double before = cpuSeconds();
        auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(5));
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        percent = 100.0 * (cpuSeconds() - before) / wall;
    }
    state.counters["cpu_percent_of_core"] = percent;
    std::printf("idle link: %.2f %% of one core over 5 s (aim: below 2 %%)\n", percent);
    aLink_Destroy(&id);
}

BENCHMARK(BM_LoopbackEcho)->MinTime(2.0);
BENCHMARK(BM_BareSocketPingPong)->MinTime(2.0);
BENCHMARK(BM_LinkRoundTrip)->MinTime(2.0);
BENCHMARK(BM_IdleLinkCpu)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    if (gLinkRate > 0 && gBareRate > 0)
        std::printf(
            "round trips per second with the module: link %.0f, bare socket %.0f, ratio %.2f "
            "(aim: at least 0.50)\n",
            gLinkRate, gBareRate, gLinkRate / gBareRate);
    if (gLinkRate > 0 && gEchoRate > 0)
        std::printf("loopback echo between two threads: %.0f round trips per second (link / echo %.2f)\n", gEchoRate,
                    gLinkRate / gEchoRate);
    benchmark::Shutdown();
    return 0;
}
