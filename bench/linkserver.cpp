// Link sharing against the virtual module: request/reply round trips per second through a
// local link-sharing server beside a direct link to the same module, measured in the same
// run and printed as a ratio; and the aggregate rate of 1, 2, 4 and 8 clients sharing the
// module through one server, each with its own client link on its own thread.
//
// A server answers discovery probes by multicast, so the program runs itself inside a
// private network namespace (scripts/netns); where none can be made it says so and stops.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <limits.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>
#include <vector>

#include "aLink.h"
#include "aLinkSharing.h"
#include "virtual_module.h"

namespace {

constexpr uint32_t kSerial = 0x5A5A0C0C;
constexpr uint8_t kAddress = 4;
constexpr uint8_t cmdECHO = 23;
constexpr auto kSharedRun = std::chrono::seconds(2);

double gDirectRate = 0;
double gServedRate = 0;
std::map<int, double> gSharedRates;

VirtualModule& module() {
    static VirtualModule instance(kSerial, kAddress);
    return instance;
}

uint32_t loopback() { return htonl(INADDR_LOOPBACK); }

// One echo request and its reply, the oldest packet to arrive; false when none came.
bool roundTrip(uint32_t id, aPacket* request) {
    if (aLink_PutPacket(id, request) != aErrNone) return false;
    aPacket* reply = aLink_AwaitPacket(id, 1000);
    bool ok = reply && reply->length == request->length;
    aPacket_Destroy(&reply);
    return ok;
}

aPacket* echoRequest(uint8_t client) {
    const uint8_t data[] = {cmdECHO, client, 0, 0};
    return aPacket_CreateWithData(kAddress, sizeof data, data);
}

// A module link with a server in front of it: the device link and the server's first client.
struct Served {
    Served() {
        if (!module().port()) return;
        device = aLink_CreateTCPIP(kSerial, loopback(), module().port());
        uint32_t interface = loopback();
        if (device) client = aLink_CreateServer(device, &port, &interface, true);
        if (device && !client) aLink_Destroy(&device);
    }
    ~Served() {
        if (client) aLink_Destroy(&client);  // takes the device link and the server with it
    }
    uint32_t device = 0;
    uint32_t client = 0;
    uint16_t port = 0;
};

// Round trips on one link for as long as the benchmark wants them; the rate per second.
double measure(benchmark::State& state, uint32_t id) {
    aPacket* request = echoRequest(1);
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!roundTrip(id, request)) {
            state.SkipWithError("no reply");
            break;
        }
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    aPacket_Destroy(&request);
    state.SetItemsProcessed(state.iterations());
    return double(state.iterations()) / seconds;
}

void BM_DirectLink(benchmark::State& state) {
    uint32_t id = module().port() ? aLink_CreateTCPIP(kSerial, loopback(), module().port()) : 0;
    if (!id) {
        state.SkipWithError("no link to the virtual module");
        return;
    }
    gDirectRate = measure(state, id);
    aLink_Destroy(&id);
}

void BM_ThroughServer(benchmark::State& state) {
    Served served;
    if (!served.client) {
        state.SkipWithError("no server in front of the virtual module");
        return;
    }
    gServedRate = measure(state, served.client);
}

// Clients on threads of their own, each with its own client link, for a fixed time.
void BM_SharedClients(benchmark::State& state) {
    const int clients = int(state.range(0));
    Served served;
    if (!served.client) {
        state.SkipWithError("no server in front of the virtual module");
        return;
    }
    double rate = 0;
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> total{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < clients; ++i)
            threads.emplace_back([&, i] {
                uint32_t id = aLink_CreateClient(loopback(), served.port, 0);
                aPacket* request = echoRequest(uint8_t(10 + i));
                uint64_t done = 0;
                while (!stop && id && roundTrip(id, request)) ++done;
                total += done;
                aPacket_Destroy(&request);
                aLink_Destroy(&id);
            });
        auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(kSharedRun);
        stop = true;
        for (auto& t : threads) t.join();
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        rate = double(total) / seconds;
    }
    state.counters["round_trips_per_second"] = rate;
    gSharedRates[clients] = rate;
}

BENCHMARK(BM_DirectLink)->MinTime(2.0);
BENCHMARK(BM_ThroughServer)->MinTime(2.0);
BENCHMARK(BM_SharedClients)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond);

// Runs this program again inside a private network namespace, unless it is in one.
void enterNamespace(char** argv) {
    if (std::getenv("MV_NETNS_HOST")) return;
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return;
    self[n] = '\0';
    std::vector<char*> args{const_cast<char*>(MV_SOURCE_DIR "/scripts/netns"), self};
    for (char** a = argv + 1; *a; ++a) args.push_back(*a);
    args.push_back(nullptr);
    execv(args[0], args.data());
    std::perror("bench_linkserver: scripts/netns");
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    enterNamespace(argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    if (gDirectRate > 0 && gServedRate > 0)
        std::printf(
            "round trips per second with the module: through the server %.0f, direct link %.0f, "
            "ratio %.2f (aim: at least 0.50)\n",
            gServedRate, gDirectRate, gServedRate / gDirectRate);
    if (!gSharedRates.empty()) {
        std::printf("clients sharing one module through one server, round trips per second in all:");
        for (const auto& [clients, rate] : gSharedRates) std::printf("  %d: %.0f", clients, rate);
        std::printf("\n");
    }
    benchmark::Shutdown();
    return 0;
}
