// The scan of a router's I2C network against a scripted router on loopback, found by
// network discovery inside a private namespace.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "../app/RecordingDisplay.h"
#include "../model/fake_module.h"
#include "../support/netns.h"
#include "Updater.h"
#include "aDiscovery.h"

namespace {

constexpr uint32_t kRouterSerial = 0x4D560200;

uint32_t ip(const char* text) {
    in_addr address{};
    inet_pton(AF_INET, text, &address);
    return address.s_addr;
}

// Answers discovery requests (joined on address A) with one reply for a module listening
// on 127.0.0.1:port, sent from 127.0.0.1.
class DiscoveryResponder {
public:
    DiscoveryResponder(uint32_t serialNumber, uint16_t port) {
        listener = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(9888);
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        ip_mreq membership{};
        membership.imr_multiaddr.s_addr = ip("232.2.2.2");
        membership.imr_interface.s_addr = ip(netns::kAddressA);
        EXPECT_EQ(setsockopt(listener, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership), 0);
        timeval timeout{0, 100000};
        setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sender = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(sender, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
        uint8_t reply[16] = {2, 2, uint8_t(port), uint8_t(port >> 8)};
        for (int i = 0; i < 4; ++i) reply[4 + i] = uint8_t(serialNumber >> (8 * i));
        thread = std::thread([this, reply] {
            for (int round = 0; round < 300 && !stop; ++round) {  // at most 30 s
                uint8_t request[64];
                sockaddr_in requester{};
                socklen_t size = sizeof requester;
                if (::recvfrom(listener, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&requester), &size) != 16)
                    continue;
                requester.sin_port = htons(9889);
                ::sendto(sender, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&requester), sizeof requester);
            }
        });
    }
    ~DiscoveryResponder() {
        stop = true;
        thread.join();
        ::close(listener);
        ::close(sender);
    }

private:
    int listener = -1;
    int sender = -1;
    std::atomic<bool> stop{false};
    std::thread thread;
};

bool IsProbe(const WirePacket& p) { return !p.data.empty() && p.data[0] == 8; }

// A router that acknowledges routing but whose I2C probes go unanswered: the scan ends
// after a few silent probes instead of waiting out every address, and routing is switched
// off again.
TEST(NetworkScan, RouterThatStopsAnsweringEndsTheScan) {
    RUN_IN_NETNS({
        aDiscovery_SetReplyWindow(300, 1000);
        FakeModule router(2);
        router.setHandler([](const WirePacket& p, FakeModule& m) {
            if (p.data.size() == 4 && p.data[0] == 3 && p.data[1] == 0x94) m.send(2, {3, 0xD4, 0});
        });
        DiscoveryResponder responder(kRouterSerial, router.port());

        RecordingDisplay display;
        Updater updater("http://127.0.0.1:9/cgi/u", "/nonexistent", display);
        auto scan = std::make_shared<std::promise<std::vector<DeviceInfo>>>();
        std::future<std::vector<DeviceInfo>> done = scan->get_future();
        std::thread scanning([&updater, scan] { scan->set_value(updater.Discover_MVNetwork_Devices(kRouterSerial, TCPIP)); });
        if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            scanning.detach();  // the namespace's process ends with the test body
            FAIL() << "the scan was still probing after 20 s";
        }
        scanning.join();
        EXPECT_TRUE(done.get().empty());
        std::vector<WirePacket> sent = router.received();
        size_t probes = 0;
        for (const WirePacket& p : sent) probes += IsProbe(p) ? 1 : 0;
        EXPECT_EQ(probes, 4u);
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back().data, (std::vector<uint8_t>{3, 0x94, 0x20, 0}));  // routing off
        EXPECT_EQ(display.errors,
                  std::vector<std::string>{"Router 4D560200 stopped answering; network scan ended at address 0x0A"});
    });
}

}  // namespace
