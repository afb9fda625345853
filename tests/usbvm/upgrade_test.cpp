// The upgrade entity against a module on USB: the started loader leaves the bus and comes back
// under the placeholder serial number, where the reconnection finds it; the firmware it is
// given boots, and the module is back under its own serial number running the new build.
#include <gtest/gtest.h>

#include "../support/direct_links.h"
#include "../updater/upgrade_helpers.h"
#include "Entity.h"
#include "Module.h"
#include "UpdaterEntity.h"
#include "guest_support.h"

namespace usbvm {
namespace {

constexpr uint32_t kSerial = 0x0A0B0C21;

TEST(UsbUpgrade, LoaderBackUnderThePlaceholderSerialNumberTakesTheFirmware) {
    Simulator sim(UsbModule("m", kSerial, 17, "dummy_udc.0",
                            "heartbeat = 0\nloader_start_ms = 500\nboot_ms = 500\nloader_usb_serial = B007C0DE\n"),
                  {"0A0B0C21"});
    ASSERT_TRUE(sim.Ready());
    Module module(2, uint8_t(0));
    ASSERT_EQ(module.setConfig(DirectLinks()), aErrNone);
    ASSERT_EQ(module.connect(USB, kSerial), aErrNone);
    UpdaterEntity::Waits waits;
    waits.reconnectDelayMs = 200;
    waits.rebootPassMs = 50;
    waits.rebootPasses = 100;

    UpdaterEntity loader;
    loader.init(&module, 0, true, false);
    loader.SetWaits(waits);
    const Bytes image = block(0x20000000, pattern(200));
    uint16_t blockSize = 0;
    ASSERT_EQ(loader.TransferPrepare(image.data(), uint32_t(image.size()), 0, &blockSize), aErrNone);
    ASSERT_EQ(loader.LoaderTransfer(image.data(), uint32_t(image.size())), aErrNone);
    EXPECT_EQ(loader.LoaderStart(), aErrNone);
    ASSERT_TRUE(module.isConnected());
    linkSpec spec{};
    ASSERT_EQ(module.getLinkSpecifier(&spec), aErrNone);
    EXPECT_EQ(spec.serialNumber, 0xB007C0DEu);

    UpdaterEntity firmware;
    firmware.init(&module, 0, true, false);
    firmware.SetWaits(waits);
    const Bytes newFirmware = bootableBlock(0x08000000, kSerial, 0x2F021001, 1234, 17, 2052);
    ASSERT_EQ(firmware.TransferPrepare(newFirmware.data(), uint32_t(newFirmware.size()), 0, &blockSize), aErrNone);
    UpgradeDisplay display;
    ASSERT_EQ(firmware.FirmwareTransfer(newFirmware.data(), uint32_t(newFirmware.size()), blockSize, display),
              aErrNone);
    EXPECT_EQ(firmware.LoaderReboot(display), aErrNone);

    module.disconnect();
    EXPECT_TRUE(WaitUntil([&] { return module.connect(USB, kSerial) == aErrNone; }, std::chrono::seconds(20)));
    SystemClass system;
    system.init(&module, 0);
    uint32_t build = 0;
    EXPECT_EQ(system.getBuild(&build), aErrNone);
    EXPECT_EQ(build, 1234u);
}

}  // namespace
}  // namespace usbvm
