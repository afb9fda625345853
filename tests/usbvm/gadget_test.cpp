// The FunctionFS gadget as the kernel's USB host side sees it: identity, bulk transfers,
// re-enumeration and removal.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>

#include "guest_support.h"

namespace usbvm {
namespace {

using std::chrono::seconds;

std::vector<std::string> EchoDevice(const std::string& serial, const std::string& udc) {
  return {ProgramDir() + "/usbvm_echo_device", "--serial", serial, "--product", "0x0013", "--udc", udc};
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

}  // namespace
}  // namespace usbvm
