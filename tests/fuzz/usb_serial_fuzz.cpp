// Enumerates USB modules whose serial-number string is arbitrary: the libusb calls are
// replaced by a stand-in with one module, whose string descriptor is the input (at most
// as many bytes as the caller asks for, as libusb gives; an input starting with 0xFF makes
// the read fail). A module is reported only for a string of eight hexadecimal digits, and
// then with that number.
#include <cstdint>
#include <cstring>
#include <vector>

#include "aDiscovery.h"
#include "aUSB.h"

namespace {

const uint8_t* gData = nullptr;
size_t gSize = 0;
int gOpen = 0;
libusb_device* gDevice = reinterpret_cast<libusb_device*>(&gSize);
int gContext = 0;

const mvusbLibusb kStandIn = {
    [](libusb_context** context) {
        *context = reinterpret_cast<libusb_context*>(&gContext);
        return 0;
    },
    [](libusb_context*) {},
    [](libusb_context*, libusb_device*** list) -> ssize_t {
        *list = new libusb_device* [2] { gDevice, nullptr };
        return 1;
    },
    [](libusb_device** list, int) { delete[] list; },
    [](libusb_device*, libusb_device_descriptor* descriptor) {
        std::memset(descriptor, 0, sizeof *descriptor);
        descriptor->idVendor = 0x24FF;
        descriptor->idProduct = 0x0011;
        descriptor->iSerialNumber = 3;
        return 0;
    },
    [](libusb_device*, libusb_device_handle** handle) {
        ++gOpen;
        *handle = reinterpret_cast<libusb_device_handle*>(gDevice);
        return 0;
    },
    [](libusb_device_handle*) { --gOpen; },
    [](libusb_device_handle*, uint8_t, unsigned char* text, int length) {
        if (gSize > 0 && gData[0] == 0xFF) return int(LIBUSB_ERROR_PIPE);
        int n = gSize < size_t(length) ? int(gSize) : length;
        std::memcpy(text, gData, size_t(n));
        return n;
    },
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

struct Found {
    std::vector<uint32_t> serials;
    static bool callback(const linkSpec* specifier, bool* found, void* reference) {
        static_cast<Found*>(reference)->serials.push_back(specifier->serialNumber);
        *found = true;
        return true;
    }
};

int Digit(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    mvusbCalls = &kStandIn;  // for the whole run
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    gData = data;
    gSize = size;
    Found found;
    uint8_t count = aDiscovery_EnumerateModules(USB, Found::callback, &found, 0);
    if (gOpen != 0 || count != found.serials.size()) __builtin_trap();

    // The enumeration reads at most 32 bytes of the string; it counts when it has exactly 8.
    bool valid = size == 8 && data[0] != 0xFF;
    uint32_t expected = 0;
    for (size_t i = 0; valid && i < 8; ++i) {
        int digit = Digit(data[i]);
        valid = digit >= 0;
        expected = expected << 4 | uint32_t(digit);
    }
    if (valid != (count == 1)) __builtin_trap();
    if (valid && found.serials[0] != expected) __builtin_trap();
    return 0;
}
