// USB transport through a scripted stand-in for the libusb calls (no USB hardware here),
// and the kernel-driver back end over a pseudo-terminal standing in for the device node.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "aScopedSetting.h"
#include "aStream.h"
#include "aUSB.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Describes one device on the fake bus. The same object doubles as its open handle, because the
// open call hands back the device pointer as the handle. The descriptor fields below are rebuilt
// on each config-descriptor query, so tests change only the plain settings above them.
struct FakeDevice {
    uint16_t vendor = 0x24FF;
    uint16_t product = 0x0013;
    std::string serial;
    bool hasIn = true;
    bool hasOut = true;
    int inMax = 512;
    int outMax = 512;
    int claimResult = 0;
    // Configuration 0: a HID interface first, then the module interface.
    libusb_endpoint_descriptor endpoints[3];
    // settings[0] is a HID interface with one interrupt endpoint; settings[1] is the module
    // interface whose bulk endpoints depend on hasIn and hasOut.
    libusb_interface_descriptor settings[2];
    libusb_interface interfaces[2];
    libusb_config_descriptor config;
};

// One scripted bulk-transfer outcome. rc is returned as the libusb status even when bytes moved,
// so a timeout or error can carry data.
struct Transfer {
    int rc;
    int count;  // OUT: bytes accepted (-1 all); IN: ignored, data holds the bytes
    Bytes data;
};

// All state the fake calls touch. The fixture resets it by assigning a fresh FakeUsb per case, and
// the counters let tests check that opens match closes and that lists are freed.
struct FakeUsb {
    std::deque<FakeDevice> devices;
    int inits = 0, exits = 0, opens = 0, closes = 0, listsFreed = 0, claims = 0, releases = 0;
    // haltResult is what halt clearing returns; inCalls counts IN transfers, including those that
    // find the script empty.
    int halts = 0, haltResult = 0, inCalls = 0;
    std::deque<Transfer> outScript, inScript;
    // Lengths requested by each OUT transfer, in order, which is how the tests see chunking and
    // retries.
    std::vector<int> outLengths;
    Bytes outData;
};
// The fake calls are captureless lambdas held as plain function pointers, so they reach the
// current test's state only through this global, set in SetUp.
FakeUsb* g = nullptr;

FakeDevice* dev(void* p) { return static_cast<FakeDevice*>(p); }

