// Byte stream throughput (socket, packet framing) and the CPU a reader costs while it
// polls an idle socket or serial stream.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <thread>
#include <vector>

#include "aStream.h"

namespace {

// Held in network byte order, as `sin_addr` takes it; the same value is passed to
// `aStream_CreateSocket`.
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// A loopback listener with one accepted peer for a socket stream.
struct SocketPair {
    int listener = -1;
    int peer = -1;
    aStream* stream = nullptr;
    // `a{}` leaves `sin_port` at zero, so `bind` lets the kernel pick a free port and
    // `getsockname` reads it back for the stream to connect to. Return values go unchecked here;
    // the benchmarks detect a failed setup by a null `stream` or a negative `peer`.
    SocketPair() {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = kLoopback;
        bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        listen(listener, 1);
        aStream_CreateSocket(kLoopback, ntohs(a.sin_port), &stream);
        // The stream connects before this `accept`; its connection waits in the listener's backlog
        // of one until accepted here.
        peer = accept(listener, nullptr, nullptr);
    }
    // The accepted peer is closed first, then the stream, then the listener.
    ~SocketPair() {
        if (peer >= 0) close(peer);
        aStream_Destroy(&stream);
        close(listener);
    }
};

// Counts only the calling thread's CPU time, in milliseconds: 1 s and 500000000 ns gives 1500 ms.
double threadCpuMS() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

void BM_SocketStreamWrite(benchmark::State& state) {
    SocketPair pair;
    if (!pair.stream || pair.peer < 0) return state.SkipWithError("no connection");
    std::atomic<bool> done{false};
    // Empties the peer's receive side so the timed writes are not held up by a full socket buffer.
    // The 50 ms poll timeout bounds how long `done` can go unseen, and `recv` returning zero or
    // less ends the thread.
    std::thread drain([&] {
        char buf[65536];
        while (!done) {
            pollfd p{pair.peer, POLLIN, 0};
            if (poll(&p, 1, 50) == 1 && recv(pair.peer, buf, sizeof(buf), 0) <= 0) break;
        }
    });
    std::vector<uint8_t> block(static_cast<size_t>(state.range(0)), 0x5A);
    for (auto _ : state) {
        if (aStream_Write(pair.stream, block.data(), block.size()) != aErrNone) state.SkipWithError("write failed");
    }
    done = true;
    drain.join();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
// Each argument is the block size in bytes; 30 is the size of the packet in the framing benchmark.
BENCHMARK(BM_SocketStreamWrite)->Arg(30)->Arg(4096)->UseRealTime();

// Reads the way the link's reader does: one byte per aStream_Read.
void BM_SocketStreamReadBytewise(benchmark::State& state) {
    SocketPair pair;
    if (!pair.stream || pair.peer < 0) return state.SkipWithError("no connection");
    std::atomic<bool> done{false};
    std::thread feed([&] {
        std::vector<char> block(65536, 0x33);
        while (!done) {
            // Keeps the stream's side supplied with data. `MSG_DONTWAIT` stops `send` from
            // blocking past a check of `done`, and `EAGAIN` from a full buffer is ignored, while
            // any other send error ends the thread.
            pollfd p{pair.peer, POLLOUT, 0};
            if (poll(&p, 1, 50) == 1 && send(pair.peer, block.data(), block.size(), MSG_DONTWAIT) < 0 &&
                errno != EAGAIN)
                break;
        }
    });
    constexpr int kChunk = 4096;
    for (auto _ : state) {
        // Only successful reads advance `i`; `aErrNotReady` is retried at once, so an iteration
        // always ends with exactly `kChunk` bytes read.
        for (int i = 0; i < kChunk;) {
            uint8_t b;
            aErr err = aStream_Read(pair.stream, &b, 1);
            if (err == aErrNone)
                i++;
            else if (err != aErrNotReady)
                return state.SkipWithError("read failed");
        }
    }
    done = true;
    feed.join();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kChunk);
}
BENCHMARK(BM_SocketStreamReadBytewise)->UseRealTime();

// The framing stream over an in-memory transport: frame a 30-byte packet on write, then
// decode it again on read.
struct Loop {
    std::deque<uint8_t> bytes;
    // An empty queue yields `aErrNotReady` rather than an error, which the read loop below
    // retries.
    static aErr get(uint8_t* b, void* r) {
        auto* l = static_cast<Loop*>(r);
        if (l->bytes.empty()) return aErrNotReady;
        *b = l->bytes.front();
        l->bytes.pop_front();
        return aErrNone;
    }
    // Appends all `n` bytes and never fails.
    static aErr write(const uint8_t* d, size_t n, void* r) {
        static_cast<Loop*>(r)->bytes.insert(static_cast<Loop*>(r)->bytes.end(), d, d + n);
        return aErrNone;
    }
};

void BM_FramingRoundTrip(benchmark::State& state) {
    Loop loop;
    aStream* s = nullptr;
    // `loop` is the context handed to both `get` and `write` as `r`.
    aStream_CreateCobsEncoding(Loop::get, nullptr, Loop::write, nullptr, &loop, &s);
    uint8_t packet[30] = {0x04, 28};
    // Bytes 2 to 29 are `i * 37` cut to 8 bits: `i = 7` gives 259, stored as 3.
    for (int i = 0; i < 28; i++) packet[2 + i] = static_cast<uint8_t>(i * 37);
    uint8_t in[30];
    for (auto _ : state) {
        aStream_Write(s, packet, sizeof(packet));
        aErr err;
        // Spins until the decoder returns a whole packet or a real error.
        while ((err = aStream_Read(s, in, sizeof(in))) == aErrNotReady) {}
        if (err != aErrNone) return state.SkipWithError("framing failed");
    }
    aStream_Destroy(&s);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * sizeof(packet));
}
BENCHMARK(BM_FramingRoundTrip)->UseRealTime();

