// `Updater -U` of a module on USB: its gadget leaves the bus when the loader starts and comes
// back, where the update finds it again (without udevd only through a fresh libusb context);
// the module boots the new firmware and `Updater -D` shows its new build.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "../updater/upgrade_helpers.h"
#include "guest_bird.h"
#include "guest_support.h"

namespace usbvm {
namespace {

constexpr uint32_t kFlash = 0x08000000;

// A generic build 1234 (version 2.16.1) of model 17: a loader block, a firmware image the
// module boots once its serial-number word holds the module's serial number, the location of
// that word, and the description.
std::string WriteGenericBuild(const std::string& path) {
    Bytes locations;
    PutBirdWord(locations, kFlash + 20);
    PutBirdWord(locations, 0);
    const BirdBlocks blocks = {{0, block(0x20000000, pattern(300))},
                               {1, bootableBlock(kFlash, 0xFFFFFFFF, 0x2F021001, 1234, 17, 4100)},
                               {2, locations},
                               {4, BirdDescription(1234, "2.16.1", 0, "USBHub2x4")}};
    return WriteBird(path, Bird(blocks)) ? path : "";
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

RunResult Updater(std::vector<std::string> words) {
    words.insert(words.begin(), ProgramDir() + "/Updater");
    words.push_back("-i");
    words.push_back("/tmp/usbvm-update-store");
    return RunProgram(words);
}

// The update of the module on this controller, line by line, then -D.
void UpdateOverUsb(uint32_t serial, const std::string& udc) {
    char text[12];
    std::snprintf(text, sizeof text, "%08X", serial);
    Simulator sim(
        UsbModule("m", serial, 17, udc, "version = 2.15.3\nbuild = 1001\nloader_start_ms = 500\nboot_ms = 500\n"),
        {text});
    ASSERT_TRUE(sim.Ready());
    const std::string file = WriteGenericBuild("/tmp/usbvm-update-" + std::string(text) + ".bird");
    ASSERT_FALSE(file.empty());

    RunResult run = Updater({"-U", "-d", text, "-f", file, "-u", "http://127.0.0.1:9"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    std::vector<std::string> lines = Lines(run.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("Update time: ", 0), 0u) << run.out;
    lines.erase(lines.begin());
    lines.pop_back();
    EXPECT_EQ(lines, (std::vector<std::string>{"Updating from Birdfile: " + file, "Transferring loader to device",
                                               "Transferring loader block 1 of 1, 304 bytes",
                                               "Transferred 1 blocks, 304 total bytes", "Starting Load on Device",
                                               "Transferring firmware block 1 of 1, 4100 bytes",
                                               "Transferred 1 blocks, 4100 total bytes"}));

    ASSERT_TRUE(WaitUntil([&] { return UsbDevicePresent(text); }, std::chrono::seconds(20)));
    RunResult listed = Updater({"-D", "-t", "USB"});
    EXPECT_NE(listed.out.find(std::string("    ") + text + "  02       02      USBHub2x4      2.16.1 (      1234)"),
              std::string::npos)
        << listed.out;
}

TEST(UsbUpdate, ModuleFoundAgainAfterItsLoaderStartsRunsTheNewBuild) { UpdateOverUsb(0x0A0B0C31, "dummy_udc.0"); }

// Without udevd the shared libusb context never sees the gadget come back; the update ends it
// and a fresh one finds the module.
TEST(NoUdevdUsbUpdate, ModuleFoundAgainThroughAFreshUsbContext) { UpdateOverUsb(0x0A0B0C32, "dummy_udc.1"); }

}  // namespace
}  // namespace usbvm
