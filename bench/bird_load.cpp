// Loading a BIRD file that holds 4 MiB of firmware image, beside zlib's bare uncompress of
// the same content. Loading adds the file read, the 8x output buffer and the block scan;
// the ratio of the two is printed at the end and should stay at or below 1.2. Both run on
// one thread, so the ratio uses CPU time (the file read's system time included), which a
// busy machine disturbs far less than wall-clock time; the wall-clock ratio is shown too.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "BirdFile.h"

namespace {

std::string gPath;
std::string gBytes;  // the whole file

// 4 MiB of firmware in 8 KiB halves of noise and of zeros, so it compresses about 2:1
// like a real image; plus loader, description and serial-number locations.
void MakeFile() {
    char dir[] = "/tmp/bird_bench.XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    gPath = std::string(dir) + "/bench.bird";
    std::string manifest = "loader 0x20000000 random=16384:1\nfirmware 0x08000000";
    for (int i = 0; i < 256; ++i) manifest += " random=8192:" + std::to_string(i + 2) + " zeros=8192";
    manifest +=
        "\ndescription build=1234 version=1.2.3 serial=0000ABCD model=Bench\n"
        "serial-locations 0x08000100 0x08000200\n";
    std::string command = "python3 " MV_SOURCE_DIR "/tools/birdtool.py pack - -o " + gPath;
    FILE* pipe = popen(command.c_str(), "w");
    if (!pipe) std::abort();
    fwrite(manifest.data(), 1, manifest.size(), pipe);
    if (pclose(pipe) != 0) std::abort();
    std::ifstream in(gPath, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    gBytes = out.str();
}

void BM_BirdLoad(benchmark::State& state) {
    for (auto _ : state) {
        BirdFile file(gPath);
        benchmark::DoNotOptimize(file.blocks.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(gBytes.size()));
}
BENCHMARK(BM_BirdLoad)->Unit(benchmark::kMillisecond);

void BM_ZlibUncompress(benchmark::State& state) {
    const uLong compressed = uLong(gBytes.size() - 6);
    uLongf capacity = compressed * 8;
    std::unique_ptr<uint8_t[]> out(new uint8_t[capacity]);
    for (auto _ : state) {
        uLongf produced = capacity;
        if (uncompress(out.get(), &produced, reinterpret_cast<const Bytef*>(gBytes.data()) + 6, compressed) != Z_OK)
            state.SkipWithError("uncompress failed");
        benchmark::DoNotOptimize(out.get());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(gBytes.size()));
}
BENCHMARK(BM_ZlibUncompress)->Unit(benchmark::kMillisecond);

// Console output as usual, remembering each benchmark's time per iteration.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                cpu[run.benchmark_name()] = run.GetAdjustedCPUTime();
                real[run.benchmark_name()] = run.GetAdjustedRealTime();
            }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> cpu, real;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    MakeFile();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const char* load = "BM_BirdLoad";
    const char* bare = "BM_ZlibUncompress";
    if (reporter.cpu.count(load) && reporter.cpu.count(bare) && reporter.cpu[bare] > 0 && reporter.real[bare] > 0)
        std::printf("BIRD load / bare uncompress: %.3f CPU time (target <= 1.200), %.3f wall clock; file %zu bytes\n",
                    reporter.cpu[load] / reporter.cpu[bare], reporter.real[load] / reporter.real[bare], gBytes.size());
    unlink(gPath.c_str());
    rmdir(gPath.substr(0, gPath.rfind('/')).c_str());
    benchmark::Shutdown();
    return 0;
}