// The lambdas fill the call table positionally, in the order of mvusbLibusb's members: init, exit,
// device list, free list, device descriptor, open, close, serial string, config descriptor, free
// config, max packet size, claim, release, bulk transfer, clear halt.
const mvusbLibusb kFake = {
    [](libusb_context** c) {
        g->inits++;
        *c = reinterpret_cast<libusb_context*>(g);
        return 0;
    },
    [](libusb_context*) { g->exits++; },
    [](libusb_context*, libusb_device*** list) -> ssize_t {
        // One extra slot holds the null terminator libusb lists end with, and the return value is
        // the count without it.
        auto* l = new libusb_device*[g->devices.size() + 1];
        for (size_t i = 0; i < g->devices.size(); i++) l[i] = reinterpret_cast<libusb_device*>(&g->devices[i]);
        l[g->devices.size()] = nullptr;
        *list = l;
        return static_cast<ssize_t>(g->devices.size());
    },
    [](libusb_device** list, int) {
        g->listsFreed++;
        delete[] list;
    },
    [](libusb_device* d, libusb_device_descriptor* desc) {
        memset(desc, 0, sizeof(*desc));
        desc->idVendor = dev(d)->vendor;
        desc->idProduct = dev(d)->product;
        // A non-zero string index marks the device as having a serial string; the string call
        // below ignores the index.
        desc->iSerialNumber = 3;
        return 0;
    },
    [](libusb_device* d, libusb_device_handle** h) {
        g->opens++;
        *h = reinterpret_cast<libusb_device_handle*>(d);
        return 0;
    },
    [](libusb_device_handle*) { g->closes++; },
    [](libusb_device_handle* h, uint8_t, unsigned char* data, int length) {
        const std::string& s = dev(h)->serial;
        // Copies at most `length` bytes and adds no terminator, so the caller must use the
        // returned count.
        int n = std::min(static_cast<int>(s.size()), length);
        memcpy(data, s.data(), static_cast<size_t>(n));
        return n;
    },
    [](libusb_device* d, uint8_t, libusb_config_descriptor** config) {
        FakeDevice* f = dev(d);
        memset(f->endpoints, 0, sizeof(f->endpoints));
        memset(f->settings, 0, sizeof(f->settings));
        f->settings[0].bInterfaceClass = 0x03;
        f->settings[0].bInterfaceNumber = 0;
        f->settings[0].bNumEndpoints = 1;
        f->settings[0].endpoint = &f->endpoints[0];
        // Bulk-IN 0x81, bulk-OUT 0x02 and this interrupt endpoint 0x83 use the standard USB
        // transfer types 0x02 bulk and 0x03 interrupt.
        f->endpoints[0] = {7, 5, 0x83, 0x03, 8, 1, 0, 0, nullptr, 0};
        libusb_interface_descriptor& m = f->settings[1];
        m.bInterfaceNumber = 1;
        m.bInterfaceClass = 0xFF;
        m.bInterfaceSubClass = 0x88;
        m.bInterfaceProtocol = 0x10;
        m.endpoint = &f->endpoints[1];
        // bNumEndpoints grows as endpoints are added, so when hasIn is false the OUT endpoint
        // lands in endpoints[1] and the interface lists only it.
        if (f->hasIn) f->endpoints[1 + m.bNumEndpoints++] = {7, 5, 0x81, 0x02, 512, 0, 0, 0, nullptr, 0};
        if (f->hasOut) f->endpoints[1 + m.bNumEndpoints++] = {7, 5, 0x02, 0x02, 512, 0, 0, 0, nullptr, 0};
        f->interfaces[0] = {&f->settings[0], 1};
        f->interfaces[1] = {&f->settings[1], 1};
        memset(&f->config, 0, sizeof(f->config));
        f->config.bNumInterfaces = 2;
        f->config.interface = f->interfaces;
        *config = &f->config;
        return 0;
    },
    [](libusb_config_descriptor*) {},
    [](libusb_device* d, unsigned char endpoint) { return (endpoint & 0x80) ? dev(d)->inMax : dev(d)->outMax; },
    [](libusb_device_handle* h, int interfaceNumber) {
        g->claims++;
        // Interface 0 is the HID interface; claiming it instead of the module interface fails the
        // test.
        EXPECT_EQ(interfaceNumber, 1);
        return dev(h)->claimResult;
    },
    [](libusb_device_handle*, int) {
        g->releases++;
        return 0;
    },
    [](libusb_device_handle*, unsigned char endpoint, unsigned char* data, int length, int* transferred, unsigned int) {
        *transferred = 0;
        if (endpoint & 0x80) {
            g->inCalls++;
            // With nothing scripted, an IN transfer times out, which is how tests model an idle
            // device.
            if (g->inScript.empty()) return static_cast<int>(LIBUSB_ERROR_TIMEOUT);
            Transfer t = g->inScript.front();
            g->inScript.pop_front();
            if (!t.data.empty()) memcpy(data, t.data.data(), t.data.size());
            *transferred = static_cast<int>(t.data.size());
            return t.rc;
        }
        g->outLengths.push_back(length);
        // Unscripted OUT transfers succeed and accept every byte.
        Transfer t{0, -1, {}};
        if (!g->outScript.empty()) {
            t = g->outScript.front();
            g->outScript.pop_front();
        }
        // Example: a 511-byte request against {0, 100} accepts 100 bytes with rc 0, leaving 411
        // for the library to resend.
        int accepted = t.count < 0 ? length : std::min(t.count, length);
        g->outData.insert(g->outData.end(), data, data + accepted);
        *transferred = accepted;
        return t.rc;
    },
    [](libusb_device_handle*, unsigned char) {
        g->halts++;
        return g->haltResult;
    },
};

