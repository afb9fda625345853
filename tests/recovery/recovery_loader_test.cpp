// An i.MX chip of the virtual module whose ROM jumps into the image written over its serial
// line: the chip restarts as a recovery loader, a device-protocol module under serial number
// 0xB007C0DE that shows the chip's identifier in the order a host reads it, and the loader's
// model, version and build, until a reset brings the ROM back. Here the loader is reached over
// TCP.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "../support/direct_links.h"
#include "Entity.h"
#include "Module.h"
#include "SDPLoader.h"
#include "Serial_SDPLoader.h"
#include "aVersion.h"
#include "boot_rom.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Writes the image through the serial SDP transport and jumps into it.
void loadAndJump(bootrom::Emulator& rom, const Bytes& image) {
    std::string port = rom.port();
    SDPLoader loader;
    ASSERT_TRUE(loader.setLoader(std::make_unique<Serial_SDPLoader>(port.c_str())));
    ASSERT_EQ(loader.init(), 0);
    ASSERT_EQ(loader.writeLoader(image, 0x20000000), 0);
    loader.startLoader(0x20000400);
}

// The TCP port the traffic log announces for the loader ("port TCP B007C0DE 127.0.0.1 N"), or 0.
int loaderPort(bootrom::Emulator& rom) {
    if (!rom.waitLog("EV port TCP B007C0DE")) return 0;
    std::string line = rom.logLines("EV port TCP B007C0DE")[0];
    return std::atoi(line.substr(line.rfind(' ') + 1).c_str());
}

TEST(RecoveryLoader, TheJumpStartsALoaderModule) {
    bootrom::Emulator rom("sdp", {"uid = 0x11111111 0x22222222 0x33333333 0x44444444", "loader_tcp = 0",
                                  "loader_model = 19", "loader_version = 1.2.3", "loader_build = 77"});
    ASSERT_TRUE(rom.ready());
    Bytes image(3000);
    for (size_t i = 0; i < image.size(); i++) image[i] = uint8_t(i * 13);
    ASSERT_NO_FATAL_FAILURE(loadAndJump(rom, image));
    int port = loaderPort(rom);
    ASSERT_NE(port, 0) << rom.log();

    Module loader(2, uint8_t(0));
    ASSERT_EQ(loader.setConfig(DirectLinks()), aErrNone);
    linkSpec spec{};
    spec.type = TCPIP;
    spec.serialNumber = 0xB007C0DE;
    inet_pton(AF_INET, "127.0.0.1", &spec.ipAddress);
    spec.ipPort = uint32_t(port);
    ASSERT_EQ(loader.connectFromSpec(spec), aErrNone);
    SystemClass system;
    system.init(&loader, 0);
    // As the recovery flow reads the identifier: subindex s into word 3 - s.
    uint32_t words[4] = {};
    for (uint8_t sub = 0; sub < 4; sub++) ASSERT_EQ(system.getUEI32(39, sub, &words[3 - sub]), aErrNone);
    EXPECT_EQ(words[0], 0x11111111u);
    EXPECT_EQ(words[1], 0x22222222u);
    EXPECT_EQ(words[2], 0x33333333u);
    EXPECT_EQ(words[3], 0x44444444u);
    uint32_t serial = 0, version = 0, build = 0;
    uint8_t model = 0;
    EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, 0xB007C0DEu);
    EXPECT_EQ(system.getModel(&model), aErrNone);
    EXPECT_EQ(model, 19);
    EXPECT_EQ(system.getVersion(&version), aErrNone);
    EXPECT_EQ(version, aVersion_Pack(1, 2, 3));
    EXPECT_EQ(loader.getBuild(&build), aErrNone);
    EXPECT_EQ(build, 77u);
    EXPECT_TRUE(rom.waitLog("EV dump " + rom.dumpPath() + " 0x20000000 3000 bytes"));

    // The loader runs from RAM: a reset brings the ROM back, which takes an image again.
    EXPECT_EQ(system.reset(), aErrNone);
    loader.disconnect();
    Bytes second(100, 0x5A);
    ASSERT_NO_FATAL_FAILURE(loadAndJump(rom, second));
    EXPECT_EQ(rom.logLines("EV port TCP B007C0DE", 2).size(), 2u) << rom.log();
    std::copy(second.begin(), second.end(), image.begin());
    EXPECT_EQ(rom.stopAndDump(), image) << "memory is kept across a reset";
}

// A ROM that finds no valid image answers with a status word after the jump and starts nothing.
TEST(RecoveryLoader, NoLoaderAfterAFailedJump) {
    bootrom::Emulator rom("sdp", {"loader_tcp = 0", "after_jump = 0x33CCCC33"});
    ASSERT_TRUE(rom.ready());
    ASSERT_NO_FATAL_FAILURE(loadAndJump(rom, Bytes(100, 1)));
    EXPECT_TRUE(rom.waitLog("EV jump 0x20000400"));
    rom.stop();
    EXPECT_TRUE(rom.logLines("EV port").empty()) << rom.log();
    EXPECT_TRUE(rom.logLines("EV loader").empty()) << rom.log();
}

}  // namespace
