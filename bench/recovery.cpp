// The whole LPC recovery of a 256 KiB image: the built Updater (-U -t RECOVER with a named
// build, so no server is asked) against an emulated LPC17xx boot loader (a chip of the
// virtual module, build/sim/mvsim) that paces its line at 115200 bits per second like a UART.
// Timed from the program's start to its exit: identification, erase, writing, restart.
// Printed beside the line-rate bound of the image's writing dialogue alone, as a ratio. The
// emulator's flash is checked against the deciphered image.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "../tests/recovery/boot_rom.h"
#include "../tests/store/store_fixture.h"
#include "../tests/support/program.h"
#include "BirdFile.h"
#include "isp_line_rate.h"

namespace {

constexpr uint32_t kBaud = 115200;
const char* const kUid = "0x12345678 0x9ABCDEF0 0x0BADF00D 0xCAFEBABE";
const std::string kImage = "firmware 0x00000000 random=262144:42\n";

std::vector<uint8_t> gImage;
double gSeconds = 0;

void BM_LpcRecovery256K(benchmark::State& state) {
    ScratchDir dir;
    PackBird(dir / "plain.bird", kImage);
    PackBird(dir / "chip.bird", kImage + "encipher " + kUid + "\n");
    const BirdFile plain(dir / "plain.bird");
    const BirdBlock block = plain.FindBlocks(BirdFile::BLOCK_FIRMWARE).at(0);
    gImage.assign(block.Image(), block.Image() + block.ImageLength());
    for (auto _ : state) {
        bootrom::Emulator rom("lpc", {"baud=" + std::to_string(kBaud), std::string("uid = ") + kUid});
        if (!rom.ready()) {
            state.SkipWithError("no emulated boot loader");
            return;
        }
        ProgramRun run = RunProgram({MV_BINARY_DIR "/Updater", "-U", "-t", "RECOVER", "-s", rom.port(), "-o",
                                     std::to_string(kBaud), "-f", dir / "chip.bird", "-d", "4D56EC01", "-i", dir.path},
                                    {}, false, 300);
        std::vector<uint8_t> flash = rom.stopAndDump();
        if (run.status != 0 || flash.size() < gImage.size() ||
            !std::equal(gImage.begin(), gImage.end(), flash.begin())) {
            state.SkipWithError(("the recovery failed: " + run.err).c_str());
            return;
        }
        state.SetIterationTime(run.seconds);
        gSeconds = run.seconds;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(gImage.size()));
}

BENCHMARK(BM_LpcRecovery256K)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    if (gSeconds > 0) {
        const double bound = IspWriteLineRateSeconds(gImage, kBaud);
        std::printf(
            "LPC recovery of 256 KiB at %u baud: Updater %.2f s, line-rate bound %.2f s, ratio %.2f "
            "(aim: at least 0.80)\n",
            kBaud, gSeconds, bound, bound / gSeconds);
    }
    benchmark::Shutdown();
    return 0;
}
