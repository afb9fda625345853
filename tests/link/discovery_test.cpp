/*
 * Checks the record layout of link specifiers and every way the discovery code finds modules:
 * network requests answered by modules, beacons heard from servers, multicast probes answered by
 * local servers, and USB devices listed through a replaced table of libusb calls. Network tests
 * run inside RUN_IN_NETNS, where addresses A and B are the host's two interfaces. Each search
 * hands its finds to Collector::callback, which decides whether a find counts and whether the
 * search goes on. ReplySender, BeaconServer and LocalServer play the far side from their own
 * thread or process. ScopedSetting swaps a global setting for one scope, such as a wait time or
 * the libusb call table.
 */
#include <arpa/inet.h>
#include <czmq.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../support/netns.h"
#include "../support/network_modules.h"
#include "aDiscovery.h"
#include "aLinkSpec.h"
#include "aMulticast.h"
#include "aScopedSetting.h"
#include "aUSB.h"
#include "zBeaconInterface.h"

namespace {

uint32_t ip(const char* text) {
    in_addr address{};
    inet_pton(AF_INET, text, &address);
    return address.s_addr;
}

// Collects every specifier reported; counts all of them, stops after stopAfter (0: never).
struct Collector {
    std::vector<linkSpec> specs;
    size_t stopAfter = 0;

    // Flags each specifier as found, so it counts. With stopAfter 1, the first push makes the size
    // 1, and 1 < 1 is false: the search stops after one find.
    static bool callback(const linkSpec* specifier, bool* found, void* reference) {
        auto* self = static_cast<Collector*>(reference);
        self->specs.push_back(*specifier);
        *found = true;
        return self->stopAfter == 0 || self->specs.size() < self->stopAfter;
    }
};

// Module 4 and model 19 are fixed, so a test only chooses the kind, the serial, the address and
// the port.
linkSpec serverSpec(linkType type, uint32_t serial, const char* address, uint32_t port) {
    linkSpec specifier{};
    specifier.type = type;
    specifier.serialNumber = serial;
    specifier.module = 4;
    specifier.model = 19;
    specifier.ipAddress = ip(address);
    specifier.ipPort = port;
    return specifier;
}

}  // namespace

TEST(LinkSpec, RecordImageIsLittleEndianWithAddressInNetworkOrder) {
    linkSpec* specifier = aLinkSpec_Create(TCPIP);
    ASSERT_NE(specifier, nullptr);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(specifier);
    // The first four bytes hold the kind. All later bytes of a new record must be zero.
    for (size_t i = 4; i < sizeof(linkSpec); ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;

    specifier->serialNumber = 0x12345678;
    specifier->module = 4;
    specifier->router = 6;
    specifier->routerSerialNumber = 0xCAFEF00D;
    specifier->model = 19;
    specifier->ipAddress = ip("10.1.2.3");
    specifier->ipPort = 8048;
    // Each field takes four little-endian bytes in this order: kind, serial, module, router,
    // router serial, model, address, port. Port 8048 is 0x1F70, so it reads 0x70, 0x1F. The
    // address keeps its network order: 10, 1, 2, 3.
    const uint8_t expected[32] = {2,    0,    0,    0,    0x78, 0x56, 0x34, 0x12, 4,  0, 0, 0, 6,    0,    0, 0,
                                  0x0D, 0xF0, 0xFE, 0xCA, 19,   0,    0,    0,    10, 1, 2, 3, 0x70, 0x1F, 0, 0};
    EXPECT_EQ(std::memcmp(bytes, expected, sizeof expected), 0);

    linkSpec* copy = aLinkSpec_Copy(specifier);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::memcmp(copy, specifier, sizeof(linkSpec)), 0);

    // A serial specifier keeps its path text right after the baud rate.
    linkSpec serial{};
    serial.type = SERIAL;
    serial.baudRate = 115200;
    std::strcpy(serial.portName, "/dev/ttyUSB0");
    const uint8_t* serialBytes = reinterpret_cast<const uint8_t*>(&serial);
    // 115200 is 0x0001C200, giving 00 C2 01 at offsets 24 to 26. These are the offsets the address
    // uses in a TCPIP record, so the path text starts at 28, where the port would be.
    EXPECT_EQ(serialBytes[24], 0x00);
    EXPECT_EQ(serialBytes[25], 0xC2);
    EXPECT_EQ(serialBytes[26], 0x01);
    EXPECT_STREQ(reinterpret_cast<const char*>(serialBytes + 28), "/dev/ttyUSB0");

    EXPECT_EQ(aLinkSpec_Destroy(&specifier), aErrNone);
    EXPECT_EQ(specifier, nullptr);
    // Destroy sets the caller's pointer to null. A second call on that null pointer is refused
    // with aErrParam.
    EXPECT_EQ(aLinkSpec_Destroy(&specifier), aErrParam);
    aLinkSpec_Destroy(&copy);
    EXPECT_TRUE(isTOVNET(TOVNET) && isTOVNET(TOVNET_SERIAL));
    EXPECT_FALSE(isTOVNET(SERIAL) || isTOVNET(8));
}

