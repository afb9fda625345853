// The USB side of a virtual module: a configfs gadget with one FunctionFS function (one vendor
// interface with a bulk IN and a bulk OUT endpoint, or a HID interface) bound to a USB device
// controller, so that the kernel's USB host side sees a real device. Linux only: needs
// configfs on /sys/kernel/config and the libcomposite and usb_f_fs modules.
//
// The bytes travel through a local socket pair: what the host sends on bulk OUT can be read
// from fd(), and what is written to fd() goes to the host on bulk IN, unframed. The owner thus
// serves the gadget like any other connection in its poll loop, while the gadget's own threads
// do the blocking FunctionFS I/O.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "firmware.h"

struct usb_ctrlrequest;

namespace mvsim {

struct UsbGadgetConfig {
    std::string name;  // configfs gadget and FunctionFS instance; unique on the machine
    std::string udc;   // device controller to bind to; empty: the first one no gadget uses
    UsbIdentity identity;
    uint8_t interfaceClass = 0xFF;
    uint8_t interfaceSubClass = 0;
    uint8_t interfaceProtocol = 0;
    // Not empty: a HID interface with this report descriptor instead of the vendor interface.
    // Its input reports go on an interrupt IN endpoint, one report per write to fd(); its
    // output reports come as SET_REPORT requests, one report (ID first) per read of fd(). A
    // request waits until the gadget has taken the one before, as a device holds the host back.
    std::vector<uint8_t> hidReportDescriptor;
};

// How long a module that resets stays off the bus.
constexpr unsigned kUsbResetOffMs = 300;

class UsbGadget {
public:
    explicit UsbGadget(UsbGadgetConfig config);
    ~UsbGadget();
    UsbGadget(const UsbGadget&) = delete;
    UsbGadget& operator=(const UsbGadget&) = delete;

    // Creates the gadget, writes the function's descriptors and binds it: the host enumerates
    // the device from here on. Throws std::runtime_error, leaving nothing behind, on failure.
    void start();
    // Unbinds the gadget and removes it: the host sees the device disconnect. Idempotent.
    void stop();

    // The owner's end of the byte channel, non-blocking; valid from start() to stop(). Bytes
    // written while the host has not configured the device are dropped, as a device drops
    // them that no host listens to.
    int fd() const { return ownerFd_; }

    // While a re-enumeration waits, a bulk IN write that the host has not taken within this
    // time is abandoned and its bytes are lost, as a resetting device loses its FIFO.
    static constexpr int kWriteLimitMs = 2000;

    // Asks for a re-enumeration and returns at once: once the bytes written to fd() so far have
    // gone to the host (or it has left them untaken for kWriteLimitMs), the gadget disconnects
    // and connects again after offMs, as a device that resets does. The host sees the device go
    // away and enumerate anew, under `identity` when one is given (a module that comes back
    // running other firmware).
    void reenumerate(unsigned offMs, std::optional<UsbIdentity> identity = std::nullopt);

    const std::string& udc() const { return udc_; }
    // True when everything written to fd() has gone to the host (or was abandoned).
    bool drained() const;
    // True while the host has the function configured (between ENABLE and DISABLE events).
    bool enabled() const { return enabled_.load(); }

private:
    void setup();
    void writeIdentity(const UsbIdentity& identity);
    void teardown();
    void bind();
    void unbind();
    void readerLoop();
    void writerLoop();
    void controlLoop();
    bool answerHid(const ::usb_ctrlrequest& request);
    void sendToHost(const uint8_t* data, size_t length);
    bool pause(unsigned ms);
    void interrupt(std::thread& thread, std::atomic<bool>& done);

    UsbGadgetConfig config_;
    std::string gadgetDir_;
    std::string mountDir_;
    std::string udc_;
    bool owned_ = false;  // this object made (or took over) the configfs gadget
    int ep0_ = -1;
    int epIn_ = -1;
    int epOut_ = -1;
    int ownerFd_ = -1;   // handed out by fd()
    int gadgetFd_ = -1;  // the gadget threads' end of the socket pair
    int stopFd_ = -1;    // eventfd, readable once stop() has begun

    std::atomic<bool> stop_{false};
    std::atomic<bool> enabled_{false};
    std::atomic<bool> readerDone_{false};
    std::atomic<bool> writerDone_{false};
    std::atomic<int> reenumerateMs_{-1};       // pending re-enumeration, -1 for none
    std::optional<UsbIdentity> nextIdentity_;  // shown from the pending re-enumeration on
    std::mutex identityMutex_;
    std::atomic<int64_t> writingSince_{0};  // steady-clock ms when a bulk IN write began, 0: none
    std::atomic<bool> writeAbandoned_{false};
    std::mutex bindMutex_;
    bool bound_ = false;
    std::thread reader_, writer_, control_;
};

}  // namespace mvsim
