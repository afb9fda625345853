// The scan of a router's I2C network against a scripted router on loopback, found by
// network discovery inside a private namespace.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "../app/RecordingDisplay.h"
#include "../model/fake_module.h"
#include "../support/netns.h"
#include "../support/network_modules.h"
#include "Updater.h"
#include "aDiscovery.h"
#include "aScopedSetting.h"

namespace {

constexpr uint32_t kRouterSerial = 0x4D560200;

bool IsProbe(const WirePacket& p) { return !p.data.empty() && p.data[0] == 8; }

// A router that acknowledges routing but whose I2C probes go unanswered: the scan ends
// after a few silent probes instead of waiting out every address, and routing is switched
// off again.
TEST(NetworkScan, RouterThatStopsAnsweringEndsTheScan) {
    RUN_IN_NETNS({
        ScopedSetting<std::atomic<uint32_t>> quiet(aDiscoveryReplyQuietMS, 300);
        ScopedSetting<std::atomic<uint32_t>> cap(aDiscoveryReplyCapMS, 1000);
        FakeModule router(2);
        router.setHandler([](const WirePacket& p, FakeModule& m) {
            if (p.data.size() == 4 && p.data[0] == 3 && p.data[1] == 0x94) m.send(2, {3, 0xD4, 0});
        });
        netns::NetworkModules network({netns::moduleReply(2, router.port(), kRouterSerial, 0)}, "127.0.0.1");

        RecordingDisplay display;
        Updater updater("http://127.0.0.1:9/cgi/u", "/nonexistent", display);
        auto scan = std::make_shared<std::promise<std::vector<DeviceInfo>>>();
        std::future<std::vector<DeviceInfo>> done = scan->get_future();
        std::thread scanning(
            [&updater, scan] { scan->set_value(updater.Discover_MVNetwork_Devices(kRouterSerial, TCPIP)); });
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
