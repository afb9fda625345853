// Writing a 256 KiB image into the emulated LPC17xx boot loader (a chip of the virtual module,
// build/sim/mvsim), which paces both directions of its line at 115200 bits per second like a UART: with NXPSerialClass
// as the recovery flow programs a chip, and with lpc21isp, in the same run. Printed beside the line-rate bound of the
// client's own dialogue (every command, uuencoded line, checksum and reply at 10 bits a character), as ratios. Each
// emulator's flash is checked against the image.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "../tests/recovery/boot_rom.h"
#include "NXPSerialClass.h"
#include "isp_line_rate.h"

namespace {

constexpr uint32_t kBaud = 115200;
constexpr size_t kImageSize = 256 * 1024;
constexpr uint32_t kChunk = 4096;

std::vector<uint8_t> gImage;
double gClientSeconds = 0;
double gToolSeconds = 0;

void makeImage() {
    if (!gImage.empty()) return;
    std::mt19937 gen(42);
    gImage.resize(kImageSize);
    for (uint8_t& b : gImage) b = uint8_t(gen());
}

bool flashHoldsImage(bootrom::Emulator& rom, bool vectorChecksum) {
    std::vector<uint8_t> flash = rom.stopAndDump();
    std::vector<uint8_t> expected = gImage;
    if (vectorChecksum) {
        // lpc21isp makes word 7 the two's complement of the sum of words 0-6.
        uint32_t sum = 0;
        for (size_t w = 0; w < 7; w++)
            sum += uint32_t(expected[4 * w]) | uint32_t(expected[4 * w + 1]) << 8 |
                   uint32_t(expected[4 * w + 2]) << 16 | uint32_t(expected[4 * w + 3]) << 24;
        for (size_t k = 0; k < 4; k++) expected[28 + k] = uint8_t((0u - sum) >> (8 * k));
    }
    return flash.size() >= expected.size() && std::equal(expected.begin(), expected.end(), flash.begin());
}

void BM_ClientWrites256K(benchmark::State& state) {
    makeImage();
    for (auto _ : state) {
        bootrom::Emulator rom("lpc", {"baud=" + std::to_string(kBaud)});
        if (!rom.ready()) {
            state.SkipWithError("no emulated boot loader");
            return;
        }
        // Timed from opening the port, as the tool's whole run is.
        auto start = std::chrono::steady_clock::now();
        NXPSerialClass isp;
        aErr err = isp.Connect(rom.port().c_str(), kBaud);
        if (!err) err = isp.Sync();
        if (!err) err = isp.Unlock();
        if (!err) err = isp.Prepare(0, 29);
        if (!err) err = isp.Erase(0, 29);
        if (!err) err = isp.SetEcho(false);
        for (uint32_t offset = 0; !err && offset < kImageSize; offset += kChunk) {
            int sector = NXPSerialClass::SectorFromAddress(offset);
            err = isp.Write(NXPSerialClass::WRITE_ADDRESS, kChunk, gImage.data() + offset);
            if (!err) err = isp.Prepare(sector, sector);
            if (!err) err = isp.CopyToFlash(offset, NXPSerialClass::WRITE_ADDRESS, kChunk);
        }
        if (!err) err = isp.SetEcho(true);
        if (!err) err = isp.ExecuteFrom(0);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        isp.Disconnect();
        if (err || !flashHoldsImage(rom, false)) {
            state.SkipWithError("the client's write failed");
            return;
        }
        state.SetIterationTime(seconds);
        gClientSeconds = seconds;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kImageSize));
}

void BM_Lpc21ispWrites256K(benchmark::State& state) {
    makeImage();
    std::string tool = bootrom::findTool("lpc21isp");
    if (tool.empty()) {
        state.SkipWithError("lpc21isp is not installed (Debian package lpc21isp)");
        return;
    }
    for (auto _ : state) {
        bootrom::Emulator rom("lpc", {"baud=" + std::to_string(kBaud)});
        if (!rom.ready()) {
            state.SkipWithError("no emulated boot loader");
            return;
        }
        bootrom::writeFile(rom.dir() + "/image.bin", gImage);
        bootrom::ToolResult run =
            bootrom::runTool({tool, "-bin", "image.bin", rom.port(), std::to_string(kBaud), "14746"}, rom.dir(),
                             std::chrono::minutes(5));
        if (run.status != 0 || !flashHoldsImage(rom, true)) {
            state.SkipWithError(
                ("lpc21isp failed: " + run.output.substr(run.output.size() > 400 ? run.output.size() - 400 : 0))
                    .c_str());
            return;
        }
        state.SetIterationTime(run.seconds);
        gToolSeconds = run.seconds;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kImageSize));
}

BENCHMARK(BM_ClientWrites256K)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Lpc21ispWrites256K)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    makeImage();
    double bound = IspWriteLineRateSeconds(gImage, kBaud);
    if (gClientSeconds > 0)
        std::printf(
            "256 KiB at %u baud: NXPSerialClass %.2f s, line-rate bound %.2f s, ratio %.2f (aim: at least 0.80)\n",
            kBaud, gClientSeconds, bound, bound / gClientSeconds);
    if (gClientSeconds > 0 && gToolSeconds > 0)
        std::printf("lpc21isp %.2f s (its whole run), NXPSerialClass / lpc21isp speed ratio %.2f (aim: above 1)\n",
                    gToolSeconds, gToolSeconds / gClientSeconds);
    benchmark::Shutdown();
    return 0;
}
