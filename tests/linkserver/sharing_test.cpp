// Link sharing in the object model and discovery of link servers: a Link with the default
// configuration serves its module to others, Modules reach it through discovery in this
// and in another process, and servers answer probes and beacons only once they know the
// model. Each test runs in a private network namespace of its own.
#include <gtest/gtest.h>

#include <poll.h>

#include <cstring>

#include "../support/netns.h"
#include "Entity.h"
#include "Link.h"
#include "Module.h"
#include "aDiscovery.h"
#include "aServer.h"
#include "served.h"

using namespace served;

namespace {

uint32_t ip(const char* text) {
    in_addr address{};
    inet_pton(AF_INET, text, &address);
    return address.s_addr;
}

void expectModel(Module& module) {
    SystemClass system;
    system.init(&module, 0);
    uint8_t model = 0;
    EXPECT_EQ(system.getModel(&model), aErrNone);
    EXPECT_EQ(model, kModel);
}

}  // namespace

void served::sharedModuleClient() {
    Module module(0, uint8_t(0));
    ASSERT_EQ(module.discoverAndConnect(TOVNET, kSerial), aErrNone);
    EXPECT_EQ(module.getModuleAddress(), kAddress);
    expectModel(module);
}

TEST(SharedLink, ADefaultLinkServesItsModuleToOthers) {
    RUN_SERVED({
        SimProcess sim(moduleConfig());
        ASSERT_TRUE(sim.ready());

        // As the application has it: a plain link, no server to find.
        {
            Link plain(tcpSpec(sim), "plain");
            TovnetConfig config;
            config.enabled = false;
            config.fallback = false;
            ASSERT_EQ(plain.setConfig(config), aErrNone);
            ASSERT_EQ(plain.connect(), aErrNone);
            EXPECT_EQ(aDiscovery_FindModule(TOVNET, kSerial, 0), nullptr);
        }

        Link link(tcpSpec(sim), "shared");
        ASSERT_EQ(link.connect(), aErrNone);
        TovnetConfig config;
        ASSERT_EQ(link.getConfig(&config), aErrNone);
        EXPECT_NE(config.port, 0);
        EXPECT_EQ(config.networkInterface, loopback());
        uint8_t address = 0;
        EXPECT_EQ(link.getModuleAddress(&address), aErrNone);
        EXPECT_EQ(address, kAddress);
        // The Link talks through its server: the module has no other link to give.
        EXPECT_EQ(aLink_CreateTCPIP(kSerial, loopback(), uint16_t(sim.tcpPort(kSerial))), 0u);

        // A Module in this process, looking for the module on USB, falls back to link
        // sharing and finds the server...
        Module module(0, uint8_t(0));
        ASSERT_EQ(module.discoverAndConnect(USB, kSerial), aErrNone);
        linkSpec found{};
        ASSERT_EQ(module.getLinkSpecifier(&found), aErrNone);
        EXPECT_EQ(found.type, TOVNET_TCPIP);
        EXPECT_EQ(module.getModuleAddress(), kAddress);
        expectModel(module);
        // ...and so does one in another process.
        EXPECT_EQ(spawnClient("module", config.port, 0).wait(kClientLimit), 0);

        // A router Module's links are shared by the module behind it.
        Module router(0, uint8_t(0));
        ASSERT_EQ(router.connectFromSpec(found), aErrNone);
        Module behind(kAddress, false, 0);
        ASSERT_EQ(behind.connectThroughLinkModule(&router), aErrNone);
        expectModel(behind);
        router.disconnect();
        expectModel(behind);

        // The Link that made the server takes it down with its module link.
        link.disconnect();
        EXPECT_TRUE(sim.waitLog("close"));
        EXPECT_EQ(aDiscovery_FindModule(TOVNET, kSerial, 0), nullptr);
    });
}

