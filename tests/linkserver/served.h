// The virtual module served by a local link-sharing server, and helpers for the clients
// that talk to it: raw packets on client links, and client processes (this test program
// run again, inside the same network namespace).
#pragma once
#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "../support/netns.h"
#include "../support/program.h"
#include "../support/sim_process.h"
#include "aLink.h"
#include "aLinkSharing.h"

namespace served {

// A child that ends with _exit skips the leak check of the address sanitizer: it is run
// before the child leaves.
inline void checkLeaks() {
#if defined(__SANITIZE_ADDRESS__)
    if (__lsan_do_recoverable_leak_check()) ADD_FAILURE() << "memory leaked (see the report above)";
#endif
}

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kSerial = 0x5A5A2001;
constexpr const char* kSerialText = "5A5A2001";
constexpr uint8_t kAddress = 4;
constexpr uint8_t kModel = 19;

inline uint32_t loopback() { return htonl(INADDR_LOOPBACK); }

inline std::string moduleConfig(const std::string& extra = "") {
    return std::string("[module m]\nserial = ") + kSerialText + "\naddress = 4\nmodel = 19\ntcp = 0\n" + extra;
}

// The module's TCP specifier.
inline linkSpec tcpSpec(const SimProcess& sim) {
    linkSpec specifier{};
    specifier.type = TCPIP;
    specifier.serialNumber = kSerial;
    specifier.ipAddress = loopback();
    specifier.ipPort = uint32_t(sim.tcpPort(kSerial));
    return specifier;
}

// A packet's wire form: address, length, data.
inline Bytes wire(uint8_t address, const Bytes& data) {
    Bytes bytes{address, uint8_t(data.size())};
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
}

inline aErr put(uint32_t id, uint8_t address, const Bytes& data) {
    aPacket* packet = aPacket_CreateWithData(address, data.size(), data.data());
    aErr err = aLink_PutPacket(id, packet);
    aPacket_Destroy(&packet);
    return err;
}

// The oldest packet waiting on the link, in wire form, or nothing in time.
inline std::optional<Bytes> next(uint32_t id, int milliseconds = 3000) {
    aPacket* packet = aLink_AwaitPacket(id, uint32_t(milliseconds));
    if (!packet) return std::nullopt;
    Bytes bytes = wire(packet->address, Bytes(packet->data, packet->data + packet->length));
    aPacket_Destroy(&packet);
    return bytes;
}

// Echo requests one at a time, each carrying the client's number and a sequence number;
// every reply must be the oldest packet waiting and equal its request. Returns how many
// came back right.
inline int echoes(uint32_t id, uint8_t client, int count, int milliseconds = 3000) {
    for (int i = 0; i < count; ++i) {
        const Bytes request{23, client, uint8_t(i >> 8), uint8_t(i)};
        if (put(id, kAddress, request) != aErrNone) return i;
        std::optional<Bytes> reply = next(id, milliseconds);
        if (reply != wire(kAddress, request)) {
            ADD_FAILURE() << "client " << int(client) << " request " << i
                          << (reply ? ": someone else's reply" : ": no reply");
            return i;
        }
    }
    return count;
}

inline uint32_t newClient(uint16_t port) { return aLink_CreateClient(loopback(), port, 0); }

// The virtual module over TCP with a local server in front of it; client is the server's
// first client link.
struct Served {
    explicit Served(const std::string& extra = "") : sim(moduleConfig(extra)) {
        if (!sim.ready()) return;
        device = aLink_CreateTCPIP(kSerial, loopback(), modulePort());
        interface = loopback();
        if (device) client = aLink_CreateServer(device, &port, &interface, true);
    }
    ~Served() {
        if (client)
            aLink_Destroy(&client);
        else if (device)
            aLink_Destroy(&device);
    }
    bool up() const { return client != 0; }
    uint16_t modulePort() const { return uint16_t(sim.tcpPort(kSerial)); }

    SimProcess sim;
    uint32_t device = 0;
    uint32_t client = 0;
    uint16_t port = 0;
    uint32_t interface = 0;
};

// The "module" client process: reaches the served module by discovery through a Module.
void sharedModuleClient();

// Runs this test program again as LinkServerClientProcess.Run with the given mode and
// settings in its environment.
inline ChildProgram spawnClient(const std::string& mode, uint16_t port, int number) {
    ProgramOptions options;
    options.env = {{"MV_LINKSERVER_MODE", mode},
                   {"MV_LINKSERVER_PORT", std::to_string(port)},
                   {"MV_LINKSERVER_CLIENT", std::to_string(number)}};
    options.output = ProgramOptions::Output::Inherit;
    options.errors = ProgramOptions::Errors::Inherit;
    return ChildProgram({"/proc/self/exe", "--gtest_filter=LinkServerClientProcess.Run"}, options);
}

// How long a client process may take before it is killed.
constexpr std::chrono::seconds kClientLimit{60};

}  // namespace served

// Runs the statements in a private network namespace of their own (a forked child), then
// checks for leaks.
#define RUN_SERVED(...)       \
    RUN_IN_NETNS({            \
        { __VA_ARGS__; }      \
        served::checkLeaks(); \
    })
