// Network discovery against the running program, inside the private namespace of
// scripts/netns. The test starts itself again through the helper; the copy inside does the
// work, the copy outside checks how it ended.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "../support/program.h"
#include "harness.h"

using namespace harness;

namespace {

// Returns the path of the running test binary, read from /proc/self/exe. One byte of the buffer is
// kept free, and an empty string means the link could not be read.
std::string self() {
    char path[4096] = {};
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : "";
}

// Inside the namespace: a host sends the 16-byte request through the modules' interface and
// collects one reply per module served over TCP, then reaches each module at the address and
// port its reply gives.
void discoverInside(const char* moduleAddress) {
    std::string a(moduleAddress);
    // Four modules: one and hub are served over TCP, leaf is reachable only through hub, and
    // serial sits on a pty, so only the first two should answer discovery.
    SimProcess sim("[sim]\nlisten = " + a + "\ndiscovery = on\ndiscovery_interface = " + a +
                   "\n"
                   "[module one]\nserial = 0A0B0C0D\naddress = 2\nmodel = 17\nbuild = 300\ntcp = 0\n"
                   "[module hub]\nserial = 12345678\naddress = 6\nmodel = 19\nbuild = 0x01020304\ntcp = 0\n"
                   "[module leaf]\nserial = 55555555\naddress = 8\nrouter = hub\n"
                   "[module serial]\nserial = 66666666\npty = on\n");
    ASSERT_TRUE(sim.ready());
    // The program must announce discovery on the module address at port 9888, which is where the
    // request is sent.
    ASSERT_TRUE(std::count(sim.announcement().begin(), sim.announcement().end(), "DISCOVERY " + a + " 9888"));

    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // The host side binds port 9889; the log check at the end expects the request to come from
    // this port.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(9889);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << strerror(errno);
    in_addr ifaddr{};
    inet_pton(AF_INET, moduleAddress, &ifaddr);
    // Multicast leaves by the module interface rather than by the default route.
    ASSERT_EQ(setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof ifaddr), 0);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(9888);
    inet_pton(AF_INET, "232.2.2.2", &group.sin_addr);
    uint8_t request[16] = {1};
    ASSERT_EQ(sendto(s, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&group), sizeof group), 16)
        << strerror(errno);

    std::map<uint32_t, std::pair<Bytes, std::string>> replies;  // by serial number
    auto deadline = Clock::now() + std::chrono::seconds(5);
    // Replies are collected until both TCP modules have answered. A repeat from the same serial
    // only replaces its entry, so the loop keeps waiting.
    while (replies.size() < 2) {
        pollfd p{s, POLLIN, 0};
        ASSERT_GT(poll(&p, 1, msLeft(deadline)), 0) << "replies so far: " << replies.size();
        uint8_t buf[64];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        ASSERT_EQ(n, 16);
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        // Bytes 4 to 7 hold the serial little-endian. The top byte is widened first, so a value of
        // 0x80 or more does not shift into the sign bit.
        uint32_t serial = buf[4] | buf[5] << 8 | buf[6] << 16 | static_cast<uint32_t>(buf[7]) << 24;
        replies[serial] = {Bytes(buf, buf + 16), text};
    }
    close(s);

    struct Expect {
        uint32_t serial;
        uint8_t address, model, network;
    } expected[] = {{0x0A0B0C0D, 2, 17, 0}, {0x12345678, 6, 19, 1}};
    for (const auto& e : expected) {
        ASSERT_TRUE(replies.count(e.serial)) << std::hex << e.serial;
        const auto& [r, sender] = replies[e.serial];
        EXPECT_EQ(r[0], 0x02);
        EXPECT_EQ(r[1], e.address);
        EXPECT_EQ(r[12], e.model);
        EXPECT_EQ(r[14], e.network);
        // Bytes 2 and 3 give the TCP port little-endian, which must match the port the program
        // opened for that serial.
        int port = r[2] | r[3] << 8;
        EXPECT_EQ(port, sim.tcpPort(e.serial));
        EXPECT_EQ(sender, a);

        Client c(port, sender.c_str());
        ASSERT_TRUE(c.connected());
        // A packet to address 0xAD with no data is answered with the module's own address and no
        // data.
        c.send({0xAD, 0x00});
        EXPECT_EQ(c.reply(), (Bytes{e.address, 0x00}));
        c.send({e.address, 3, 3, 0x49, 0x20});
        // The second reply carries the serial big-endian, the reverse of its order in the
        // discovery reply.
        EXPECT_EQ(c.reply(), (Bytes{e.address, 7, 3, 0x09, 0x00, r[7], r[6], r[5], r[4]}));
    }
    int hubPort = sim.tcpPort(0x12345678);
    // The whole hub reply: build 0x01020304 little-endian at bytes 8 to 11, then model, address,
    // network flag and a zero byte.
    EXPECT_EQ(replies[0x12345678].first,
              (Bytes{0x02, 6, static_cast<uint8_t>(hubPort), static_cast<uint8_t>(hubPort >> 8), 0x78, 0x56, 0x34, 0x12,
                     0x04, 0x03, 0x02, 0x01, 19, 6, 1, 0}));
    EXPECT_TRUE(sim.waitLog("EV UDP - discovery-request " + a + ":9889"));
}

}  // namespace

// The same test runs twice. Outside, it checks the helper and starts itself under it with
// MVSIM_NETNS_TEST set; inside, it does the discovery.
TEST(SimNetns, DiscoveryRequestAndReply) {
    if (std::getenv("MVSIM_NETNS_TEST")) {
        const char* module = std::getenv("MV_NETNS_MODULE");
        ASSERT_NE(module, nullptr) << "not started through scripts/netns";
        return discoverInside(module);
    }
    std::string helper = std::string(MV_SOURCE_DIR) + "/scripts/netns";
    ProgramOptions options;
    options.errors = ProgramOptions::Errors::WithOutput;
    ProgramRun check = RunProgram({helper, "--check"}, options);
    // Exit status 77 from the check means no namespace can be made here, so the test is skipped
    // rather than failed.
    if (check.status == 77) GTEST_SKIP() << "no network namespace can be made here (see scripts/netns --check)";
    ASSERT_EQ(check.status, 0) << check.out;
    options.env = {{"MVSIM_NETNS_TEST", "1"}};
    ProgramRun inside = RunProgram({helper, self(), "--gtest_filter=SimNetns.DiscoveryRequestAndReply"}, options);
    EXPECT_EQ(inside.status, 0) << "the copy inside the namespace failed:\n" << inside.out;
}