TEST(Discovery, ConvertIPv4InterfaceNeedsSixteenBytes) {
    char buffer[32];
    EXPECT_EQ(aDiscovery_ConvertIPv4Interface(ip("255.255.255.255"), buffer, 15), 0u);
    EXPECT_EQ(aDiscovery_ConvertIPv4Interface(ip("255.255.255.255"), buffer, 16), 15u);
    EXPECT_STREQ(buffer, "255.255.255.255");
    // A null buffer or a null list yields 0 rather than a write.
    EXPECT_EQ(aDiscovery_ConvertIPv4Interface(ip("10.200.0.1"), nullptr, 16), 0u);
    EXPECT_EQ(aDiscovery_GetIPv4Interfaces(nullptr, 4), 0u);
}

TEST(Discovery, KindsWithoutEnumerationFindNothing) {
    Collector collector;
    // The kinds 0, SERIAL, 8 and 200 report nothing, and the callback is never called.
    for (linkType type : std::initializer_list<linkType>{0, SERIAL, 8, 200})
        EXPECT_EQ(aDiscovery_EnumerateModules(type, Collector::callback, &collector, 0), 0) << type;
    EXPECT_TRUE(collector.specs.empty());
}

TEST(Discovery, InterfaceListAndMulticastSockets) {
    // The namespace has exactly two interfaces. A list of room 1 gets only one of them. The
    // multicast checks pin down the error codes: -3 is using a socket against its direction, -2 is
    // a null socket, and -1 is a timed-out receive. Destroying a receiver frees its port for a new
    // one.
    RUN_IN_NETNS({
        uint32_t list[8];
        ASSERT_EQ(aDiscovery_GetIPv4Interfaces(list, 8), 2u);
        EXPECT_TRUE((list[0] == ip(netns::kAddressA) && list[1] == ip(netns::kAddressB)) ||
                    (list[0] == ip(netns::kAddressB) && list[1] == ip(netns::kAddressA)));
        EXPECT_EQ(aDiscovery_GetIPv4Interfaces(list, 1), 1u);

        const uint32_t group = ip("224.0.0.7");
        aMulticast* receiver = aMulticast_Create(0, group, 9850, false);
        ASSERT_NE(receiver, nullptr);
        // Without address reuse a second receiver cannot take the port.
        EXPECT_EQ(aMulticast_Create(ip("127.0.0.1"), group, 9850, false), nullptr);
        aMulticast* sender = aMulticast_Create(0, group, 9850, true);
        ASSERT_NE(sender, nullptr);

        EXPECT_EQ(aMulticast_Send(sender, "ping", 4), 4);
        char buffer[16] = {};
        EXPECT_EQ(aMulticast_Receive(receiver, buffer, sizeof buffer), 4);
        EXPECT_EQ(std::memcmp(buffer, "ping", 4), 0);
        // Nothing more arrives: the receive times out.
        EXPECT_EQ(aMulticast_Receive(receiver, buffer, sizeof buffer), -1);

        EXPECT_EQ(aMulticast_Send(receiver, "x", 1), -3);
        EXPECT_EQ(aMulticast_Receive(sender, buffer, sizeof buffer), -3);
        EXPECT_EQ(aMulticast_Send(nullptr, "x", 1), -2);
        EXPECT_EQ(aMulticast_Receive(nullptr, buffer, sizeof buffer), -2);
        EXPECT_EQ(aMulticast_Destroy(&sender), 0);
        EXPECT_EQ(sender, nullptr);
        EXPECT_EQ(aMulticast_Destroy(&sender), -2);
        aMulticast_Destroy(&receiver);
        // The port is free again.
        receiver = aMulticast_Create(0, group, 9850, false);
        EXPECT_NE(receiver, nullptr);
        aMulticast_Destroy(&receiver);
    });
}

