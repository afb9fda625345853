// configfs plumbing of the USB gadgets (sim/usbgadget.h, sim/hidgadget.h): attribute files, a
// gadget's skeleton (its identity and one configuration), a function linked into it, removal,
// and the choice of a device controller. Failures throw std::runtime_error.
#pragma once
#include <string>
#include <vector>

#include "firmware.h"

namespace mvsim::configfs {

extern const char kGadgets[];  // /sys/kernel/config/usb_gadget

[[noreturn]] void sysFail(const std::string& what);
// One value in one write, as configfs takes it; false (errno set) when it is refused.
bool writeText(const std::string& path, const std::string& text);
void mustWrite(const std::string& path, const std::string& text);
// The file's first line or so, without trailing white space; empty when unreadable.
std::string readText(const std::string& path);
void makeDir(const std::string& path);
// Entries of a directory but the dot files, sorted.
std::vector<std::string> listDir(const std::string& path);

// The first device controller that no gadget is bound to.
std::string freeUdc();
// Creates gadget directory `dir` with the identity and configuration c.1.
void makeGadget(const std::string& dir, const UsbIdentity& identity);
// The device descriptor's IDs and strings; configfs takes them while the gadget is unbound.
void writeIdentity(const std::string& dir, const UsbIdentity& identity);
// Creates function `function` ("ffs.NAME", "hid.NAME"); its attributes go in before linkFunction.
void makeFunction(const std::string& dir, const std::string& function);
void linkFunction(const std::string& dir, const std::string& function);
bool bind(const std::string& dir, const std::string& udc);
void unbind(const std::string& dir);
// Unbinds and removes the gadget with its function, in the reverse order of their making;
// missing pieces are skipped.
void removeGadget(const std::string& dir, const std::string& function);

}  // namespace mvsim::configfs