TEST(ServerDiscovery, ALocalServerAnswersProbesOnceItKnowsTheModel) {
    RUN_SERVED({
        SimProcess sim(moduleConfig());
        ASSERT_TRUE(sim.ready());
        uint32_t device = aLink_CreateTCPIP(kSerial, loopback(), uint16_t(sim.tcpPort(kSerial)));
        ASSERT_NE(device, 0u);
        aServer* server = aServer_Create(device, 0, true);
        ASSERT_NE(server, nullptr);
        ASSERT_EQ(aServer_Start(server), aErrNone);
        uint16_t port = 0;
        uint32_t interface = 0;
        EXPECT_EQ(aServer_GetPort(server, &port), aErrNone);
        EXPECT_EQ(aServer_GetInterface(server, &interface), aErrNone);
        EXPECT_EQ(interface, loopback());

        EXPECT_EQ(aDiscovery_FindModule(TOVNET, kSerial, 0), nullptr);  // model 0: no answer
        ASSERT_EQ(aServer_SetModuleAddress(server, kAddress), aErrNone);
        ASSERT_EQ(aServer_SetModel(server, kModel), aErrNone);
        linkSpec* found = aDiscovery_FindModule(TOVNET, kSerial, 0);
        ASSERT_NE(found, nullptr);
        linkSpec expected{};
        expected.type = TOVNET_TCPIP;
        expected.serialNumber = kSerial;
        expected.module = kAddress;
        expected.model = kModel;
        expected.ipAddress = loopback();
        expected.ipPort = port;
        EXPECT_EQ(std::memcmp(found, &expected, sizeof expected), 0);
        aLinkSpec_Destroy(&found);
        EXPECT_EQ(aServer_Destroy(&server), aErrNone);
        EXPECT_EQ(server, nullptr);
        EXPECT_EQ(aDiscovery_FindModule(TOVNET, kSerial, 0), nullptr);
        aLink_Destroy(&device);
    });
}

TEST(ServerDiscovery, ANetworkServerAnswersBeaconsOnItsInterface) {
    RUN_SERVED({
        // The server runs in a process of its own, as servers do: czmq's beacon interface
        // is one setting per process.
        std::fflush(stdout);
        int ready[2], stop[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(stop), 0);
        pid_t pid = fork();
        if (pid == 0) {
            ::close(ready[0]);
            ::close(stop[1]);
            {
                SimProcess sim(moduleConfig());
                uint32_t device = aLink_CreateTCPIP(kSerial, loopback(), uint16_t(sim.tcpPort(kSerial)));
                uint16_t port = 0;
                uint32_t interface = ip(netns::kAddressB);
                uint32_t client = device ? aLink_CreateServer(device, &port, &interface, false) : 0;
                uint16_t answer = client && interface == ip(netns::kAddressB) ? port : 0;
                ssize_t written = ::write(ready[1], &answer, sizeof answer);
                (void)written;
                pollfd until{stop[0], POLLIN, 0};
                ::poll(&until, 1, 30000);  // until the test closes its end
                aLink_Destroy(&client);
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(stop[0]);
        uint16_t port = 0;
        ASSERT_EQ(::read(ready[0], &port, sizeof port), ssize_t(sizeof port));
        ::close(ready[0]);
        ASSERT_NE(port, 0);

        linkSpec* found = aDiscovery_FindModule(TOVNET, kSerial, ip(netns::kAddressA));
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->type, TOVNET_TCPIP);
        EXPECT_EQ(found->ipAddress, ip(netns::kAddressB));
        EXPECT_EQ(found->ipPort, port);
        EXPECT_EQ(found->model, kModel);
        // The server takes clients on its interface.
        uint32_t id = aLink_CreateClient(found->ipAddress, uint16_t(found->ipPort), 0);
        EXPECT_EQ(echoes(id, 7, 3), 3);
        aLink_Destroy(&id);
        aLinkSpec_Destroy(&found);
        ::close(stop[1]);
        EXPECT_EQ(WaitForChild(pid, std::chrono::seconds(30)), 0);
    });
}
