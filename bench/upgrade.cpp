// Firmware transfer into the virtual module over TCP: bytes per second of
// UpdaterEntity::FirmwareTransfer for a 256 KiB block in data packets, in byte arrays, and in
// byte arrays with pooled packets, beside the bound a bare socket gives for the same 26-byte
// data packets with the same module, printed as ratios. The same data packets through the link
// engine alone show what the entity adds to the link. The kinds take turns, round after round,
// and each figure is the median over the rounds (a ratio: of the ratios within each round), so
// that a machine whose load changes during the run weighs on all of them alike.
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
#include <functional>
#include <string>
#include <vector>

#include "../tests/support/direct_links.h"
#include "Module.h"
#include "UpdaterEntity.h"
#include "aLink.h"
#include "median.h"
#include "virtual_module.h"

namespace {

constexpr uint32_t kSerial = 0x5A5A0C0C;
constexpr uint32_t kFlash = 0x08000000;
constexpr size_t kImageBytes = 256 * 1024;
constexpr size_t kPiece = 26;
constexpr size_t kPieces = (kImageBytes + kPiece - 1) / kPiece;  // data packets for as many bytes

enum Kind { kBare, kLink, kPlain, kByteArrays, kPooled, kKinds };
const char* const kNames[kKinds] = {"bare socket, data packets", "link engine, data packets",
                                    "FirmwareTransfer, data packets", "FirmwareTransfer, byte arrays",
                                    "FirmwareTransfer, byte arrays, pooled packets"};
using Rates = std::array<double, kKinds>;
std::vector<Rates> gRounds;  // bytes per second of each kind, round by round

// A loader that takes firmware blocks in pieces of 512 bytes and announces pooled packets.
VirtualModule& module() {
    static VirtualModule instance(kSerial, 2, "heartbeat = 0\nstage = loader\nfeatures = 0x80000000\n");
    return instance;
}

class NoDisplay : public UpdaterDisplayInterface {
public:
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char*) override {}
    void error_message(const char*) override {}
};

// The block: load address, then the image.
std::vector<uint8_t> firmwareBlock() {
    std::vector<uint8_t> b{uint8_t(kFlash >> 24), uint8_t(kFlash >> 16), uint8_t(kFlash >> 8), uint8_t(kFlash)};
    for (size_t i = 0; i < kImageBytes; ++i) b.push_back(uint8_t(i * 31 + (i >> 9)));
    return b;
}

const uint8_t kPrepare[] = {
    95, 3, 0, uint8_t(kFlash >> 24), uint8_t(kFlash >> 16), uint8_t(kFlash >> 8), uint8_t(kFlash)};

// A plain blocking socket to the module: what the module and the network path allow for data
// packets and their acknowledgements, without the link engine or the entity.
class BareSocket {
public:
    BareSocket() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(module().port());
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~BareSocket() { close(fd); }
    bool pieces(size_t count) {
        uint8_t prepare[2 + sizeof kPrepare] = {2, sizeof kPrepare};
        std::copy(std::begin(kPrepare), std::end(kPrepare), prepare + 2);
        uint8_t reply[8];
        send(fd, prepare, sizeof prepare, MSG_NOSIGNAL);
        if (recv(fd, reply, 7, MSG_WAITALL) != 7) return false;
        uint8_t data[2 + 2 + kPiece] = {2, 2 + kPiece, 95, 1};
        for (size_t i = 0; i < count; ++i) {
            send(fd, data, sizeof data, MSG_NOSIGNAL);
            if (recv(fd, reply, 5, MSG_WAITALL) != 5) return false;
        }
        return true;
    }
    int fd;
    bool connected;
};

bool isDataReply(const aPacket* packet, void*) {
    return packet->length == 3 && packet->data[0] == 95 && packet->data[1] == 1;
}

