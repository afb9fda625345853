// The library's USB transport against a real device: the echo device sends back every byte,
// so what comes back shows what arrived.
#include <gtest/gtest.h>

#include <chrono>

#include "aStream.h"
#include "aUSB.h"
#include "guest_support.h"

namespace usbvm {
namespace {

using std::chrono::seconds;

std::vector<std::string> EchoDevice(const std::string& serial, const std::string& udc) {
    return {ProgramDir() + "/usbvm_echo_device", "--serial", serial, "--product", "0x0013", "--udc", udc};
}

// Reads count bytes, or fails on the first error other than aErrNotReady, or after 10 s.
aErr ReadBytes(aStream* stream, std::vector<uint8_t>& out, size_t count) {
    auto end = std::chrono::steady_clock::now() + seconds(10);
    while (out.size() < count && std::chrono::steady_clock::now() < end) {
        uint8_t byte = 0;
        aErr e = aStream_Read(stream, &byte, 1);
        if (e == aErrNone)
            out.push_back(byte);
        else if (e != aErrNotReady)
            return e;
    }
    return out.size() == count ? aErrNone : aErrTimeout;
}

class UsbTransport : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(WaitUntil([] { return UsbDevicePresent("0003ABCD"); }, seconds(10)));
    }
    Process echo_{EchoDevice("0003ABCD", "dummy_udc.2")};
};

// Writes are cut so that no transfer is a full 512-byte packet: the device sees each one end
// and every byte arrives, for sizes below, at and above the packet size.
TEST_F(UsbTransport, WritesArriveWholeAroundThePacketSize) {
    aStream* stream = nullptr;
    ASSERT_EQ(aStream_CreateUSB(0x0003ABCD, &stream), aErrNone);
    for (size_t size : {511u, 512u, 1030u}) {
        std::vector<uint8_t> data(size), back;
        for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 13 + size);
        ASSERT_EQ(aStream_Write(stream, data.data(), data.size()), aErrNone) << size;
        ASSERT_EQ(ReadBytes(stream, back, size), aErrNone) << size << " bytes, " << back.size() << " came back";
        EXPECT_EQ(back, data) << size;
    }
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
}

TEST_F(UsbTransport, OpensOnlyTheExactSerialNumber) {
    mvusb* transport = mvusb_create_usb(1);
    ASSERT_NE(transport, nullptr);
    EXPECT_EQ(mvusb_open_moravenix_device(transport, "0003ABCE"), aErrNotFound);
    EXPECT_EQ(mvusb_open_moravenix_device(transport, "0003ABCD"), aErrNone);
    EXPECT_EQ(mvusb_get_state(transport), kMvusbOpen);
    EXPECT_EQ(mvusb_destroy(&transport), aErrNone);
}

// A module whose interface another program has claimed cannot be opened until it lets go.
TEST_F(UsbTransport, ReportsBusyWhileAnotherProgramHoldsTheModule) {
    aStream* stream = nullptr;
    {
        RawUsbDevice holder("0003ABCD");
        ASSERT_TRUE(holder.IsOpen());
        EXPECT_EQ(aStream_CreateUSB(0x0003ABCD, &stream), aErrBusy);
        EXPECT_EQ(stream, nullptr);
    }
    EXPECT_EQ(aStream_CreateUSB(0x0003ABCD, &stream), aErrNone);
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
}

// A device that goes away for good: reads ride out the first failures, then report aErrIO
// and keep reporting it.
TEST_F(UsbTransport, ReportsIOErrorOnceTheDeviceIsGone) {
    aStream* stream = nullptr;
    ASSERT_EQ(aStream_CreateUSB(0x0003ABCD, &stream), aErrNone);
    echo_.Stop();
    aErr last = aErrNone;
    EXPECT_TRUE(WaitUntil(
        [&] {
            uint8_t byte;
            last = aStream_Read(stream, &byte, 1);
            return last != aErrNotReady;
        },
        seconds(15)));
    EXPECT_EQ(last, aErrIO);
    uint8_t byte;
    EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrIO);
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
}

}  // namespace
}  // namespace usbvm