struct Usb : ::testing::Test {
    FakeUsb fake;
    std::string nodeDir;
    std::string nodePrefix;
    // Routes the library's libusb calls to kFake for the life of the fixture.
    ScopedSetting<const mvusbLibusb*> calls{mvusbCalls, &kFake};
    // Optional because the prefix string only exists once SetUp has built the scratch directory;
    // it is reset in TearDown before that directory is removed.
    std::optional<ScopedSetting<const char*>> prefix;
    void SetUp() override {
        g = &fake;
        char dir[] = "/tmp/usb_nodes_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        nodeDir = dir;
        nodePrefix = nodeDir + "/moravenix.";
        prefix.emplace(mvusbNodePrefix, nodePrefix.c_str());
        // Drops any shared context left from an earlier test, then zeroes the counters that call
        // may have touched, so each test sees creation from scratch.
        Moravenix_libusb_exit();
        fake.inits = fake.exits = 0;
    }
    void TearDown() override {
        Moravenix_libusb_exit();
        prefix.reset();
        rmdir(nodeDir.c_str());
        g = nullptr;
    }
    FakeDevice& add(const std::string& serial, uint16_t product = 0x0013) {
        fake.devices.emplace_back();
        fake.devices.back().serial = serial;
        fake.devices.back().product = product;
        return fake.devices.back();
    }
    // Passing 1 selects the libusb back end; the kernel-mode object made with 0 refuses the libusb
    // open with aErrMode.
    mvusb* openModule(int outMax = 512) {
        add("0000ABCD").outMax = outMax;
        mvusb* t = mvusb_create_usb(1);
        EXPECT_EQ(mvusb_open_moravenix_device(t, "0000ABCD"), aErrNone);
        return t;
    }
};

TEST(UsbIdentification, VendorProductAndModel) {
    struct Case {
        uint16_t vendor, product;
        bool module;
    } cases[] = {
        {0x24FF, 0x0013, true},  {0x24FF, 0x7FFF, true},  {0x24FF, 0x0000, true},
        {0x24FF, 0x8001, false}, {0x24FE, 0x0013, false},
    };
    for (const Case& c : cases) EXPECT_EQ(mvusb_is_module(c.vendor, c.product), c.module) << std::hex << c.product;
    // 0x0013 and 0x0113 both give 19 (0x13), so the product's high byte does not enter the model
    // number.
    EXPECT_EQ(mvusb_module_model(0x0013), 19);
    EXPECT_EQ(mvusb_module_model(0x0113), 19);
}

TEST_F(Usb, SharedContextIsCreatedOnceUntilExit) {
    libusb_context* first = Moravenix_libusb_context();
    ASSERT_NE(first, nullptr);
    // A second query returns the same context without another init.
    EXPECT_EQ(Moravenix_libusb_context(), first);
    EXPECT_EQ(Moravenix_libusb_init(), aErrNone);
    EXPECT_EQ(fake.inits, 1);
    Moravenix_libusb_exit();
    Moravenix_libusb_exit();
    // Only the first exit reaches libusb; the second finds no context.
    EXPECT_EQ(fake.exits, 1);
    EXPECT_NE(Moravenix_libusb_context(), nullptr);
    // After exit the next query creates a new context, making the second init.
    EXPECT_EQ(fake.inits, 2);
}

