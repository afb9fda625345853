// Firmware update as the user runs it: the wall time of `Updater -U -f FILE` for a 256 KiB
// firmware image into a virtual module over TCP/IP, with data packets (-m 0) and with byte
// arrays (-m 1), beside the bound of a bare socket ping-pong of the same image in 26-byte data
// packets with the same module, measured in the same run and printed as ratios. The program's
// time includes its start, finding the module, the loader and the reboot. The kinds take turns,
// round after round, and each figure is the median over the rounds.
//
// Finding a module over TCP/IP takes network discovery, which runs only inside a private
// network namespace: the program starts itself again through scripts/netns.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "median.h"
#include "program.h"
#include "virtual_module.h"

namespace {

constexpr uint32_t kSerial = 0x5A5A0C0D;
constexpr size_t kImageBytes = 256 * 1024;
constexpr size_t kPiece = 26;
constexpr size_t kPieces = (kImageBytes + kPiece - 1) / kPiece;

enum Kind { kBare, kPlain, kByteArrays, kKinds };
const char* const kNames[kKinds] = {"bare socket, data packets", "Updater -U -m 0 (data packets)",
                                    "Updater -U -m 1 (byte arrays)"};
using Seconds = std::array<double, kKinds>;
std::vector<Seconds> gRounds;

std::string gAddress;  // the modules' side of the namespace
std::string gDir;      // scratch: the BIRD file and the store

// The module to update (model 19), found by discovery; away for 100 ms at each restart.
VirtualModule& module() {
    static const std::string sim =
        "listen = " + gAddress + "\ndiscovery = on\ndiscovery_interface = " + gAddress + "\n";
    static const std::string extra = "loader_start_ms = 100\nboot_ms = 100\n";
    static VirtualModule instance(kSerial, 2, extra.c_str(), sim.c_str());
    return instance;
}

// A generic build: loader, then the 256 KiB image that the module boots.
bool packFile(const std::string& path) {
    const std::string command =
        std::string(MV_PYTHON) + " " MV_SOURCE_DIR "/tools/birdtool.py pack - -o '" + path + "'";
    FILE* pipe = popen(command.c_str(), "w");
    if (!pipe) return false;
    const std::string manifest =
        "loader 0x20000000 random=1024:1\n"
        "firmware 0x08000000 image-header=2.16.1,1234,19,0x08000014 le32=0xFFFFFFFF random=" +
        std::to_string(kImageBytes - 24) +
        ":2\nserial-locations 0x08000014 0\n"
        "description build=1234 version=2.16.1 serial=00000000 model=USBHub3p\n";
    fwrite(manifest.data(), 1, manifest.size(), pipe);
    return pclose(pipe) == 0;
}

// A connected socket to the module, or -1.
int connectModule() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, gAddress.c_str(), &address.sin_addr);
    address.sin_port = htons(module().port());
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    close(fd);
    return -1;
}

// Waits (5 s at most) until the module, which restarts at the end of an update, takes
// connections again.
bool awaitModule() {
    for (int i = 0; i < 500; ++i) {
        int fd = connectModule();
        if (fd >= 0) {
            close(fd);
            return true;
        }
        usleep(10000);
    }
    return false;
}

// A loader block's data packets over a plain blocking socket, each awaiting its
// acknowledgement: what the module and the network path allow.
bool barePingPong() {
    int fd = connectModule();
    bool ok = fd >= 0;
    const uint8_t prepare[] = {2, 7, 95, 3, 0, 0x20, 0, 0, 0};
    uint8_t reply[8];
    ok =
        ok && send(fd, prepare, sizeof prepare, MSG_NOSIGNAL) == sizeof prepare && recv(fd, reply, 7, MSG_WAITALL) == 7;
    uint8_t data[2 + 2 + kPiece] = {2, 2 + kPiece, 95, 1};
    for (size_t i = 0; i < kPieces && ok; ++i)
        ok = send(fd, data, sizeof data, MSG_NOSIGNAL) == sizeof data && recv(fd, reply, 5, MSG_WAITALL) == 5;
    if (fd >= 0) close(fd);
    return ok;
}

bool update(const char* mode) {
    char serial[12];
    std::snprintf(serial, sizeof serial, "%08X", kSerial);
    ProgramRun run = RunProgram({MV_BINARY_DIR "/Updater", "-U", "-d", serial, "-f", gDir + "/update.bird", "-m", mode,
                                 "-u", "http://127.0.0.1:9", "-i", gDir},
                                {}, false, 120);
    if (run.status != 0) std::fprintf(stderr, "%s%s", run.out.c_str(), run.err.c_str());
    return run.status == 0;
}

void BM_UpdateRounds(benchmark::State& state) {
    if (!module().port() || !packFile(gDir + "/update.bird")) {
        state.SkipWithError("no virtual module, or the BIRD file could not be packed");
        return;
    }
    gRounds.clear();
    for (auto _ : state) {
        Seconds round{};
        for (int kind = 0; kind < kKinds; ++kind) {
            if (!awaitModule()) {
                state.SkipWithError("the module did not come back");
                return;
            }
            auto start = std::chrono::steady_clock::now();
            bool ok = kind == kBare ? barePingPong() : update(kind == kPlain ? "0" : "1");
            round[kind] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (!ok) {
                state.SkipWithError(kNames[kind]);
                return;
            }
        }
        gRounds.push_back(round);
    }
}

BENCHMARK(BM_UpdateRounds)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    const char* inside = std::getenv("MV_NETNS_MODULE");
    if (!inside) {
        std::vector<char*> args = {const_cast<char*>(MV_SOURCE_DIR "/scripts/netns")};
        char self[4096] = {};
        if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 1;
        args.push_back(self);
        for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        std::fflush(stdout);
        ProgramRun run = RunProgram(std::vector<std::string>(args.begin(), args.end() - 1), {}, false, 1800);
        std::fputs(run.out.c_str(), stdout);
        std::fputs(run.err.c_str(), stderr);
        if (run.status == 77) std::printf("skipped: no private network namespace can be made here\n");
        return run.status == 77 ? 0 : run.status;
    }
    gAddress = inside;
    char dir[] = "/tmp/bench-update-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    gDir = dir;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    if (!gRounds.empty()) {
        for (int kind = 0; kind < kKinds; ++kind)
            std::printf("%-34s %8.3f s\n", kNames[kind],
                        Median(gRounds, [kind](const Seconds& r) { return r[size_t(kind)]; }));
        std::printf("data packets: bound / Updater -U -m 0: %.2f (aim: at least 0.70)\n",
                    Median(gRounds, [](const Seconds& r) { return r[kBare] / r[kPlain]; }));
        std::printf("byte arrays: Updater -U -m 1 / -m 0 speed: %.1f (aim: at least 5)\n",
                    Median(gRounds, [](const Seconds& r) { return r[kPlain] / r[kByteArrays]; }));
    }
    benchmark::Shutdown();
    std::system(("rm -rf '" + gDir + "'").c_str());
    return 0;
}
