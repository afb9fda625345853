// The device table, byte for byte: title, header by the requested type, rows by each entry.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../app/RecordingDisplay.h"
#include "Updater.h"

namespace {

// Fills only the fields the table reads; name defaults to empty and error to aErrNone.
DeviceInfo Entry(linkType type, uint32_t serial, uint32_t module, uint32_t router, uint32_t model, uint8_t major,
                 uint8_t minor, uint32_t patch, uint32_t build, const char* name = "", aErr error = aErrNone) {
    DeviceInfo info;
    info.spec.type = type;
    info.spec.serialNumber = serial;
    info.spec.module = module;
    info.spec.router = router;
    info.spec.model = model;
    info.major = major;
    info.minor = minor;
    info.patch = patch;
    info.build = build;
    info.deviceName = name;
    info.error = error;
    return info;
}

// ipAddress holds the four bytes in wire order.
DeviceInfo AtAddress(DeviceInfo info, uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    const uint8_t bytes[4] = {a, b, c, d};
    // Copying raw bytes fixes their memory order as a, b, c, d whatever the host byte order; the
    // row prints them in that order, so 10, 200, 0, 2 shows as 10.200.0.2.
    std::memcpy(&info.spec.ipAddress, bytes, 4);
    return info;
}

const char* const kUsbHeader = "    Device    Module   Router  Model          Firmware Version (Build)    Device Name";
const char* const kIpHeader =
    "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]       Device Name";

struct Case {
    const char* what;
    std::vector<DeviceInfo> list;
    // The requested list type, which picks the title and header; a type of 0 is titled Unknown yet
    // gets the IP header, as the last case shows.
    uint32_t type;
    std::vector<std::string> lines;
};

TEST(DeviceTable, PrintsTitleHeaderAndOneRowPerEntry) {
    // Traced from the cases: serials print as eight hex digits (0x12 as 00000012), and module and
    // router as two. An unknown model number such as 99 prints Unknown. The build is right-aligned
    // in ten columns, which 4294967295 fills exactly, and a long patch widens the row. A USB-style
    // entry with an error prints only its serial, then the error number with the same in-use
    // message. TCP/IP rows ignore error entirely.
    const Case cases[] = {
        {"empty USB list", {}, USB, {"Discovered Devices: (USB)", "    No devices found."}},
        {"empty list of no known type", {}, 0, {"Discovered Devices: (Unknown)", "    No devices found."}},
        {"empty TCP/IP list", {}, TCPIP, {"Discovered Devices: (TCPIP)", "    No devices found."}},
        {"TCP/IP rows carry the address in wire order; error is not looked at",
         {AtAddress(Entry(TCPIP, 0x4D560001, 4, 4, 17, 2, 15, 3, 1001, "Bench A"), 10, 200, 0, 2),
          AtAddress(Entry(TCPIP, 0xABCD, 2, 2, 99, 0, 0, 0, 0, "", aErrConnection), 192, 168, 1, 254)},
         TCPIP,
         {"Discovered Devices: (TCPIP)", kIpHeader,
          "    4D560001  04       04      USBHub2x4      2.15.3 (      1001)        [10.200.0.2]       Bench A",
          "    0000ABCD  02       02      Unknown        0.0.0 (         0)        [192.168.1.254]    "}},
        {"USB rows: long model names and builds widen the row; a failed entry is in use",
         {Entry(USB, 0x40F5849A, 6, 2, 13, 2, 10, 4, 4294967295u, "Lab hub"),
          Entry(USB, 0xB007C0DE, 0, 0, 4, 1, 2, 123456, 0), Entry(USB, 0x12, 0, 0, 17, 2, 15, 0, 7, "ignored", aErrIO)},
         USB,
         {"Discovered Devices: (USB)", kUsbHeader,
          "    40F5849A  06       02      MTM-IOSerial   2.10.4 (4294967295)         Lab hub",
          "    B007C0DE  00       00      USBStem        1.2.123456 (         0)         ",
          "    00000012  [Error (6): Device in use. Close all other Telvarin associated applications.]"}},
        {"a network list printed with type 0 carries the IP header over USB-style rows",
         {Entry(USB, 0x11112222, 8, 2, 18, 2, 10, 3, 55),
          Entry(USB, 0x11113333, 10, 2, 18, 2, 10, 3, 55, "", aErrTimeout)},
         0,
         {"Discovered Devices: (Unknown)", kIpHeader,
          "    11112222  08       02      MTM-Relay      2.10.3 (        55)         ",
          "    11113333  [Error (18): Device in use. Close all other Telvarin associated applications.]"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingDisplay display;
        // Every line, including those of failed entries, goes to infos; nothing goes to errors.
        _display_device_list(display, c.list, c.type);
        EXPECT_EQ(display.infos, c.lines);
        EXPECT_TRUE(display.errors.empty());
    }
}

}  // namespace
