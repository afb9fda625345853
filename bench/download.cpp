// Download speed: `Updater -G` of an 8 MiB BIRD file over HTTPS through nginx from the
// reference update server, beside the curl program fetching the same build request from
// the same server in the same run (the goal: at least 0.8 of curl's speed; the Updater
// also pings, asks for the newest build and the build list, checks the file and stores
// it), and the HTTP layer alone (HTTPRequest::GET of the same request in this process) beside
// curl. And base64_decode's throughput beside OpenSSL's decoder on the same 11 MiB text.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "Base64.h"
#include "HTTPRequest.h"
#include "UpdateServerRequest.h"
#include "program.h"
#include "update_server.h"

namespace {

const std::string kSerial = "4D5600B8";
constexpr unsigned kBuild = 8000;
constexpr size_t kImageBytes = 8u << 20;

std::unique_ptr<UpdateServerData> gData;
std::unique_ptr<UpdateServer> gServer;
std::string gStore;  // memory-backed when possible: the disk is not what is measured
std::string gText;   // the BIRD file as Base64, as the server sends it

std::string ReadFile(const std::string& path) {
    std::string bytes;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buffer[1 << 16];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
        std::fclose(f);
    }
    return bytes;
}

bool Setup() {
    gData = std::make_unique<UpdateServerData>();
    // A loader and a firmware image: Updater -G stores only a build that an update takes.
    const std::string file = gData->AddBuild(
        kSerial, kBuild, "3.1.4",
        "loader 0x20000000 random=1024:12\nfirmware 0x08000000 random=" + std::to_string(kImageBytes) + ":11");
    if (file.empty()) return false;
    const std::string bytes = ReadFile(file);
    gText.resize(4 * ((bytes.size() + 2) / 3));
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(gText.data()),
                    reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    gServer = std::make_unique<UpdateServer>(gData->path);
    char store[] = "/dev/shm/bench-download-XXXXXX";
    char fallback[] = "/tmp/bench-download-XXXXXX";
    const char* made = mkdtemp(store);
    if (!made) made = mkdtemp(fallback);
    if (made) gStore = made;
    if (!gServer->ready()) std::fprintf(stderr, "reference update server: %s\n", gServer->problem.c_str());
    return gServer->ready() && !gStore.empty();
}

void BM_UpdaterGet(benchmark::State& state) {
    for (auto _ : state) {
        ProgramRun run =
            RunProgram({MV_BINARY_DIR "/Updater", "-G", "-d", kSerial, "-u", gServer->httpsUrl, "-i", gStore},
                       {{"UPDATER_CA_FILE", gServer->caFile}});
        if (run.status != 0) state.SkipWithError(("Updater -G failed: " + run.err).c_str());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(gText.size()));
}
BENCHMARK(BM_UpdaterGet)->Unit(benchmark::kMillisecond)->Iterations(8)->UseRealTime();

const std::map<std::string, std::string> kFetch = {
    {"bld", std::to_string(kBuild)}, {"fw", "MVXFW1"}, {"no_cal", "false"}, {"op", "bird"}, {"sn", kSerial}};

void BM_CurlGet(benchmark::State& state) {
    const std::string url = HTTPRequest::BuildURL(gServer->httpsUrl, kFetch);
    for (auto _ : state) {
        ProgramRun run =
            RunProgram({"/usr/bin/curl", "-sS", "-f", "--cacert", gServer->caFile, "-o", "/dev/null", url});
        if (run.status != 0) state.SkipWithError(("curl failed: " + run.err).c_str());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(gText.size()));
}
BENCHMARK(BM_CurlGet)->Unit(benchmark::kMillisecond)->Iterations(8)->UseRealTime();

void BM_HTTPRequestGet(benchmark::State& state) {
    setenv("UPDATER_CA_FILE", gServer->caFile.c_str(), 1);
    for (auto _ : state) {
        HTTPResponse reply = HTTPRequest::GET(gServer->httpsUrl, kFetch, UpdateServerRequest::bounds.build);
        if (reply.get_status() != 200) state.SkipWithError("the request failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(gText.size()));
}
BENCHMARK(BM_HTTPRequestGet)->Unit(benchmark::kMillisecond)->Iterations(8)->UseRealTime();

void BM_Base64Decode(benchmark::State& state) {
    for (auto _ : state) {
        size_t count = 0;
        std::unique_ptr<uint8_t[]> bytes = base64_decode(gText.data(), gText.size(), &count);
        benchmark::DoNotOptimize(bytes.get());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(gText.size()));
}
BENCHMARK(BM_Base64Decode)->Unit(benchmark::kMillisecond);

void BM_OpenSSLDecode(benchmark::State& state) {
    for (auto _ : state) {
        // The same allocation as base64_decode, so that only decoding differs.
        std::unique_ptr<uint8_t[]> bytes(new uint8_t[gText.size() / 4 * 3 + 1]);
        if (EVP_DecodeBlock(bytes.get(), reinterpret_cast<const unsigned char*>(gText.data()),
                            static_cast<int>(gText.size())) < 0)
            state.SkipWithError("EVP_DecodeBlock failed");
        benchmark::DoNotOptimize(bytes.get());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(gText.size()));
}
BENCHMARK(BM_OpenSSLDecode)->Unit(benchmark::kMillisecond);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                real[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    double Ratio(const std::string& reference, const std::string& measured) {
        return real.count(reference) && real.count(measured) && real[measured] > 0 ? real[reference] / real[measured]
                                                                                   : 0;
    }
    std::map<std::string, double> real;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (!Setup()) {
        std::fprintf(stderr, "bench_download: cannot set up the server or the store\n");
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("Updater -G / curl, speed: %.3f (goal >= 0.800); BIRD file %zu bytes, %zu as Base64\n",
                reporter.Ratio("BM_CurlGet/iterations:8/real_time", "BM_UpdaterGet/iterations:8/real_time"),
                gText.size() / 4 * 3, gText.size());
    std::printf("HTTPRequest::GET / curl, speed of the same request: %.3f\n",
                reporter.Ratio("BM_CurlGet/iterations:8/real_time", "BM_HTTPRequestGet/iterations:8/real_time"));
    std::printf("base64_decode / OpenSSL EVP_DecodeBlock, throughput: %.3f\n",
                reporter.Ratio("BM_OpenSSLDecode", "BM_Base64Decode"));
    gServer.reset();
    gData.reset();
    std::error_code ignored;
    std::filesystem::remove_all(gStore, ignored);
    benchmark::Shutdown();
    return 0;
}
