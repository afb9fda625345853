// The boot-loader emulators against independent host tools from Debian's packages, over a
// pseudo-terminal: lpc21isp and lpcprog detect, identify and program the LPC emulator;
// imx_uart loads an image into the SDP emulator. Skipped, with the reason, without the tool.
#include <gtest/gtest.h>

#include <random>

#include "../support/imx_image.h"
#include "boot_rom.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

Bytes randomImage(size_t count, unsigned seed) {
    std::mt19937 gen(seed);
    Bytes bytes(count);
    for (uint8_t& b : bytes) b = uint8_t(gen());
    return bytes;
}

// Both tools make word 7 of the vector table the two's complement of the sum of words 0-6,
// as the chip's boot code wants it.
Bytes withVectorChecksum(Bytes image) {
    uint32_t sum = 0;
    for (size_t w = 0; w < 7; w++)
        sum += uint32_t(image[4 * w]) | uint32_t(image[4 * w + 1]) << 8 | uint32_t(image[4 * w + 2]) << 16 |
               uint32_t(image[4 * w + 3]) << 24;
    uint32_t check = 0u - sum;
    for (size_t k = 0; k < 4; k++) image[28 + k] = uint8_t(check >> (8 * k));
    return image;
}

#define REQUIRE_TOOL(var, name, package)       \
    std::string var = bootrom::findTool(name); \
    if (var.empty()) GTEST_SKIP() << name " is not installed (Debian package " package ")"

void expectPrefix(const Bytes& memory, const Bytes& image) {
    ASSERT_GE(memory.size(), image.size());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), memory.begin())) << "memory differs from the image";
}

TEST(Lpc21isp, DetectsAndProgramsTheEmulator) {
    REQUIRE_TOOL(tool, "lpc21isp", "lpc21isp");
    bootrom::Emulator rom("lpc");
    ASSERT_TRUE(rom.ready());
    bootrom::ToolResult detect = bootrom::runTool({tool, "-detectonly", rom.port(), "115200", "14746"}, rom.dir(), 60s);
    EXPECT_EQ(detect.status, 0) << detect.output;
    EXPECT_NE(detect.output.find("LPC1768"), std::string::npos) << detect.output;

    // Two 4 KB sectors and part of a 32 KB one, with resends on the way.
    Bytes image = randomImage(0x10000 + 5000, 21);
    bootrom::Emulator resending("lpc", {"resend=2"});
    ASSERT_TRUE(resending.ready());
    bootrom::writeFile(resending.dir() + "/image.bin", image);
    bootrom::ToolResult flash =
        bootrom::runTool({tool, "-bin", "image.bin", resending.port(), "115200", "14746"}, resending.dir(), 120s);
    EXPECT_EQ(flash.status, 0) << flash.output;
    EXPECT_TRUE(resending.waitLog("go 0x00000000")) << resending.log();
    expectPrefix(resending.stopAndDump(), withVectorChecksum(image));
}

TEST(Lpcprog, IdentifiesAndProgramsTheEmulator) {
    REQUIRE_TOOL(tool, "lpcprog", "lpctools");
    // The parts list of lpctools knows the LPC1764 (64 KB of flash), not the LPC1768.
    bootrom::Emulator rom("lpc", {"part_id=0x26011922", "uid=0x11223344,0x55667788,0x99AABBCC,0xDDEEFF00"});
    ASSERT_TRUE(rom.ready());
    bootrom::ToolResult id = bootrom::runTool({tool, "-d", rom.port(), "-c", "id"}, rom.dir(), 60s);
    EXPECT_EQ(id.status, 0) << id.output;
    EXPECT_NE(id.output.find("0x26011922"), std::string::npos) << id.output;
    EXPECT_NE(id.output.find("0x11223344 - 0x55667788 - 0x99aabbcc - 0xddeeff00"), std::string::npos) << id.output;

    Bytes image = randomImage(30000, 22);
    bootrom::writeFile(rom.dir() + "/image.bin", image);
    bootrom::ToolResult flash = bootrom::runTool({tool, "-d", rom.port(), "-c", "flash", "image.bin"}, rom.dir(), 120s);
    EXPECT_EQ(flash.status, 0) << flash.output;
    expectPrefix(rom.stopAndDump(), withVectorChecksum(image));
}

TEST(ImxUart, LoadsAnImageIntoTheEmulator) {
    REQUIRE_TOOL(tool, "imx_uart", "imx-usb-loader");
    const std::string config = "/usr/share/imx-usb-loader/imx-loader.d/mx6_usb_work.conf";
    if (access(config.c_str(), R_OK) != 0) GTEST_SKIP() << config << " is missing (Debian package imx-usb-loader)";
    // Without an answer after the jump imx_uart waits for ever; a status word lets it end.
    bootrom::Emulator rom("sdp", {"after_jump=0xF0F0F0F0@20"});
    ASSERT_TRUE(rom.ready());

    Bytes image = imxImage(0x00907000, 0x3000, 23);
    bootrom::writeFile(rom.dir() + "/image.imx", image);

    bootrom::ToolResult load = bootrom::runTool({tool, "-d", rom.port(), config, "image.imx"}, rom.dir(), 60s);
    EXPECT_FALSE(load.timedOut) << load.output;
    EXPECT_TRUE(rom.waitLog("EV association")) << rom.log();
    EXPECT_TRUE(rom.waitLog("EV jump 0x00907000")) << load.output;
    EXPECT_EQ(rom.stopAndDump(), image);
    EXPECT_NE(rom.log().find("dump " + rom.dumpPath() + " 0x00907000 12288 bytes"), std::string::npos);
}

}  // namespace
