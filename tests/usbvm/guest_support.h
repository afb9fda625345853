// Helpers for the tests that run inside the test virtual machine: device programs started
// and stopped by the test, and a look at the USB bus through a fresh libusb context (which
// sees the current bus whether or not udevd runs).
#pragma once

#include <libusb.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../support/program.h"
#include "../support/sim_process.h"

namespace usbvm {

// Directory of the guest programs (that of the running test binary).
std::string ProgramDir();

// A program run for the length of a test: SIGTERM and a bounded wait on destruction.
class Process {
public:
    explicit Process(std::vector<std::string> args) : program_(args, Inherited()) {}
    void Signal(int signal) const { program_.signal(signal); }
    // Ends the program (SIGTERM, SIGKILL after 5 s); returns its exit status.
    int Stop() { return program_.stop(std::chrono::seconds(5)); }
    bool Running() { return program_.running(); }

private:
    static ProgramOptions Inherited() {
        ProgramOptions options;
        options.output = ProgramOptions::Output::Inherit;
        options.errors = ProgramOptions::Errors::Inherit;
        return options;
    }
    ChildProgram program_;
};

using RunResult = ProgramRun;

// Polls the condition every 10 ms until it holds or the time is up.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit);

struct UsbDevice {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    std::string serial;            // as read, up to 255 characters
    bool moduleInterface = false;  // class 0xFF, subclass 0x88, protocol 0x10 with bulk IN and OUT
};

// The devices on the bus now, read through a fresh libusb context.
std::vector<UsbDevice> ListUsbDevices();
// True when a device with this serial-number string is on the bus.
bool UsbDevicePresent(const std::string& serial);

// A device opened directly with libusb, its module interface claimed.
class RawUsbDevice {
public:
    explicit RawUsbDevice(const std::string& serial);
    ~RawUsbDevice();
    bool IsOpen() const { return handle_ != nullptr; }
    int Send(const uint8_t* data, int length, int timeoutMs);  // libusb result
    int Receive(uint8_t* data, int size, int* received, int timeoutMs);
    uint8_t InEndpoint() const { return in_; }
    uint8_t OutEndpoint() const { return out_; }

private:
    libusb_context* context_ = nullptr;
    libusb_device_handle* handle_ = nullptr;
    int interface_ = -1;
    uint8_t in_ = 0, out_ = 0;
};

}  // namespace usbvm

namespace usbvm {

// One mvsim process serving the modules of a configuration, for one test
// (tests/support/sim_process.h, which prints its traffic log when the test has failed). The
// constructor returns once mvsim has announced itself and every USB serial-number string
// given is on the bus; Ready() tells whether that happened.
class Simulator {
public:
    Simulator(const std::string& config, const std::vector<std::string>& usbSerials);
    bool Ready() const { return ready_; }
    int Stop() { return process_.stop(); }
    void Signal(int signal) const { process_.signal(signal); }

private:
    SimProcess process_;
    bool ready_ = false;
};

// A module section of an mvsim configuration served on a USB device controller.
std::string UsbModule(const std::string& name, uint32_t serial, int model, const std::string& udc,
                      const std::string& extra = "");

}  // namespace usbvm