// The same data packets through the link engine, without the entity.
bool linkPieces(uint32_t id, size_t count) {
    aPacket* request = aPacket_CreateWithData(2, sizeof kPrepare, kPrepare);
    aLink_PutPacket(id, request);
    aPacket_Destroy(&request);
    uint8_t data[2 + kPiece] = {95, 1};
    request = aPacket_CreateWithData(2, sizeof data, data);
    bool ok = true;
    for (size_t i = 0; i < count && ok; ++i) {
        aLink_PutPacket(id, request);
        aPacket* reply = aLink_AwaitFirst(id, isDataReply, nullptr, 1000);
        ok = reply != nullptr;
        aPacket_Destroy(&reply);
    }
    aPacket_Destroy(&request);
    return ok;
}

// Each iteration is one round: every kind moves 256 KiB once.
void BM_UpgradeRounds(benchmark::State& state) {
    if (!module().port()) {
        state.SkipWithError("no virtual module");
        return;
    }
    BareSocket bare;
    linkSpec spec{};
    spec.type = TCPIP;
    spec.serialNumber = kSerial;
    spec.ipAddress = htonl(INADDR_LOOPBACK);
    spec.ipPort = module().port();
    Module device(2, uint8_t(0));
    device.setConfig(DirectLinks());
    if (!bare.connected || device.connectFromSpec(spec) != aErrNone) {
        state.SkipWithError("cannot connect to the virtual module");
        return;
    }
    // The module's link is shared by specifier: this use is the same core link.
    uint32_t id = aLink_CreateTCPIP(kSerial, htonl(INADDR_LOOPBACK), module().port());
    UpdaterEntity plain, arrays;
    plain.init(&device, 0, true, false);
    arrays.init(&device, 0, true, false);
    if (arrays.CheckUEIDataSupport() != aErrNone) {
        state.SkipWithError("no byte arrays");
        return;
    }
    const std::vector<uint8_t> block = firmwareBlock();
    NoDisplay display;
    auto transfer = [&](UpdaterEntity& entity) {
        uint16_t blockSize = 0;
        aErr err = entity.TransferPrepare(block.data(), uint32_t(block.size()), 0, &blockSize);
        return err == aErrNone &&
               entity.FirmwareTransfer(block.data(), uint32_t(block.size()), blockSize, display) == aErrNone;
    };
    const std::function<bool()> kinds[kKinds] = {
        [&] { return bare.pieces(kPieces); },
        [&] { return linkPieces(id, kPieces); },
        [&] { return device.getLink()->enablePooledPackets(false) == aErrNone && transfer(plain); },
        [&] { return transfer(arrays); },
        [&] { return arrays.CheckPooledPacketsSupport() == aErrNone && transfer(arrays); },
    };
    gRounds.clear();
    for (auto _ : state) {
        Rates round{};
        for (int kind = 0; kind < kKinds; ++kind) {
            auto start = std::chrono::steady_clock::now();
            bool ok = kinds[kind]();
            double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (!ok) {
                state.SkipWithError(kNames[kind]);
                aLink_Destroy(&id);
                return;
            }
            round[kind] = double(kind <= kLink ? kPieces * kPiece : kImageBytes) / seconds;
        }
        gRounds.push_back(round);
    }
    aLink_Destroy(&id);
}

BENCHMARK(BM_UpgradeRounds)->Iterations(15)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    if (!gRounds.empty()) {
        for (int kind = 0; kind < kKinds; ++kind)
            std::printf("%-46s %9.0f bytes per second\n", kNames[kind],
                        Median(gRounds, [kind](const Rates& r) { return r[size_t(kind)]; }));
        std::printf("link engine / bound: %.2f\n", Median(gRounds, [](const Rates& r) { return r[kLink] / r[kBare]; }));
        std::printf("data packets / bound: %.2f (aim: at least 0.70)\n",
                    Median(gRounds, [](const Rates& r) { return r[kPlain] / r[kBare]; }));
        std::printf("byte arrays / data packets: %.1f (aim: at least 5)\n",
                    Median(gRounds, [](const Rates& r) { return r[kByteArrays] / r[kPlain]; }));
        std::printf("byte arrays, pooled packets / data packets: %.1f (aim: at least 5)\n",
                    Median(gRounds, [](const Rates& r) { return r[kPooled] / r[kPlain]; }));
    }
    benchmark::Shutdown();
    return 0;
}