// A reader polling an idle stream for 5 s, as the link's reader thread does. cpu_ms is
// the CPU time the reader used; near zero means it waited in the kernel.
void idleReader(benchmark::State& state, aStream* stream) {
    for (auto _ : state) {
        double cpu = 0;
        long reads = 0;
        // Runs on a fresh thread so that `threadCpuMS` measures the reads alone. `cpu_share` is
        // CPU over the 5000 ms window: 50 ms gives 0.01.
        std::thread reader([&] {
            double start = threadCpuMS();
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            uint8_t b;
            while (std::chrono::steady_clock::now() < end) {
                // The result is not checked, and every call is counted in `reads` whatever it
                // returns.
                aStream_Read(stream, &b, 1);
                reads++;
            }
            cpu = threadCpuMS() - start;
        });
        reader.join();
        state.counters["cpu_ms"] = cpu;
        state.counters["cpu_share"] = cpu / 5000.0;
        state.counters["reads"] = static_cast<double>(reads);
    }
}

void BM_IdleSocketReaderCPU(benchmark::State& state) {
    SocketPair pair;
    if (!pair.stream) return state.SkipWithError("no connection");
    idleReader(state, pair.stream);
}
BENCHMARK(BM_IdleSocketReaderCPU)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_IdleSerialReaderCPU(benchmark::State& state) {
    int master, slave;
    char name[256];
    // Keeping the master open while nothing writes to it leaves the slave, opened below by name,
    // open but idle.
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) return state.SkipWithError("no pty");
    aStream* s = nullptr;
    if (aStream_CreateSerial(name, 6, 0, 0, 0, &s) != aErrNone) return state.SkipWithError("no port");
    idleReader(state, s);
    // The stream is destroyed before the pty ends it uses are closed.
    aStream_Destroy(&s);
    close(slave);
    close(master);
}
BENCHMARK(BM_IdleSerialReaderCPU)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