TEST(Discovery, NetworkRequestFindsModulesByTheirReplies) {
    // Three modules answer a single request datagram. The reported specifier takes its address
    // from the reply's source (address B). Router and router serial repeat the module's own number
    // and serial.
    RUN_IN_NETNS({
        netns::NetworkModules modules({netns::moduleReply(2, 1, 0, 5), netns::moduleReply(4, 8048, 0x12345678, 19),
                                       netns::moduleReply(6, 8049, 0x0BADF00D, 17)});

        Collector collector;
        EXPECT_EQ(aDiscovery_EnumerateModules(TCPIP, Collector::callback, &collector, ip(netns::kAddressA)), 3);
        EXPECT_EQ(modules.requests(), 1);
        ASSERT_EQ(collector.specs.size(), 3u);
        const linkSpec& specifier = collector.specs[1];
        EXPECT_EQ(specifier.type, TCPIP);
        EXPECT_EQ(specifier.serialNumber, 0x12345678u);
        EXPECT_EQ(specifier.ipPort, 8048u);
        EXPECT_EQ(specifier.module, 4u);
        EXPECT_EQ(specifier.router, 4u);
        EXPECT_EQ(specifier.routerSerialNumber, 0x12345678u);
        EXPECT_EQ(specifier.model, 19u);
        EXPECT_EQ(specifier.ipAddress, ip(netns::kAddressB));

        // Without an interface the request goes out on every address; the search ends
        // at the first match.
        linkSpec* found = aDiscovery_FindModule(TCPIP, 0x0BADF00D, 0);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->ipPort, 8049u);
        EXPECT_EQ(found->model, 17u);
        aLinkSpec_Destroy(&found);

        found = aDiscovery_FindFirstModule(TCPIP, ip("127.0.0.1"));
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->serialNumber, 0x12345678u);
        aLinkSpec_Destroy(&found);

        collector = Collector{};
        collector.stopAfter = 1;
        EXPECT_EQ(aDiscovery_EnumerateModules(TCPIP, Collector::callback, &collector, ip(netns::kAddressA)), 1);
        EXPECT_EQ(collector.specs.size(), 1u);

        EXPECT_EQ(aDiscovery_FindModule(TCPIP, 0x77777777, ip(netns::kAddressA)), nullptr);
    });
}

