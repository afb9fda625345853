// `Updater -D` against modules on USB: the device table as the user sees it, line for line.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "guest_support.h"

namespace usbvm {
namespace {

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Runs Updater with the arguments and checks its output after the version line: the search
// line, the table's title and header, then the rows (in any order: libusb lists the buses
// in its own order).
void ExpectTable(const std::vector<std::string>& arguments, std::vector<std::string> rows) {
    std::vector<std::string> args = {ProgramDir() + "/Updater", "-i", "/tmp/usbvm-store"};
    args.insert(args.end(), arguments.begin(), arguments.end());
    RunResult run = RunProgram(args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    std::vector<std::string> lines = Lines(run.out);
    ASSERT_EQ(lines.size(), 4 + rows.size()) << run.out;
    EXPECT_EQ(lines[0].rfind("Updater (Version: ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "Searching for Moravenix devices");
    EXPECT_EQ(lines[2], "Discovered Devices: (USB)");
    EXPECT_EQ(lines[3], "    Device    Module   Router  Model          Firmware Version (Build)    Device Name");
    std::vector<std::string> got(lines.begin() + 4, lines.end());
    std::sort(got.begin(), got.end());
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(got, rows);
}

TEST(UpdaterDiscovery, PrintsTheUsbDeviceTableAndTheModuleInUse) {
    // A firmware before 2.10.4 is not asked for its name.
    Simulator sim(
        UsbModule("hub", 0x0A0B0C11, 17, "dummy_udc.0", "version = 2.15.3\nbuild = 1001\nname = Bench Hub\n") +
            UsbModule("old", 0x0A0B0C12, 19, "dummy_udc.1", "version = 2.10.3\nbuild = 7\nname = Unseen\n"),
        {"0A0B0C11", "0A0B0C12"});
    ASSERT_TRUE(sim.Ready());
    const std::string hub = "    0A0B0C11  02       02      USBHub2x4      2.15.3 (      1001)         Bench Hub";
    const std::string old = "    0A0B0C12  02       02      USBHub3p       2.10.3 (         7)         ";
    ExpectTable({"-D"}, {hub, old});
    ExpectTable({"-D", "-t", "USB"}, {hub, old});

    // Another program holds the second module: it cannot be connected and is shown in use.
    RawUsbDevice holder("0A0B0C12");
    ASSERT_TRUE(holder.IsOpen());
    ExpectTable({"-D", "-t", "USB"},
                {hub, "    0A0B0C12  [Error (25): Device in use. Close all other Telvarin associated applications.]"});
}

TEST(UpdaterDiscovery, SaysSoWhenNoModuleIsAttached) {
    RunResult run = RunProgram({ProgramDir() + "/Updater", "-i", "/tmp/usbvm-store", "-D", "-t", "USB"});
    EXPECT_EQ(run.status, 0);
    std::vector<std::string> lines = Lines(run.out);
    ASSERT_EQ(lines.size(), 4u) << run.out;
    EXPECT_EQ(lines[2], "Discovered Devices: (USB)");
    EXPECT_EQ(lines[3], "    No devices found.");
}

}  // namespace
}  // namespace usbvm
