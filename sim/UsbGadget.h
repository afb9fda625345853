// USB device side of the virtual module: a configfs gadget with one FunctionFS function
// (one vendor interface, a bulk IN and a bulk OUT endpoint) bound to a UDC, so that the
// kernel's USB host side sees a real USB device. Linux only; needs configfs mounted on
// /sys/kernel/config and the libcomposite and usb_f_fs modules loaded.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct UsbGadgetConfig {
  std::string name;  // configfs gadget directory and FunctionFS instance; unique per process
  std::string udc;   // UDC to bind to; empty picks the first one that no gadget uses
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  std::string serial;  // serial-number string, presented as it stands
  std::string manufacturer;
  std::string product;
  uint8_t interfaceClass = 0xFF;
  uint8_t interfaceSubClass = 0;
  uint8_t interfaceProtocol = 0;
};

class UsbGadget {
 public:
  // Called on the gadget's reader thread with each bulk OUT transfer the host sends.
  using Receiver = std::function<void(const uint8_t* data, size_t length)>;

  UsbGadget(UsbGadgetConfig config, Receiver receiver);
  ~UsbGadget();
  UsbGadget(const UsbGadget&) = delete;
  UsbGadget& operator=(const UsbGadget&) = delete;

  // Creates the gadget, writes the function's descriptors and binds it: the host enumerates
  // the device from here on. False with a message when any step fails (nothing is left behind).
  bool Start(std::string* error);
  // Unbinds the gadget and removes it; the host sees the device disconnect. Idempotent.
  void Stop();
  // Disconnects from the host and connects again after offMs, as a device that resets does:
  // the host sees the device go away and enumerate anew. Bytes queued for sending are dropped.
  bool Reenumerate(unsigned offMs, std::string* error);

  // Queues bytes for the bulk IN endpoint; they go out on the gadget's writer thread.
  // Bytes queued while the host has not configured the device are dropped.
  void Send(const uint8_t* data, size_t length);

  const std::string& Udc() const { return udc_; }
  // True while the host has the function configured (between ENABLE and DISABLE events).
  bool Enabled() const { return enabled_.load(); }

 private:
  bool Setup(std::string* error);
  void Teardown();
  bool Bind(std::string* error);
  void Unbind();
  void ReaderLoop();
  void WriterLoop();
  void ControlLoop();
  void DropQueued();
  void InterruptThread(std::thread& thread, std::atomic<bool>& done);

  UsbGadgetConfig config_;
  Receiver receiver_;
  std::string gadgetDir_;
  std::string mountDir_;
  std::string udc_;
  bool owned_ = false;  // this object created (or took over) the configfs gadget
  bool mounted_ = false;
  int ep0_ = -1;
  int epIn_ = -1;
  int epOut_ = -1;
  int wakeFd_ = -1;  // eventfd that ends the control thread's poll

  std::atomic<bool> stop_{false};
  std::atomic<bool> enabled_{false};
  std::atomic<bool> readerDone_{false};
  std::atomic<bool> writerDone_{false};
  std::thread reader_, writer_, control_;

  std::mutex mutex_;  // guards queue_ and the bind state
  std::condition_variable queued_;
  std::deque<std::vector<uint8_t>> queue_;
  bool bound_ = false;
};
