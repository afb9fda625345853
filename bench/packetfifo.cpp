// Packet FIFO throughput and the latency of handing a packet from one thread to another.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "packetfifo.h"

namespace {

using Clock = std::chrono::steady_clock;

aPacket* makePacket(uint8_t mark) {
    uint8_t data[28] = {mark};
    return aPacket_CreateWithData(4, sizeof data, data);
}

// One thread puts a packet and takes it back.
void BM_PutGet(benchmark::State& state) {
    aPacketFifoHandle fifo = aPacketFifo_Create();
    aPacket* packet = makePacket(1);
    for (auto _ : state) {
        aPacketFifo_Put(fifo, packet);
        aPacket* out = aPacketFifo_Get(fifo);
        benchmark::DoNotOptimize(out);
        aPacket_Destroy(&out);
    }
    state.SetItemsProcessed(state.iterations());
    aPacket_Destroy(&packet);
    aPacketFifo_Destroy(&fifo);
}
BENCHMARK(BM_PutGet);

// A producer thread streams packets; this thread awaits them. The producer keeps the
// queue below half the bound so that nothing is dropped.
void BM_PutAwaitStream(benchmark::State& state) {
    aPacketFifoHandle fifo = aPacketFifo_Create();
    std::atomic<bool> stop{false};
    std::thread producer([&] {
        aPacket* packet = makePacket(1);
        while (!stop.load(std::memory_order_relaxed)) {
            if (aPacketFifo_GetLength(fifo) < 500)
                aPacketFifo_Put(fifo, packet);
            else
                std::this_thread::yield();
        }
        aPacket_Destroy(&packet);
    });
    int64_t received = 0;
    for (auto _ : state) {
        aPacket* out = aPacketFifo_Await(fifo, 1000);
        if (out) received++;
        aPacket_Destroy(&out);
    }
    stop = true;
    producer.join();
    state.SetItemsProcessed(received);
    aPacketFifo_Destroy(&fifo);
}
BENCHMARK(BM_PutAwaitStream)->UseRealTime();

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

aPacket* stampedPacket() {
    uint8_t data[8];
    int64_t now = nowNs();
    std::memcpy(data, &now, sizeof now);
    return aPacket_CreateWithData(4, sizeof data, data);
}

int64_t ageNs(const aPacket* packet) {
    int64_t then;
    std::memcpy(&then, packet->data, sizeof then);
    return nowNs() - then;
}

// Ping-pong between two threads over two FIFOs: every packet carries the time of its put,
// and the receiver notes how long it took to come out of Await. Each iteration is one
// round trip, that is two hand-overs.
void BM_PutAwaitHandover(benchmark::State& state) {
    aPacketFifoHandle ping = aPacketFifo_Create(), pong = aPacketFifo_Create();
    std::vector<int64_t> echoSamples, samples;
    echoSamples.reserve(1 << 20);
    samples.reserve(1 << 20);
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            aPacket* in = aPacketFifo_Await(ping, 100);
            if (!in) continue;
            echoSamples.push_back(ageNs(in));
            aPacket_Destroy(&in);
            aPacket* out = stampedPacket();
            aPacketFifo_Put(pong, out);
            aPacket_Destroy(&out);
        }
    });
    for (auto _ : state) {
        aPacket* out = stampedPacket();
        aPacketFifo_Put(ping, out);
        aPacket_Destroy(&out);
        aPacket* in = aPacketFifo_Await(pong, 1000);
        if (in) {
            samples.push_back(ageNs(in));
            aPacket_Destroy(&in);
        }
    }
    stop = true;
    echo.join();
    samples.insert(samples.end(), echoSamples.begin(), echoSamples.end());
    if (!samples.empty()) {
        auto middle = samples.begin() + samples.size() / 2;
        std::nth_element(samples.begin(), middle, samples.end());
        state.counters["median_handover_us"] = static_cast<double>(*middle) / 1000.0;
        auto high = samples.begin() + samples.size() * 99 / 100;
        std::nth_element(samples.begin(), high, samples.end());
        state.counters["p99_handover_us"] = static_cast<double>(*high) / 1000.0;
    }
    state.SetItemsProcessed(state.iterations() * 2);
    aPacketFifo_Destroy(&ping);
    aPacketFifo_Destroy(&pong);
}
BENCHMARK(BM_PutAwaitHandover)->UseRealTime();

bool acceptMark(const aPacket* packet, void*) { return packet->data[0] == 2; }

// AwaitFirst over a full queue of 1000 packets whose only match is the newest one.
void BM_AwaitFirstOver1000(benchmark::State& state) {
    aPacketFifoHandle fifo = aPacketFifo_Create();
    aPacket* other = makePacket(1);
    aPacket* match = makePacket(2);
    for (int i = 0; i < aPACKETFIFO_MAX_PACKETS - 1; i++) aPacketFifo_Put(fifo, other);
    aPacketFifo_Put(fifo, match);
    for (auto _ : state) {
        aPacket* out = aPacketFifo_AwaitFirst(fifo, acceptMark, nullptr, 1000);
        benchmark::DoNotOptimize(out);
        aPacket_Destroy(&out);
        aPacketFifo_Put(fifo, match);
    }
    // Packets offered to the filter.
    state.SetItemsProcessed(state.iterations() * aPACKETFIFO_MAX_PACKETS);
    aPacket_Destroy(&other);
    aPacket_Destroy(&match);
    aPacketFifo_Destroy(&fifo);
}
BENCHMARK(BM_AwaitFirstOver1000);

}  // namespace

BENCHMARK_MAIN();