namespace {

// Datagrams sent to the host's reply port (address A, port 9889) from address B, one every
// intervalMS; make(i) builds the i-th. Bounded: it stops after 5 s at the latest.
class ReplySender {
public:
    // The socket binds address B with port 0, so every datagram leaves from B on a port the system
    // picks. The thread reads mStop while running, which is why mStop is atomic.
    ReplySender(std::function<std::vector<uint8_t>(int)> make, int intervalMS) {
        mSocket = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = ip(netns::kAddressB);
        EXPECT_EQ(::bind(mSocket, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
        mThread = std::thread([this, make, intervalMS] {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(9889);
            to.sin_addr.s_addr = ip(netns::kAddressA);
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            // The 5-second end bounds the sender even if the destructor is never reached.
            for (int i = 0; !mStop && std::chrono::steady_clock::now() < end; ++i) {
                std::vector<uint8_t> datagram = make(i);
                ::sendto(mSocket, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
                std::this_thread::sleep_for(std::chrono::milliseconds(intervalMS));
            }
        });
    }
    // mStop is set before the join, so the thread stops after at most one interval. The socket
    // closes only after the join, so no sendto runs on a closed descriptor.
    ~ReplySender() {
        mStop = true;
        mThread.join();
        ::close(mSocket);
    }

private:
    int mSocket = -1;
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

}  // namespace

// Datagrams that keep coming cannot keep the enumeration going: stray ones and repeated
// replies do not extend the wait, new modules extend it only up to the cap, and the list
// stops at 255 modules.
TEST(Discovery, NetworkRequestEndsWhileDatagramsKeepComing) {
    // The quiet window is 300 ms and the cap is 2000 ms. For example, a new module every 50 ms
    // keeps resetting the quiet window until the cap, which gives about 40 finds, inside the 10 to
    // 60 range. A new module every 1 ms fills the 255-entry list well before 1900 ms.
    RUN_IN_NETNS({
        ScopedSetting<std::atomic<uint32_t>> quiet(aDiscoveryReplyQuietMS, 300);
        ScopedSetting<std::atomic<uint32_t>> cap(aDiscoveryReplyCapMS, 2000);
        auto module = [](int i) { return netns::moduleReply(2, 8048, 0x4D560000u + uint32_t(i), 17); };
        struct Case {
            const char* name;
            std::function<std::vector<uint8_t>(int)> make;
            int intervalMS;
            size_t minReported, maxReported;
            int minMS, maxMS;
        } cases[] = {
            {"stray datagrams", [](int) { return std::vector<uint8_t>(5, 0xEE); }, 20, 0, 0, 250, 1500},
            {"one module repeating", [&](int) { return module(0); }, 20, 1, 1, 250, 1500},
            {"new modules until the cap", module, 50, 10, 60, 1900, 3500},
            {"new modules beyond the list's bound", module, 1, 255, 255, 0, 1900},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // Each case gets its own sender, destroyed at the end of its iteration, so no
            // datagrams leak into the next case.
            ReplySender sender(c.make, c.intervalMS);
            Collector collector;
            auto start = std::chrono::steady_clock::now();
            // The count is a uint8_t, so 255 is the most it can report.
            uint8_t count = aDiscovery_EnumerateModules(TCPIP, Collector::callback, &collector, ip(netns::kAddressA));
            auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
            EXPECT_EQ(count, collector.specs.size());
            EXPECT_GE(collector.specs.size(), c.minReported);
            EXPECT_LE(collector.specs.size(), c.maxReported);
            EXPECT_GE(ms, c.minMS);
            EXPECT_LT(ms, c.maxMS);
        }
    });
}

namespace {

// A link-sharing server reached by beacon, in a process of its own (as a server is): on
// hearing a discovery beacon it publishes its specifier every 100 ms. czmq's beacon
// interface is one setting per process, and a beacon may read it again at any time.
class BeaconServer {
public:
    // A pipe carries one readiness byte from the child. 'R' means the beacon bound address B. 'F',
    // or end of file when the child dies or the fork fails, leaves ready() false. If the pipe
    // fails, mPid stays -1 and nothing is forked.
    explicit BeaconServer(const linkSpec& specifier) {
        int ready[2];
        if (pipe(ready) != 0) return;
        mPid = fork();
        if (mPid == 0) {
            ::close(ready[0]);
            // The child leaves through _exit, so it never returns into the test framework or runs
            // the parent's exit handlers.
            serve(specifier, ready[1]);
            ::_exit(0);
        }
        ::close(ready[1]);
        char byte = 0;
        mReady = ::read(ready[0], &byte, 1) == 1 && byte == 'R';
        ::close(ready[0]);
    }
    // SIGKILL ends a child still looping, and waitpid reaps it so no zombie is left behind.
    ~BeaconServer() {
        if (mPid > 0) {
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, nullptr, 0);
        }
    }
    bool ready() const { return mReady; }

private:
    static void serve(const linkSpec& specifier, int ready) {
        // The interface must be set before the beacon actor is created. CONFIGURE answers with the
        // host address the beacon bound, and the readiness byte is 'R' only if that address is B.
        zsys_set_interface(netns::kAddressB);
        zactor_t* beacon = zactor_new(zbeacon, nullptr);
        zsock_send(beacon, "si", "CONFIGURE", 8585);
        char* host = zstr_recv(beacon);
        char answer = host && std::strcmp(host, netns::kAddressB) == 0 ? 'R' : 'F';
        zstr_free(&host);
        // The subscription only passes beacons that start with these 20 bytes. The receive timeout
        // makes each round last at most about 100 ms.
        zsock_send(beacon, "sb", "SUBSCRIBE", "Zarerader2-Uzovevoro", size_t(20));
        zsock_set_rcvtimeo(beacon, 100);
        // Readiness is sent only after subscribing, so the parent cannot start searching before
        // the server listens.
        ssize_t written = ::write(ready, &answer, 1);
        (void)written;
        bool publishing = false;
        for (int round = 0; round < 150; ++round) {  // at most about 15 s
            char* sender = zstr_recv(beacon);
            // A null sender means the receive timed out; that round still counts toward the 150.
            if (!sender) continue;
            zframe_t* content = zframe_recv(beacon);
            // PUBLISH is sent once. With interval 100 the beacon then repeats the record by
            // itself, so the search hears it many times.
            if (!publishing) {
                zsock_send(beacon, "sbi", "PUBLISH", &specifier, sizeof specifier, 100);
                publishing = true;
            }
            zframe_destroy(&content);
            zstr_free(&sender);
        }
        zactor_destroy(&beacon);
    }

    pid_t mPid = -1;
    bool mReady = false;
};

}  // namespace

// The found record must match the announced one byte for byte. FindModule by kind and serial must
// then find the same server again.
TEST(Discovery, BeaconSearchReportsEachServerOnce) {
    RUN_IN_NETNS({
        const linkSpec announced = serverSpec(TOVNET_USB, 0x00C0FFEE, netns::kAddressB, 40123);
        BeaconServer server(announced);
        ASSERT_TRUE(server.ready());

        ASSERT_TRUE(zBeaconInterface_setAndLock("*"));
        zBeaconInterface_unlock();

        // The server publishes every 100 ms for the rest of the 2.2 s search: heard many
        // times, reported once.
        Collector collector;
        EXPECT_EQ(aDiscovery_EnumerateModules(TOVNET, Collector::callback, &collector, ip(netns::kAddressA)), 1);
        ASSERT_EQ(collector.specs.size(), 1u);
        EXPECT_EQ(std::memcmp(&collector.specs[0], &announced, sizeof announced), 0);
        // The search put the previous beacon interface back.
        EXPECT_STREQ(zBeaconInterface_get(), "*");

        linkSpec* found = aDiscovery_FindModule(TOVNET_USB, 0x00C0FFEE, ip(netns::kAddressA));
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->ipPort, 40123u);
        aLinkSpec_Destroy(&found);
    });
}

namespace {

// A link-sharing server on this host: holds the probe's request port 9850 + offset and
// answers the 4-byte request with its specifier on port 9950 + offset.
class LocalServer {
public:
    // The thread starts only after both sockets exist, because serve() uses them at once. Offsets
    // keep several servers on separate port pairs.
    LocalServer(int offset, const linkSpec& specifier) : mSpec(specifier) {
        const uint32_t group = ip("224.0.0.7");
        mRequests = aMulticast_Create(0, group, uint16_t(9850 + offset), false);
        mReplies = aMulticast_Create(0, group, uint16_t(9950 + offset), true);
        EXPECT_TRUE(mRequests && mReplies);
        mThread = std::thread([this] { serve(); });
    }
    // mStop is set, then the join waits out the current receive, of at most 1 s. Only then are the
    // sockets destroyed, so the thread never uses a freed socket.
    ~LocalServer() {
        mStop = true;
        mThread.join();
        aMulticast_Destroy(&mRequests);
        aMulticast_Destroy(&mReplies);
    }

private:
    void serve() {
        for (int round = 0; round < 20 && !mStop; ++round) {  // receives time out after 1 s
            uint8_t request[8];
            // Only a receive of exactly 4 bytes with these values is answered. The reply is the
            // raw specifier record.
            if (aMulticast_Receive(mRequests, request, sizeof request) == 4 && request[0] == 0xBA &&
                request[1] == 0xDC && request[2] == 0xCD && request[3] == 0xAB)
                aMulticast_Send(mReplies, &mSpec, sizeof mSpec);
        }
    }

