// A USB HID device as a configfs gadget with one f_hid function, bound to a USB device
// controller, so that the kernel's USB host side sees a real HID device (and hidraw, hidapi
// or libusb reach it). Linux only: needs configfs and the libcomposite and usb_f_hid modules.
//
// Output reports arrive as SET_REPORT requests on the control endpoint (no interrupt OUT
// endpoint); each read() of fd() returns one of them, report ID first. Each write() of fd()
// sends one input report on the interrupt IN endpoint.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "firmware.h"

namespace mvsim {

struct HidGadgetConfig {
    std::string name;  // configfs gadget and function instance; unique on the machine
    std::string udc;   // device controller to bind to; empty: the first one no gadget uses
    UsbIdentity identity;
    std::vector<uint8_t> reportDescriptor;
    unsigned reportLength = 64;  // the longest input report, its ID included
};

class HidGadget {
public:
    explicit HidGadget(HidGadgetConfig config);
    ~HidGadget();
    HidGadget(const HidGadget&) = delete;
    HidGadget& operator=(const HidGadget&) = delete;

    // Creates the gadget, binds it and opens its character device (non-blocking). Throws
    // std::runtime_error, leaving nothing behind, on failure.
    void start();
    // Closes the device, unbinds the gadget and removes it. Idempotent.
    void stop();
    // Off the bus for offMs and back, as a device that resets (the loop waits meanwhile).
    void reenumerate(unsigned offMs);
    // Waits up to ms for the host to take the last input report written.
    void drain(unsigned ms) const;

    int fd() const { return fd_; }
    const std::string& udc() const { return udc_; }

private:
    std::string function() const { return "hid." + config_.name; }

    HidGadgetConfig config_;
    std::string dir_;
    std::string udc_;
    bool made_ = false;
    int fd_ = -1;
};

}  // namespace mvsim
