// Modules presented on USB by mvsim, reached through the library's enumeration and links
// over the real kernel USB stack and libusb.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>

#include "aDiscovery.h"
#include "aLink.h"
#include "aPacket.h"
#include "aUEI.h"
#include "aUSB.h"
#include "guest_support.h"

namespace usbvm {
namespace {

using std::chrono::seconds;

constexpr uint8_t kAddress = 2;  // mvsim's default module address
constexpr uint8_t cmdSYSTEM = 3, sysSERIAL = 9, sysRESET = 11;

bool CollectSpec(const linkSpec* specifier, bool* found, void* reference) {
    static_cast<std::vector<linkSpec>*>(reference)->push_back(*specifier);
    *found = true;
    return true;
}

bool IsSerialReply(const aPacket* p, void*) {
    return p->address == kAddress && p->length >= 7 && p->data[0] == cmdSYSTEM &&
           (p->data[1] & ueiOPTION_MASK) == sysSERIAL && !(p->data[2] & ueiINDEX_ERROR);
}

void SendSystem(uint32_t link, uint8_t option, uint8_t requestBits) {
    const uint8_t request[3] = {cmdSYSTEM, static_cast<uint8_t>(requestBits | option), ueiINDEX_REQUEST};
    aPacket* packet = aPacket_CreateWithData(kAddress, sizeof request, request);
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(aLink_PutPacket(link, packet), aErrNone);
    aPacket_Destroy(&packet);
}

// Asks the module for its serial number over the link; 0 without an answer.
uint32_t ReadSerial(uint32_t link) {
    SendSystem(link, sysSERIAL, ueiOPTION_GET);
    aPacket* reply = aLink_AwaitFirst(link, IsSerialReply, nullptr, 2000);
    if (!reply) return 0;
    uint32_t serial = aUEI_RetrieveInt(reply->data + 3);
    aPacket_Destroy(&reply);
    return serial;
}

TEST(UsbEnumeration, FindsExactlyThePresentedModules) {
    // A module whose serial-number string is not eight characters long is not a module.
    Simulator sim(UsbModule("a", 0x12345678, 17, "dummy_udc.0") + UsbModule("b", 0x0000BEEF, 19, "dummy_udc.1") +
                      UsbModule("short", 0x01234567, 21, "dummy_udc.2", "usb_serial = 1234567\n"),
                  {"12345678", "0000BEEF", "1234567"});
    ASSERT_TRUE(sim.Ready());
    std::vector<linkSpec> found;
    EXPECT_EQ(aDiscovery_EnumerateModules(USB, CollectSpec, &found, 0), 2);
    ASSERT_EQ(found.size(), 2u);
    std::sort(found.begin(), found.end(),
              [](const linkSpec& a, const linkSpec& b) { return a.serialNumber < b.serialNumber; });
    const uint32_t serials[2] = {0x0000BEEF, 0x12345678}, models[2] = {19, 17};
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(found[i].type, USB);
        EXPECT_EQ(found[i].serialNumber, serials[i]);
        EXPECT_EQ(found[i].usbId, serials[i]);
        EXPECT_EQ(found[i].model, models[i]);
        EXPECT_EQ(found[i].module, 0u);
    }
}

// A module reset makes the module re-enumerate: the open device is gone for good, the link
// falls into IO_ERROR, and aLink_Reset brings it back on the new device.
TEST(UsbLink, SynchronisesAndSurvivesReenumerationThroughReset) {
    Simulator sim(UsbModule("m", 0x0A0B0C0D, 17, "dummy_udc.3"), {"0A0B0C0D"});
    ASSERT_TRUE(sim.Ready());
    uint32_t link = aLink_CreateUSB(0x0A0B0C0D);
    ASSERT_NE(link, 0u);
    EXPECT_EQ(aLink_GetStatus(link), RUNNING);
    EXPECT_EQ(ReadSerial(link), 0x0A0B0C0Du);

    SendSystem(link, sysRESET, ueiOPTION_SET);
    EXPECT_TRUE(WaitUntil([&] { return aLink_GetStatus(link) == IO_ERROR; }, seconds(10)));
    ASSERT_TRUE(WaitUntil([] { return UsbDevicePresent("0A0B0C0D"); }, seconds(10)));
    EXPECT_EQ(aLink_Reset(link), aErrNone);
    EXPECT_EQ(aLink_Sync(link), aErrNone);
    EXPECT_EQ(aLink_GetStatus(link), RUNNING);
    EXPECT_EQ(ReadSerial(link), 0x0A0B0C0Du);
    EXPECT_EQ(aLink_Destroy(&link), aErrNone);
}

// Pooled packets leave in writes of many packets, cut into transfers around the packet size;
// every request arrives and is answered.
TEST(UsbLink, PooledRequestsAllArriveAndAreAnswered) {
    Simulator sim(UsbModule("m", 0x0A0B0C10, 17, "dummy_udc.3"), {"0A0B0C10"});
    ASSERT_TRUE(sim.Ready());
    uint32_t link = aLink_CreateUSB(0x0A0B0C10);
    ASSERT_NE(link, 0u);
    EXPECT_EQ(aLink_EnablePooledPackets(link, true), aErrNone);
    const int requests = 250;  // 1250 bytes out, 2250 bytes back
    for (int i = 0; i < requests; ++i) SendSystem(link, sysSERIAL, ueiOPTION_GET);
    int answers = 0;
    while (answers < requests) {
        aPacket* reply = aLink_AwaitFirst(link, IsSerialReply, nullptr, 2000);
        if (!reply) break;
        EXPECT_EQ(aUEI_RetrieveInt(reply->data + 3), 0x0A0B0C10u);
        aPacket_Destroy(&reply);
        ++answers;
    }
    EXPECT_EQ(answers, requests);
    EXPECT_EQ(aLink_Destroy(&link), aErrNone);
}

TEST(UsbLink, ReportsIOErrorWhenTheModuleGoesAway) {
    Simulator sim(UsbModule("m", 0x0A0B0C0E, 17, "dummy_udc.3"), {"0A0B0C0E"});
    ASSERT_TRUE(sim.Ready());
    uint32_t link = aLink_CreateUSB(0x0A0B0C0E);
    ASSERT_NE(link, 0u);
    EXPECT_EQ(ReadSerial(link), 0x0A0B0C0Eu);
    sim.Stop();
    EXPECT_TRUE(WaitUntil([&] { return aLink_GetStatus(link) == IO_ERROR; }, seconds(10)));
    EXPECT_EQ(aLink_AwaitFirst(link, IsSerialReply, nullptr, 100), nullptr);
    EXPECT_EQ(aLink_GetStatus(link), IO_ERROR);
    EXPECT_EQ(aLink_Destroy(&link), aErrNone);
}

// Without udevd a libusb context never learns of a device that re-enumerated; the update
// flow then ends the shared context, and a fresh one finds the module again.
TEST(NoUdevdUsbLink, ReconnectsAfterReenumerationWithAFreshContext) {
    Simulator sim(UsbModule("m", 0x0A0B0C0F, 17, "dummy_udc.3"), {"0A0B0C0F"});
    ASSERT_TRUE(sim.Ready());
    uint32_t link = aLink_CreateUSB(0x0A0B0C0F);
    ASSERT_NE(link, 0u);
    EXPECT_EQ(ReadSerial(link), 0x0A0B0C0Fu);

    SendSystem(link, sysRESET, ueiOPTION_SET);
    EXPECT_TRUE(WaitUntil([&] { return aLink_GetStatus(link) == IO_ERROR; }, seconds(10)));
    ASSERT_TRUE(WaitUntil([] { return UsbDevicePresent("0A0B0C0F"); }, seconds(10)));
    EXPECT_EQ(aLink_Destroy(&link), aErrNone);
    // The context that saw the module before it re-enumerated does not find it again: this
    // is the case the refresh is for (and shows that no udevd runs).
    EXPECT_EQ(aLink_CreateUSB(0x0A0B0C0F), 0u);
    Moravenix_libusb_exit();
    link = aLink_CreateUSB(0x0A0B0C0F);
    ASSERT_NE(link, 0u);
    EXPECT_EQ(ReadSerial(link), 0x0A0B0C0Fu);
    EXPECT_EQ(aLink_Destroy(&link), aErrNone);
}

}  // namespace
}  // namespace usbvm