    linkSpec mSpec;
    aMulticast* mRequests = nullptr;
    aMulticast* mReplies = nullptr;
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

}  // namespace

TEST(Discovery, MulticastProbeFindsLocalServersOnly) {
    RUN_IN_NETNS({
        const linkSpec local = serverSpec(TOVNET_TCPIP, 0x11111111, "127.0.0.1", 40001);
        const linkSpec remote = serverSpec(TOVNET_TCPIP, 0x22222222, netns::kAddressB, 40002);
        LocalServer first(0, local);
        LocalServer third(2, remote);

        for (uint32_t interface : {0u, ip("127.0.0.1")}) {
            Collector collector;
            EXPECT_EQ(aDiscovery_EnumerateModules(TOVNET_SERIAL, Collector::callback, &collector, interface), 1);
            ASSERT_EQ(collector.specs.size(), 1u);
            EXPECT_EQ(std::memcmp(&collector.specs[0], &local, sizeof local), 0);
        }
        EXPECT_EQ(aDiscovery_FindModule(TOVNET, 0x22222222, 0), nullptr);
    });
}

namespace {

// USB devices behind a stand-in for the libusb calls: vendor, product, serial string.
struct UsbDevice {
    uint16_t vendor, product;
    std::string serial;
};
// Enumeration hands out addresses of this vector's elements as device pointers, so it must not be
// resized while a list is in use.
std::vector<UsbDevice> gUsbDevices;
// gUsbOpen counts handles open right now, gUsbOpened counts every open, and gUsbListsFreed counts
// freed device lists.
int gUsbOpen = 0, gUsbOpened = 0, gUsbListsFreed = 0;

UsbDevice* usbDevice(void* p) { return static_cast<UsbDevice*>(p); }

const mvusbLibusb kUsbStandIn = {
    [](libusb_context** context) {
        *context = reinterpret_cast<libusb_context*>(&gUsbDevices);
        return 0;
    },
    [](libusb_context*) {},
    [](libusb_context*, libusb_device*** list) -> ssize_t {
        // The list ends with a null entry, but its count of devices is the return value.
        auto* devices = new libusb_device*[gUsbDevices.size() + 1];
        for (size_t i = 0; i < gUsbDevices.size(); ++i) devices[i] = reinterpret_cast<libusb_device*>(&gUsbDevices[i]);
        devices[gUsbDevices.size()] = nullptr;
        *list = devices;
        return ssize_t(gUsbDevices.size());
    },
    [](libusb_device** list, int) {
        ++gUsbListsFreed;
        delete[] list;
    },
    [](libusb_device* device, libusb_device_descriptor* descriptor) {
        std::memset(descriptor, 0, sizeof *descriptor);
        descriptor->idVendor = usbDevice(device)->vendor;
        descriptor->idProduct = usbDevice(device)->product;
        descriptor->iSerialNumber = 3;
        return 0;
    },
    [](libusb_device* device, libusb_device_handle** handle) {
        ++gUsbOpen;
        ++gUsbOpened;
        *handle = reinterpret_cast<libusb_device_handle*>(device);
        return 0;
    },
    [](libusb_device_handle*) { --gUsbOpen; },
    [](libusb_device_handle* handle, uint8_t, unsigned char* data, int length) {
        const std::string& serial = usbDevice(handle)->serial;
        // Copies at most the caller's length with no terminator and returns the byte count, as the
        // libusb string read does.
        int n = std::min(int(serial.size()), length);
        std::memcpy(data, serial.data(), size_t(n));
        return n;
    },
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

class UsbEnumeration : public ::testing::Test {
protected:
    // mvusbCalls points at this table for the fixture's lifetime and goes back when the fixture is
    // destroyed.
    ScopedSetting<const mvusbLibusb*> calls{mvusbCalls, &kUsbStandIn};

    void SetUp() override {
        // Moravenix_libusb_exit runs before and after each test, so no libusb state crosses from
        // one test to the next.
        Moravenix_libusb_exit();
        gUsbDevices = {
            {0x24FF, 0x0011, "0000ABCD"},  // module, model 17
            {0x24FF, 0x0013, "1234567"},   // serial string one digit short
            {0x24FF, 0x8001, "00001111"},  // product bit 15: not a module
            {0x1234, 0x0011, "00002222"},  // another vendor
            {0x24FF, 0x0102, "00C0FFEE"},  // module, model 2
        };
        gUsbOpen = gUsbOpened = gUsbListsFreed = 0;
    }
    void TearDown() override { Moravenix_libusb_exit(); }
};

}  // namespace

// Two devices count: 0000ABCD and 00C0FFEE. Three are opened: every 0x24FF device whose product
// has bit 15 clear, including the seven-digit one, which is then rejected. The models follow the
// product numbers: 0x0011 gives 17 and 0x0102 gives 2.
TEST_F(UsbEnumeration, ReportsModulesWithEightDigitSerialNumbers) {
    Collector collector;
    EXPECT_EQ(aDiscovery_EnumerateModules(USB, Collector::callback, &collector, 0), 2);
    ASSERT_EQ(collector.specs.size(), 2u);
    linkSpec expected{};
    expected.type = USB;
    expected.serialNumber = 0x0000ABCD;
    expected.usbId = 0x0000ABCD;
    expected.model = 17;
    // A USB record carries the serial twice, as serialNumber and as usbId; every other field stays
    // zero.
    EXPECT_EQ(std::memcmp(&collector.specs[0], &expected, sizeof expected), 0);
    EXPECT_EQ(collector.specs[1].serialNumber, 0x00C0FFEEu);
    EXPECT_EQ(collector.specs[1].model, 2u);
    // Only modules are opened, and each is closed again.
    EXPECT_EQ(gUsbOpened, 3);
    EXPECT_EQ(gUsbOpen, 0);
    EXPECT_EQ(gUsbListsFreed, 1);

    linkSpec* found = aDiscovery_FindModule(USB, 0x00C0FFEE, 0);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->usbId, 0x00C0FFEEu);
    aLinkSpec_Destroy(&found);
    // 0x01234567 belongs to the "1234567" device, whose seven-digit string is never reported.
    EXPECT_EQ(aDiscovery_FindModule(USB, 0x01234567, 0), nullptr);
}

TEST_F(UsbEnumeration, CallbackDecidesWhatCountsAndWhenToStop) {
    // Stopping at the first device ends the enumeration there.
    Collector collector;
    collector.stopAfter = 1;
    EXPECT_EQ(aDiscovery_EnumerateModules(USB, Collector::callback, &collector, 0), 1);
    EXPECT_EQ(collector.specs.size(), 1u);
    // The search stops before it opens the second module.
    EXPECT_EQ(gUsbOpened, 1);

    // Specifiers the callback does not flag do not count.
    int calls = 0;
    auto ignore = [](const linkSpec*, bool*, void* reference) {
        ++*static_cast<int*>(reference);
        return true;
    };
    // The callback runs for both modules, but neither sets found, so the count is 0.
    EXPECT_EQ(aDiscovery_EnumerateModules(USB, ignore, &calls, 0), 0);
    EXPECT_EQ(calls, 2);
}
