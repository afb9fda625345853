/*
 * Provides the guest-side helpers: the test binary's directory, polling, a view of the USB bus,
 * direct bulk access to one device, and an mvsim process that counts as ready only once its USB
 * serials appear. ListUsbDevices opens a libusb context for each call. It reads each non-hub
 * device's descriptors through ModuleInterface and SerialOf, and UsbDevicePresent filters that
 * list. The Simulator constructor polls UsbDevicePresent through WaitUntil. RawUsbDevice owns its
 * context and claimed handle until destruction, and Send and Receive use the endpoints its
 * constructor found.
 */
#include "guest_support.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <thread>

namespace usbvm {

std::string ProgramDir() {
    char path[PATH_MAX];
    // readlink writes no terminator, so the length n bounds the string. For example,
    // "/opt/t/guest_tests" yields "/opt/t".
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    std::string self(path, static_cast<size_t>(n));
    return self.substr(0, self.rfind('/'));
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The condition is tested before the deadline, so a zero limit still gives it one try.
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

namespace {

// Finds the module interface of a device: its number and bulk endpoints, or -1.
int ModuleInterface(libusb_device* device, uint8_t* in, uint8_t* out) {
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(device, &config) != 0) return -1;
    int found = -1;
    // Every alternate setting is scanned, and the last matching one wins.
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        for (int a = 0; a < config->interface[i].num_altsetting; ++a) {
            const libusb_interface_descriptor& d = config->interface[i].altsetting[a];
            if (d.bInterfaceClass != 0xFF || d.bInterfaceSubClass != 0x88 || d.bInterfaceProtocol != 0x10) continue;
            uint8_t i_in = 0, i_out = 0;
            // Bit 7 of the address marks IN. A later bulk endpoint of the same direction replaces
            // an earlier one.
            for (int e = 0; e < d.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor& ep = d.endpoint[e];
                if ((ep.bmAttributes & 3) != LIBUSB_TRANSFER_TYPE_BULK) continue;
                (ep.bEndpointAddress & 0x80 ? i_in : i_out) = ep.bEndpointAddress;
            }
            // An address of 0 means that direction was not found.
            if (i_in && i_out) {
                found = d.bInterfaceNumber;
                *in = i_in;
                *out = i_out;
            }
        }
    }
    libusb_free_config_descriptor(config);
    return found;
}

std::string SerialOf(libusb_device_handle* handle, uint8_t index) {
    unsigned char text[256] = {};
    // Index 0 means the device has no serial string, so the result is empty without a request.
    int n = index ? libusb_get_string_descriptor_ascii(handle, index, text, sizeof text) : 0;
    return n > 0 ? std::string(reinterpret_cast<char*>(text), static_cast<size_t>(n)) : std::string();
}

}  // namespace

std::vector<UsbDevice> ListUsbDevices() {
    std::vector<UsbDevice> result;
    libusb_context* context = nullptr;
    if (libusb_init(&context) != 0) return result;
    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(context, &list);
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(list[i], &descriptor) != 0) continue;
        // Hubs are never listed.
        if (descriptor.bDeviceClass == LIBUSB_CLASS_HUB) continue;
        UsbDevice device;
        device.vendorId = descriptor.idVendor;
        device.productId = descriptor.idProduct;
        uint8_t in = 0, out = 0;
        // The interface comes from the descriptors alone, so it is known even for devices that
        // cannot be opened.
        device.moduleInterface = ModuleInterface(list[i], &in, &out) >= 0;
        libusb_device_handle* handle = nullptr;
        // A device that fails to open is still listed, with an empty serial.
        if (libusb_open(list[i], &handle) == 0) {
            device.serial = SerialOf(handle, descriptor.iSerialNumber);
            libusb_close(handle);
        }
        result.push_back(device);
    }
    // A negative count means no list was allocated. The 1 unreferences the devices.
    if (count >= 0) libusb_free_device_list(list, 1);
    libusb_exit(context);
    return result;
}

bool UsbDevicePresent(const std::string& serial) {
    for (const UsbDevice& device : ListUsbDevices()) {
        if (device.serial == serial) return true;
    }
    return false;
}

RawUsbDevice::RawUsbDevice(const std::string& serial) {
    if (libusb_init(&context_) != 0) return;
    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(context_, &list);
    // The loop ends at the first device whose interface was claimed.
    for (ssize_t i = 0; i < count && !handle_; ++i) {
        libusb_device_descriptor descriptor{};
        libusb_device_handle* handle = nullptr;
        if (libusb_get_device_descriptor(list[i], &descriptor) != 0 || libusb_open(list[i], &handle) != 0) continue;
        int interface = -1;
        // Short-circuiting probes the interface only for a matching serial and claims it only when
        // one exists.
        if (SerialOf(handle, descriptor.iSerialNumber) == serial &&
            (interface = ModuleInterface(list[i], &in_, &out_)) >= 0 &&
            libusb_claim_interface(handle, interface) == 0) {
            handle_ = handle;
            interface_ = interface;
        } else {
            libusb_close(handle);
        }
    }
    if (count >= 0) libusb_free_device_list(list, 1);
}

RawUsbDevice::~RawUsbDevice() {
    // The interface is released before the handle is closed.
    if (handle_) {
        libusb_release_interface(handle_, interface_);
        libusb_close(handle_);
    }
    if (context_) libusb_exit(context_);
}

int RawUsbDevice::Send(const uint8_t* data, int length, int timeoutMs) {
    int sent = 0;
    int result = libusb_bulk_transfer(handle_, out_, const_cast<uint8_t*>(data), length, &sent, timeoutMs);
    // A short write counts as a failure. With length 64 and sent 32, the result is
    // LIBUSB_ERROR_IO.
    return result == 0 && sent != length ? LIBUSB_ERROR_IO : result;
}

int RawUsbDevice::Receive(uint8_t* data, int size, int* received, int timeoutMs) {
    // The count in received may be less than size.
    return libusb_bulk_transfer(handle_, in_, data, size, received, timeoutMs);
}

}  // namespace usbvm

namespace usbvm {

Simulator::Simulator(const std::string& config, const std::vector<std::string>& usbSerials)
    : process_(config, ProgramDir() + "/mvsim"), ready_(process_.ready()) {
    for (const std::string& serial : usbSerials) {
        // Waiting stops at the first missing serial. Each serial gets up to 10 s.
        if (!ready_) break;
        ready_ = WaitUntil([&] { return UsbDevicePresent(serial); }, std::chrono::seconds(10));
    }
}

std::string UsbModule(const std::string& name, uint32_t serial, int model, const std::string& udc,
                      const std::string& extra) {
    // Output longer than 255 characters is cut. The serial 0x0000BEEF prints as "serial =
    // 0x0000BEEF".
    char text[256];
    std::snprintf(text, sizeof text, "[module %s]\nserial = 0x%08X\nmodel = %d\nusb = %s\n", name.c_str(), serial,
                  model, udc.c_str());
    // extra follows the fixed lines uncut.
    return text + extra;
}

}  // namespace usbvm
