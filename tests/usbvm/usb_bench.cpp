// Round trips per second over a USB link beside a bare libusb bulk ping-pong against the same
// virtual module: the bare exchange is the limit of this setup, the ratio what the link keeps
// of it. Each round trip is the same exchange on the wire: the address query [0xAD, 0x00]
// and the module's answer [address, 0x00].
// Then the wall time of `Updater -U -f FILE` of a 256 KiB firmware image with data packets
// (-m 0) and with byte arrays (-m 1), beside the bound of one bare round trip per 26-byte
// piece of the image.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../updater/upgrade_helpers.h"
#include "aLink.h"
#include "aPacket.h"
#include "guest_bird.h"
#include "guest_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// Bare libusb: one bulk OUT transfer, then bulk IN until the answer is there (heartbeats the
// module sends meanwhile are skipped).
double BareRate(const std::string& serial, int rounds) {
    usbvm::RawUsbDevice device(serial);
    if (!device.IsOpen()) return 0;
    const uint8_t query[2] = {aPACKET_MAGIC_ADDRESS, 0};
    auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        if (device.Send(query, sizeof query, 1000) != 0) return 0;
        bool answered = false;
        uint8_t in[1024];
        while (!answered) {
            int n = 0;
            if (device.Receive(in, sizeof in, &n, 1000) != 0) return 0;
            for (int k = 0; k + 1 < n; k += 2 + in[k + 1]) answered = answered || in[k + 1] == 0;
        }
    }
    return rounds / std::chrono::duration<double>(Clock::now() - start).count();
}

double LinkRate(uint32_t serial, int rounds) {
    uint32_t link = aLink_CreateUSB(serial);
    if (!link) return 0;
    aPacket* query = aPacket_CreateWithData(aPACKET_MAGIC_ADDRESS, 0, reinterpret_cast<const uint8_t*>(""));
    double rate = 0;
    auto start = Clock::now();
    int i = 0;
    for (; i < rounds; ++i) {
        if (aLink_PutPacket(link, query) != aErrNone) break;
        aPacket* answer = aLink_AwaitFirst(link, MatchMagic, nullptr, 1000);
        if (!answer) break;
        aPacket_Destroy(&answer);
    }
    if (i == rounds) rate = rounds / std::chrono::duration<double>(Clock::now() - start).count();
    aPacket_Destroy(&query);
    aLink_Destroy(&link);
    return rate;
}

constexpr uint32_t kSerial = 0x0B0B0B0B;
constexpr size_t kImageBytes = 256 * 1024;
constexpr size_t kPieceBytes = 26;

// A build of the bench module itself: a small loader and a bootable 256 KiB firmware image.
bool WriteBuild(const std::string& path) {
    const usbvm::BirdBlocks blocks = {{0, block(0x20000000, pattern(300))},
                                      {1, bootableBlock(0x08000000, kSerial, 0x02100001, 1601, 17, kImageBytes)},
                                      {4, usbvm::BirdDescription(1601, "2.16.1", kSerial, "USBHub2x4")}};
    return usbvm::WriteBird(path, usbvm::Bird(blocks));
}

// Seconds of one update, 0 when it failed; the module is back on the bus when it returns.
double UpdateSeconds(const std::string& file, const char* mode) {
    auto start = Clock::now();
    usbvm::RunResult run = RunProgram({usbvm::ProgramDir() + "/Updater", "-U", "-d", "0B0B0B0B", "-f", file, "-m", mode,
                                       "-i", "/tmp/usbvm-bench-store", "-u", "http://127.0.0.1:9"});
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (run.status != 0) {
        std::fprintf(stderr, "usb bench: Updater -U -m %s failed:\n%s%s", mode, run.out.c_str(), run.err.c_str());
        return 0;
    }
    if (!usbvm::WaitUntil([] { return usbvm::UsbDevicePresent("0B0B0B0B"); }, std::chrono::seconds(20))) return 0;
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 1000;
    usbvm::Simulator sim(
        usbvm::UsbModule("bench", kSerial, 17, "dummy_udc.0", "heartbeat = 0\nloader_start_ms = 200\nboot_ms = 200\n"),
        {"0B0B0B0B"});
    if (!sim.Ready()) {
        std::fprintf(stderr, "usb bench: the virtual module did not come up\n");
        return 1;
    }
    double bare = BareRate("0B0B0B0B", rounds);
    double link = LinkRate(kSerial, rounds);
    if (bare <= 0 || link <= 0) {
        std::fprintf(stderr, "usb bench: a round trip failed (bare %.0f/s, link %.0f/s)\n", bare, link);
        return 1;
    }
    std::printf("USB round trips per second, %d each: link %.0f, bare libusb %.0f, ratio %.2f\n", rounds, link, bare,
                link / bare);
    std::fflush(stdout);

    const std::string file = "/tmp/usbvm-bench.bird";
    if (!WriteBuild(file)) {
        std::fprintf(stderr, "usb bench: cannot write %s\n", file.c_str());
        return 1;
    }
    const double plain = UpdateSeconds(file, "0");
    const double uei = plain > 0 ? UpdateSeconds(file, "1") : 0;
    if (plain <= 0 || uei <= 0) return 1;
    const double bound = double((kImageBytes + kPieceBytes - 1) / kPieceBytes) / bare;
    std::printf(
        "Updater -U of 256 KiB over USB: -m 0 %.2f s, -m 1 %.2f s; bare round trip per 26-byte piece %.2f s; "
        "ratios: plain %.2f of the bound (goal 0.7), byte arrays %.2f times plain (goal 5)\n",
        plain, uei, bound, bound / plain, plain / uei);
    return 0;
}
