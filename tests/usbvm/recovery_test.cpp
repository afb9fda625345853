// An i.MX chip of the virtual module as the host's USB stack sees it: the ROM's HID device
// (1FC9:0130) that the SDP loader (hidapi on hidraw) and imx_usb write images into, and, once
// the ROM jumps, the recovery loader: a module under B007C0DE that shows the chip's identifier,
// whether the ROM was reached over USB or over a serial line, until a reset brings the ROM back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "../support/direct_links.h"
#include "../support/imx_image.h"
#include "../support/scratch_dir.h"
#include "Entity.h"
#include "HID_SDPLoader.h"
#include "Module.h"
#include "SDPLoader.h"
#include "Serial_SDPLoader.h"
#include "aVersion.h"
#include "guest_support.h"

namespace usbvm {
namespace {

using std::chrono::seconds;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kLoaderSerial = 0xB007C0DE;
const char* const kUid = "uid = 0xA1A2A3A4 0xB1B2B3B4 0xC1C2C3C4 0xD1D2D3D4\n";

bool RomPresent() {
    for (const UsbDevice& device : ListUsbDevices()) {
        if (device.vendorId == 0x1FC9 && device.productId == 0x0130) return true;
    }
    return false;
}

Bytes Pattern(size_t count) {
    Bytes bytes(count);
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return bytes;
}

Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Chip(const std::string& lines) { return "[sdp chip]\nserial = 0x4D56EC20\n" + lines; }

// The recovery loader the chip became, reached through the library as a module on USB: the
// chip's identifier read as the recovery flow reads it (subindex s into word 3 - s). With
// `reset` the loader is reset at the end, as after an identification.
void ExpectLoaderOnUsb(uint8_t model, uint32_t version, bool reset = false) {
    ASSERT_TRUE(WaitUntil([] { return UsbDevicePresent("B007C0DE"); }, seconds(15)));
    EXPECT_FALSE(RomPresent());
    Module loader(2, uint8_t(0));
    ASSERT_EQ(loader.setConfig(DirectLinks()), aErrNone);
    ASSERT_EQ(loader.discoverAndConnect(USB, kLoaderSerial), aErrNone);
    SystemClass system;
    system.init(&loader, 0);
    uint32_t words[4] = {};
    for (uint8_t sub = 0; sub < 4; ++sub) ASSERT_EQ(system.getUEI32(39, sub, &words[3 - sub]), aErrNone);
    EXPECT_EQ(words[0], 0xA1A2A3A4u);
    EXPECT_EQ(words[3], 0xD1D2D3D4u);
    uint32_t serial = 0, got = 0;
    uint8_t gotModel = 0;
    EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, kLoaderSerial);
    EXPECT_EQ(system.getModel(&gotModel), aErrNone);
    EXPECT_EQ(gotModel, model);
    EXPECT_EQ(system.getVersion(&got), aErrNone);
    EXPECT_EQ(got, version);
    if (reset) {
        EXPECT_EQ(system.reset(), aErrNone);
    }
    loader.disconnect();
}

TEST(HidBootRom, TakesAnImageAndComesBackAsTheLoader) {
    ScratchDir scratch{"usbvm-recovery"};
    const std::string dump = scratch.path + "/memory.bin";
    Simulator sim(Chip("usb = dummy_udc.0\ndump = " + dump + "\nloader_model = 19\nloader_version = 1.2.3\n" + kUid),
                  {});
    ASSERT_TRUE(sim.Ready());
    ASSERT_TRUE(WaitUntil(RomPresent, seconds(10)));

    Bytes image = Pattern(5000);  // 1024-byte reports and a short last one
    {
        SDPLoader sdp;
        ASSERT_TRUE(sdp.setLoader(std::make_unique<HID_SDPLoader>(0x1FC9, 0x0130)));
        ASSERT_EQ(sdp.init(), 0);
        ASSERT_EQ(sdp.writeLoader(image, 0x20000000), 0);
        sdp.startLoader(0x20000400);
    }
    ASSERT_NO_FATAL_FAILURE(ExpectLoaderOnUsb(19, aVersion_Pack(1, 2, 3), true));
    EXPECT_EQ(ReadFile(dump), image);
    // The loader ran from RAM: after its reset the ROM is back on the bus.
    EXPECT_TRUE(WaitUntil(RomPresent, seconds(10)));
    EXPECT_TRUE(WaitUntil([] { return !UsbDevicePresent("B007C0DE"); }, seconds(5)));
}

// Over HID as over a serial line: a silent ROM, an early reply, a wrong completion word.
TEST(HidBootRom, Faults) {
    struct {
        const char* fault;
        int result;
    } cases[] = {{"silent = on", 2}, {"early_reply = 1024", 3}, {"completion = 0x12345678", 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        Simulator sim(Chip("usb = dummy_udc.1\n" + std::string(c.fault) + "\n"), {});
        ASSERT_TRUE(sim.Ready());
        ASSERT_TRUE(WaitUntil(RomPresent, seconds(10)));
        SDPLoader sdp;
        ASSERT_TRUE(sdp.setLoader(std::make_unique<HID_SDPLoader>(0x1FC9, 0x0130)));
        ASSERT_EQ(sdp.init(), 0);
        EXPECT_EQ(sdp.writeLoader(Pattern(64 * 1024), 0x20000000), c.result);
    }
}

// imx_usb knows the ROM by its USB IDs from a configuration folder: 1FC9:0130 is given the
// i.MX6 settings of the package.
TEST(HidBootRom, ImxUsbLoadsAnImage) {
    const std::string tool = "/usr/bin/imx_usb", settings = "/usr/share/imx-usb-loader/imx-loader.d/mx6_usb_work.conf";
    if (::access(tool.c_str(), X_OK) != 0 || ::access(settings.c_str(), R_OK) != 0)
        GTEST_SKIP() << "imx_usb (Debian package imx-usb-loader) is not in the guest image";
    ScratchDir scratch{"usbvm-recovery"};
    std::ofstream(scratch.path + "/imx_usb.conf") << "0x1fc9:0x0130, mx6_usb_work.conf\n";
    std::ofstream(scratch.path + "/mx6_usb_work.conf") << std::ifstream(settings).rdbuf();
    const uint32_t base = 0x00907000;
    Bytes image = imxImage(base, 0x3000, 31);
    std::ofstream(scratch.path + "/image.imx", std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));

    const std::string dump = scratch.path + "/memory.bin";
    Simulator sim(Chip("usb = dummy_udc.2\ndump = " + dump + "\n" + kUid), {});
    ASSERT_TRUE(sim.Ready());
    ASSERT_TRUE(WaitUntil(RomPresent, seconds(10)));
    RunResult load = RunProgram({tool, "-c", scratch.path, scratch.path + "/image.imx"});
    EXPECT_EQ(load.status, 0) << load.out << load.err;
    ASSERT_NO_FATAL_FAILURE(ExpectLoaderOnUsb(17, aVersion_Pack(1, 0, 0)));
    EXPECT_EQ(ReadFile(dump), image);
}

// A chip whose ROM is on a serial line shows its loader on USB.
TEST(SerialBootRom, TheLoaderComesUpOnUsb) {
    ScratchDir scratch{"usbvm-recovery"};
    const std::string port = scratch.path + "/tty", dump = scratch.path + "/memory.bin";
    Simulator sim(Chip("pty = " + port + "\nloader_usb = dummy_udc.3\ndump = " + dump + "\n" + kUid), {});
    ASSERT_TRUE(sim.Ready());
    Bytes image = Pattern(3000);
    {
        SDPLoader sdp;
        ASSERT_TRUE(sdp.setLoader(std::make_unique<Serial_SDPLoader>(port.c_str())));
        ASSERT_EQ(sdp.init(), 0);
        ASSERT_EQ(sdp.writeLoader(image, 0x20000000), 0);
        sdp.startLoader(0x20000400);
    }
    ASSERT_NO_FATAL_FAILURE(ExpectLoaderOnUsb(17, aVersion_Pack(1, 0, 0)));
    EXPECT_EQ(ReadFile(dump), image);
}

}  // namespace
}  // namespace usbvm