TEST_F(Usb, OpenBySerialAndItsFailures) {
    struct Case {
        const char* name;
        std::string serial;
        uint16_t product;
        bool hasIn;
        int claim;
        aErr result;
        uint8_t state;
    } cases[] = {
        {"match", "0000ABCD", 0x0013, true, 0, aErrNone, kMvusbOpen},
        {"last digit differs", "0000ABCE", 0x0013, true, 0, aErrNotFound, kMvusbCreated},
        {"not a module", "0000ABCD", 0x8001, true, 0, aErrNotFound, kMvusbCreated},
        {"no IN endpoint", "0000ABCD", 0x0013, false, 0, aErrConfiguration, kMvusbClosed},
        {"busy", "0000ABCD", 0x0013, true, LIBUSB_ERROR_BUSY, aErrBusy, kMvusbClosed},
        {"gone", "0000ABCD", 0x0013, true, LIBUSB_ERROR_NO_DEVICE, aErrBusy, kMvusbClosed},
        {"denied", "0000ABCD", 0x0013, true, LIBUSB_ERROR_ACCESS, aErrPermission, kMvusbClosed},
        {"other", "0000ABCD", 0x0013, true, LIBUSB_ERROR_IO, aErrUnknown, kMvusbClosed},
    };
    for (const Case& c : cases) {
        fake = FakeUsb{};
        // Another module precedes the target, so a match must be made on serial number rather than
        // on being the first module found.
        add("12345678");  // another module first
        FakeDevice& d = add(c.serial, c.product);
        d.hasIn = c.hasIn;
        d.claimResult = c.claim;
        mvusb* t = mvusb_create_usb(1);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(mvusb_open_moravenix_device(t, "0000ABCD"), c.result) << c.name;
        EXPECT_EQ(mvusb_get_state(t), c.state) << c.name;
        // Only a successful open leaves a handle open; every failure after opening closes it
        // again.
        EXPECT_EQ(fake.opens - fake.closes, c.result == aErrNone ? 1 : 0) << c.name;
        // The device list is freed exactly once whether or not a device was found.
        EXPECT_EQ(fake.listsFreed, 1) << c.name;
        EXPECT_EQ(mvusb_destroy(&t), aErrNone);
        EXPECT_EQ(t, nullptr);
        EXPECT_EQ(fake.opens, fake.closes) << c.name;
    }
    mvusb* kernel = mvusb_create_usb(0);
    EXPECT_EQ(mvusb_open_moravenix_USBlib_device(kernel, "0000ABCD"), aErrMode);
    mvusb_destroy(&kernel);
    // Destroy nulls the caller's pointer, so a second destroy sees null and reports aErrParam.
    EXPECT_EQ(mvusb_destroy(&kernel), aErrParam);
}

TEST_F(Usb, WriteChunksAndRetries) {
    struct Case {
        const char* name;
        int outMax;
        size_t count;
        std::vector<Transfer> script;
        std::vector<int> lengths;
        aErr result;
    } cases[] = {
        {"no full 512-byte transfer", 512, 1030, {}, {511, 511, 8}, aErrNone},
        {"full-speed packets", 64, 130, {}, {64, 64, 2}, aErrNone},
        {"exact 512", 512, 512, {}, {511, 1}, aErrNone},
        {"device takes part", 512, 600, {{0, 100, {}}}, {511, 500}, aErrNone},
        {"timeout after part", 512, 300, {{LIBUSB_ERROR_TIMEOUT, 200, {}}}, {300, 100}, aErrNone},
        {"stall cleared", 64, 10, {{LIBUSB_ERROR_PIPE, 0, {}}}, {10, 10}, aErrNone},
        {"never accepted", 64, 10, std::vector<Transfer>(10, {LIBUSB_ERROR_TIMEOUT, 0, {}}), std::vector<int>(10, 10),
         aErrWrite},
    };
    for (const Case& c : cases) {
        fake = FakeUsb{};
        mvusb* t = openModule(c.outMax);
        fake.outScript.assign(c.script.begin(), c.script.end());
        Bytes data(c.count);
        // Position-dependent bytes make any lost, repeated or reordered chunk show up in outData.
        for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 13 + 1);
        EXPECT_EQ(mvusb_write_to_device(t, data.data(), data.size()), c.result) << c.name;
        EXPECT_EQ(fake.outLengths, c.lengths) << c.name;
        if (c.result == aErrNone) {
            EXPECT_TRUE(fake.outData == data) << c.name;
        }
        mvusb_destroy(&t);
    }
}

TEST_F(Usb, ReadsAreBufferedPerTransfer) {
    mvusb* t = openModule();
    // Script: one transfer with three bytes, a stall, a timeout that still carries one byte, and
    // an empty success; after that the fake times out.
    fake.inScript = {{0, 0, {1, 2, 3}}, {LIBUSB_ERROR_PIPE, 0, {}}, {LIBUSB_ERROR_TIMEOUT, 0, {9}}, {0, 0, {}}};
    uint8_t b;
    Bytes got;
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(mvusb_get_from_device(t, &b), aErrNone);
        got.push_back(b);
    }
    EXPECT_EQ(got, (Bytes{1, 2, 3}));
    // All three bytes came from one IN transfer and were served from the buffer.
    EXPECT_EQ(fake.inCalls, 1);
    EXPECT_EQ(mvusb_get_from_device(t, &b), aErrNotReady);  // stall
    // The stall was cleared with one halt-clearing call.
    EXPECT_EQ(fake.halts, 1);
    ASSERT_EQ(mvusb_get_from_device(t, &b), aErrNone);  // timeout with a byte
    EXPECT_EQ(b, 9);
    EXPECT_EQ(mvusb_get_from_device(t, &b), aErrNotReady);  // empty transfer
    EXPECT_EQ(mvusb_get_from_device(t, &b), aErrNotReady);  // timeout
    mvusb_destroy(&t);
}

