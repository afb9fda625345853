// The FunctionFS gadget as the kernel's USB host side sees it: identity, bulk transfers,
// re-enumeration and removal.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>

#include "guest_support.h"

namespace usbvm {
namespace {

using std::chrono::seconds;

std::vector<std::string> EchoDevice(const std::string& serial, const std::string& udc,
                                    const std::string& thenSerial = "") {
    std::vector<std::string> args{
        ProgramDir() + "/usbvm_echo_device", "--serial", serial, "--product", "0x0013", "--udc", udc};
    if (!thenSerial.empty()) args.insert(args.end(), {"--then-serial", thenSerial});
    return args;
}

bool Echo(RawUsbDevice& device, const std::vector<uint8_t>& data) {
    if (device.Send(data.data(), static_cast<int>(data.size()), 1000) != 0) return false;
    std::vector<uint8_t> back;
    uint8_t buffer[1024];
    while (back.size() < data.size()) {
        int n = 0;
        if (device.Receive(buffer, sizeof buffer, &n, 1000) != 0) return false;
        back.insert(back.end(), buffer, buffer + n);
    }
    return back == data;
}

TEST(Gadget, PresentsItsIdentityAndCarriesBytesBothWays) {
    Process echo(EchoDevice("0001ABCD", "dummy_udc.0"));
    ASSERT_TRUE(WaitUntil([] { return UsbDevicePresent("0001ABCD"); }, seconds(10)));
    int found = 0;
    for (const UsbDevice& device : ListUsbDevices()) {
        if (device.vendorId != 0x24FF) continue;
        ++found;
        EXPECT_EQ(device.productId, 0x0013);
        EXPECT_EQ(device.serial, "0001ABCD");
        EXPECT_TRUE(device.moduleInterface);
    }
    EXPECT_EQ(found, 1);

    RawUsbDevice device("0001ABCD");
    ASSERT_TRUE(device.IsOpen());
    // Transfers that end on a packet boundary and ones that do not, from the host's side
    // in short-packet-terminated pieces as the library sends them.
    for (size_t size : {1u, 30u, 511u, 1000u}) {
        std::vector<uint8_t> data(size);
        for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 7 + size);
        EXPECT_TRUE(Echo(device, data)) << size << " bytes";
    }
}

TEST(Gadget, ReenumeratesAndGoesAway) {
    Process echo(EchoDevice("0002ABCD", "dummy_udc.1"));
    ASSERT_TRUE(WaitUntil([] { return UsbDevicePresent("0002ABCD"); }, seconds(10)));
    {
        RawUsbDevice device("0002ABCD");
        ASSERT_TRUE(device.IsOpen());
        ASSERT_TRUE(Echo(device, {1, 2, 3}));
        echo.Signal(SIGUSR1);
        // The open handle fails once the device has disconnected.
        uint8_t buffer[64];
        int n = 0;
        EXPECT_TRUE(WaitUntil([&] { return device.Receive(buffer, sizeof buffer, &n, 100) != LIBUSB_ERROR_TIMEOUT; },
                              seconds(5)));
    }
    // It comes back as the same device and works again.
    ASSERT_TRUE(WaitUntil([] { return RawUsbDevice("0002ABCD").IsOpen(); }, seconds(10)));
    RawUsbDevice again("0002ABCD");
    ASSERT_TRUE(again.IsOpen());
    EXPECT_TRUE(Echo(again, {4, 5, 6}));

    EXPECT_EQ(echo.Stop(), 0);
    EXPECT_TRUE(WaitUntil([] { return !UsbDevicePresent("0002ABCD"); }, seconds(5)));
}

// A device that comes back with other firmware shows another identity: the host finds it
// under its new serial number only.
TEST(Gadget, ReenumeratesUnderANewIdentity) {
    Process echo(EchoDevice("0003ABCD", "dummy_udc.2", "B007C0DE"));
    ASSERT_TRUE(WaitUntil([] { return UsbDevicePresent("0003ABCD"); }, seconds(10)));
    echo.Signal(SIGUSR2);
    ASSERT_TRUE(WaitUntil([] { return RawUsbDevice("B007C0DE").IsOpen(); }, seconds(10)));
    EXPECT_FALSE(UsbDevicePresent("0003ABCD"));
    RawUsbDevice device("B007C0DE");
    ASSERT_TRUE(device.IsOpen());
    EXPECT_TRUE(Echo(device, {7, 8, 9}));
    EXPECT_EQ(echo.Stop(), 0);
}

}  // namespace
}  // namespace usbvm