TEST_F(Usb, FifthConsecutiveFailureFailsTheTransport) {
    mvusb* t = openModule();
    Transfer fail{LIBUSB_ERROR_IO, 0, {}};
    // Three failures, then a byte: the count starts again.
    fake.inScript = {fail, fail, fail, {0, 0, {7}}, fail, fail, fail, fail, fail};
    uint8_t b;
    for (int i = 0; i < 3; i++) EXPECT_EQ(mvusb_get_from_device(t, &b), aErrNotReady);
    EXPECT_EQ(mvusb_get_from_device(t, &b), aErrNone);
    for (int i = 0; i < 4; i++) EXPECT_EQ(mvusb_get_from_device(t, &b), aErrNotReady) << i;
    EXPECT_EQ(mvusb_get_from_device(t, &b), aErrIO);
    EXPECT_EQ(mvusb_get_state(t), kMvusbFailed);

    int calls = fake.inCalls;
    // Once failed, the transport answers without calling the device; inCalls stays unchanged and
    // no OUT transfer is attempted.
    for (int i = 0; i < 300; i++) ASSERT_EQ(mvusb_get_from_device(t, &b), aErrIO);
    EXPECT_EQ(fake.inCalls, calls);
    EXPECT_EQ(mvusb_write_to_device(t, &b, 1), aErrIO);
    EXPECT_TRUE(fake.outLengths.empty());

    // Reopening starts afresh.
    EXPECT_EQ(mvusb_open_moravenix_device(t, "0000ABCD"), aErrNone);
    EXPECT_EQ(mvusb_write_to_device(t, &b, 1), aErrNone);
    mvusb_destroy(&t);
    EXPECT_EQ(fake.opens, fake.closes);
}

TEST_F(Usb, FailedHaltClearingCountsAsIOFailure) {
    mvusb* t = openModule(64);
    fake.haltResult = LIBUSB_ERROR_IO;
    uint8_t b = 1;
    for (int i = 0; i < 5; i++) {
        // Each write stalls once and halt clearing fails. The fifth write in a row fails the
        // transport even though the first four report aErrNone.
        fake.outScript = {{LIBUSB_ERROR_PIPE, 0, {}}};
        EXPECT_EQ(mvusb_write_to_device(t, &b, 1), i < 4 ? aErrNone : aErrIO) << i;
    }
    EXPECT_EQ(mvusb_get_state(t), kMvusbFailed);
    mvusb_destroy(&t);
}

TEST_F(Usb, TransfersDependOnState) {
    uint8_t b = 0;
    mvusb* t = mvusb_create_usb(1);
    EXPECT_EQ(mvusb_get_state(t), kMvusbCreated);
    // Before any open, transfers report aErrNotReady; after a close they report aErrConnection.
    EXPECT_EQ(mvusb_write_to_device(t, &b, 1), aErrNotReady);
    EXPECT_EQ(mvusb_get_from_device(t, &b), aErrNotReady);
    mvusb_destroy(&t);

    t = openModule();
    EXPECT_EQ(mvusb_close_moravenix_device(t), aErrNone);
    EXPECT_EQ(fake.releases, 1);
    EXPECT_EQ(mvusb_get_state(t), kMvusbClosed);
    EXPECT_EQ(mvusb_write_to_device(t, &b, 1), aErrConnection);
    EXPECT_EQ(mvusb_get_from_device(t, &b), aErrConnection);
    // Closing an already closed object is refused with aErrMode.
    EXPECT_EQ(mvusb_close_moravenix_device(t), aErrMode);
    mvusb_destroy(&t);
    EXPECT_EQ(fake.opens, fake.closes);
}