namespace usbvm {
namespace {

// Reads bulk IN transfers until a packet with this address and length arrives (heartbeats
// and other packets are skipped); false after an error.
bool AwaitPacket(RawUsbDevice& device, uint8_t address, uint8_t length, std::vector<uint8_t>* packet = nullptr) {
    std::vector<uint8_t> bytes;
    uint8_t buffer[1024];
    for (int transfers = 0; transfers < 10; ++transfers) {
        int n = 0;
        if (int e = device.Receive(buffer, sizeof buffer, &n, 2000)) {
            ADD_FAILURE() << "bulk IN: " << libusb_error_name(e) << " after " << bytes.size() << " bytes";
            return false;
        }
        bytes.insert(bytes.end(), buffer, buffer + n);
        for (size_t k = 0; k + 1 < bytes.size() && k + 2 + bytes[k + 1] <= bytes.size(); k += 2 + bytes[k + 1]) {
            if (bytes[k] != address || bytes[k + 1] != length) continue;
            if (packet) packet->assign(bytes.begin() + k, bytes.begin() + k + 2 + length);
            return true;
        }
    }
    return false;
}

// mvsim on USB, seen through bare libusb: the identity of a module, the device protocol
// unframed on the two bulk endpoints, and a re-enumeration when the module resets.
TEST(VirtualModule, PresentsAModuleSpeaksTheProtocolAndReenumeratesOnReset) {
    Simulator sim(UsbModule("m", 0x4D560010, 19, "dummy_udc.0"), {"4D560010"});
    ASSERT_TRUE(sim.Ready());
    int modules = 0;
    for (const UsbDevice& device : ListUsbDevices()) {
        if (device.vendorId != 0x24FF) continue;
        ++modules;
        EXPECT_EQ(device.productId, 19);
        EXPECT_EQ(device.serial, "4D560010");
        EXPECT_TRUE(device.moduleInterface);
    }
    EXPECT_EQ(modules, 1);

    RawUsbDevice device("4D560010");
    ASSERT_TRUE(device.IsOpen());
    const uint8_t query[2] = {0xAD, 0x00};
    ASSERT_EQ(device.Send(query, 2, 1000), 0);
    EXPECT_TRUE(AwaitPacket(device, 2, 0));  // the answer carries the module's address
    // System command 3, option 9 (serial number), get: the answer holds it big-endian.
    const uint8_t serial[5] = {2, 3, 3, 0x49, 0x20};
    ASSERT_EQ(device.Send(serial, 5, 1000), 0);
    std::vector<uint8_t> reply;
    ASSERT_TRUE(AwaitPacket(device, 2, 7, &reply));
    EXPECT_EQ(std::vector<uint8_t>(reply.begin() + 5, reply.end()), (std::vector<uint8_t>{0x4D, 0x56, 0x00, 0x10}));

    // Option 11 (reset), set: acknowledged, then the module leaves the bus and comes back.
    const uint8_t reset[5] = {2, 3, 3, 0x8B, 0x20};
    ASSERT_EQ(device.Send(reset, 5, 1000), 0);
    EXPECT_TRUE(AwaitPacket(device, 2, 3));
    uint8_t buffer[64];
    int n = 0;
    EXPECT_TRUE(
        WaitUntil([&] { return device.Receive(buffer, sizeof buffer, &n, 100) != LIBUSB_ERROR_TIMEOUT; }, seconds(5)));
    ASSERT_TRUE(WaitUntil([] { return RawUsbDevice("4D560010").IsOpen(); }, seconds(10)));
    RawUsbDevice again("4D560010");
    ASSERT_EQ(again.Send(query, 2, 1000), 0);
    EXPECT_TRUE(AwaitPacket(again, 2, 0));
}

}  // namespace
}  // namespace usbvm