TEST_F(Usb, StreamOverUserSpaceTransport) {
    // A non-null junk value proves that a failed create writes null back.
    aStream* s = reinterpret_cast<aStream*>(this);
    EXPECT_EQ(aStream_CreateUSB(0, &s), aErrParam);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(aStream_CreateUSB(0xABCD, nullptr), aErrParam);
    add("0000ABCD");
    EXPECT_EQ(aStream_CreateUSB(0xABCE, &s), aErrNotFound);
    EXPECT_EQ(s, nullptr);

    // The serial number 0xABCD finds the device whose serial string is "0000ABCD".
    ASSERT_EQ(aStream_CreateUSB(0xABCD, &s), aErrNone);
    ASSERT_EQ(aStream_Write(s, reinterpret_cast<const uint8_t*>("hi"), 2), aErrNone);
    EXPECT_EQ(fake.outData, (Bytes{'h', 'i'}));
    fake.inScript = {{0, 0, {4, 0}}};
    uint8_t buf[2];
    // Both requested bytes come from the single scripted transfer.
    ASSERT_EQ(aStream_Read(s, buf, 2), aErrNone);
    EXPECT_EQ(buf[0], 4);
    EXPECT_EQ(aStream_Destroy(&s), aErrNone);
    EXPECT_EQ(fake.releases, 1);
    EXPECT_EQ(fake.opens, fake.closes);
}

// The kernel driver's node, played by a pseudo-terminal in raw mode that returns at once
// when empty.
TEST_F(Usb, StreamOverKernelNode) {
    int master, slave;
    char name[256];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    termios raw{};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    // VMIN and VTIME of 0 make reads on the empty slave return at once, so an idle node reads as
    // aErrNotReady instead of blocking.
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    tcsetattr(slave, TCSANOW, &raw);
    std::string node = nodeDir + "/moravenix.0000ABCD";
    // A node named prefix plus serial is what marks the kernel driver as installed for that
    // serial.
    ASSERT_EQ(symlink(name, node.c_str()), 0);

    EXPECT_TRUE(mvusb_is_kernel_driver_installed(0xABCD));
    EXPECT_FALSE(mvusb_is_kernel_driver_installed(0xABCE));
    aStream* s = nullptr;
    ASSERT_EQ(aStream_CreateUSB(0xABCD, &s), aErrNone);
    // With a node present, the stream uses the kernel back end and never opens through libusb.
    EXPECT_EQ(fake.opens, 0);  // libusb is not used

    uint8_t b;
    EXPECT_EQ(aStream_Read(s, &b, 1), aErrNotReady);
    ASSERT_EQ(aStream_Write(s, reinterpret_cast<const uint8_t*>("\x04\x00"), 2), aErrNone);
    char in[2] = {};
    pollfd p{master, POLLIN, 0};
    // The bounded poll keeps a lost write from hanging the test.
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    ASSERT_EQ(read(master, in, 2), 2);
    EXPECT_EQ(in[0], 4);
    ASSERT_EQ(write(master, "\x06", 1), 1);
    aErr err = aErrNotReady;
    // The byte written on the master side may not reach the slave at once; up to 1000 reads wait
    // for it.
    for (int i = 0; i < 1000 && err == aErrNotReady; i++) err = aStream_Read(s, &b, 1);
    ASSERT_EQ(err, aErrNone);
    EXPECT_EQ(b, 6);
    EXPECT_EQ(aStream_Destroy(&s), aErrNone);

    // The back ends refuse each other's calls.
    mvusb* t = mvusb_create_usb(0);
    EXPECT_EQ(mvusb_write_to_kernel_device(t, &b, 1), aErrMode);
    // A missing node makes the kernel open fail with aErrIO.
    EXPECT_EQ(mvusb_open_moravenix_kernel_device(t, "0000ABCE"), aErrIO);
    EXPECT_EQ(mvusb_open_moravenix_kernel_device(t, "0000ABCD"), aErrNone);
    EXPECT_EQ(mvusb_close_moravenix_device(t), aErrNone);
    EXPECT_EQ(mvusb_get_state(t), kMvusbClosed);
    mvusb_destroy(&t);

    // The node and pty are removed here because TearDown only removes the now-empty directory.
    unlink(node.c_str());
    close(slave);
    close(master);
}

}  // namespace
