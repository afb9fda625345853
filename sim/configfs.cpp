/*
 * Builds, binds and tears down USB gadgets through the kernel's configfs tree, where each
 * attribute is a small text file written whole with a trailing newline and read back trimmed.
 * makeGadget creates the gadget directory, its device attributes, its English strings through
 * writeIdentity, and one configuration c.1. makeFunction and linkFunction then add a function and
 * link it into c.1, and bind writes a controller name into UDC. freeUdc picks the first
 * controller, in sorted order, that no gadget's UDC file names. removeGadget unbinds first, then
 * removes the link and directories children before parents, ignoring failures.
 */
#include "configfs.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace mvsim::configfs {

const char kGadgets[] = "/sys/kernel/config/usb_gadget";

namespace {

std::string hex16(uint16_t v) {
    char text[8];
    // Zero-pads to four hex digits, so 18 becomes "0x0012"; the buffer holds those six characters
    // plus the terminator.
    std::snprintf(text, sizeof text, "0x%04x", v);
    return text;
}

bool udcInUse(const std::string& udc) {
    for (const auto& g : listDir(kGadgets))
        if (readText(std::string(kGadgets) + "/" + g + "/UDC") == udc) return true;
    return false;
}

}  // namespace

void sysFail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

bool writeText(const std::string& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // configfs takes a value in one write; an empty value still needs its newline.
    std::string line = text + "\n";
    ssize_t n = ::write(fd, line.data(), line.size());
    // Saves the write's errno so that close cannot overwrite it, letting mustWrite's sysFail
    // report the write's own error.
    int e = errno;
    ::close(fd);
    errno = e;
    return n == static_cast<ssize_t>(line.size());
}

void mustWrite(const std::string& path, const std::string& text) {
    if (!writeText(path, text)) sysFail("write '" + text + "' to " + path);
}

std::string readText(const std::string& path) {
    std::string text;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[256];
    // A single read of at most 256 bytes, so longer content is cut; a missing file or a failed
    // read yields an empty string.
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n > 0) text.assign(buf, static_cast<size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

void makeDir(const std::string& path) {
    // An existing directory counts as success, so makeGadget can run again over a gadget already
    // in place.
    if (::mkdir(path.c_str(), 0755) < 0 && errno != EEXIST) sysFail("mkdir " + path);
}

std::vector<std::string> listDir(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(path.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') names.emplace_back(e->d_name);
        ::closedir(d);
    }
    // Sorting makes freeUdc's choice the same from run to run.
    std::sort(names.begin(), names.end());
    return names;
}

std::string freeUdc() {
    for (const auto& u : listDir("/sys/class/udc"))
        if (!udcInUse(u)) return u;
    throw std::runtime_error("no free USB device controller in /sys/class/udc");
}

void makeGadget(const std::string& dir, const UsbIdentity& identity) {
    const std::string config = dir + "/configs/c.1";
    makeDir(dir);
    mustWrite(dir + "/bcdDevice", "0x0100");
    mustWrite(dir + "/bcdUSB", "0x0200");
    makeDir(dir + "/strings/0x409");
    writeIdentity(dir, identity);
    makeDir(config);
    makeDir(config + "/strings/0x409");
    mustWrite(config + "/strings/0x409/configuration", "config 1");
    mustWrite(config + "/MaxPower", "100");
}

void writeIdentity(const std::string& dir, const UsbIdentity& identity) {
    mustWrite(dir + "/idVendor", hex16(identity.vendorId));
    mustWrite(dir + "/idProduct", hex16(identity.productId));
    mustWrite(dir + "/strings/0x409/serialnumber", identity.serial);
    mustWrite(dir + "/strings/0x409/manufacturer", identity.manufacturer);
    mustWrite(dir + "/strings/0x409/product", identity.product);
}

void makeFunction(const std::string& dir, const std::string& function) { makeDir(dir + "/functions/" + function); }

void linkFunction(const std::string& dir, const std::string& function) {
    if (::symlink((dir + "/functions/" + function).c_str(), (dir + "/configs/c.1/" + function).c_str()) < 0 &&
        errno != EEXIST)
        sysFail("link the function into the configuration");
}

bool bind(const std::string& dir, const std::string& udc) { return writeText(dir + "/UDC", udc); }

// An empty line detaches the gadget from its controller; the result is ignored.
void unbind(const std::string& dir) { writeText(dir + "/UDC", ""); }

void removeGadget(const std::string& dir, const std::string& function) {
    unbind(dir);
    const std::string config = dir + "/configs/c.1";
    ::unlink((config + "/" + function).c_str());
    ::rmdir((config + "/strings/0x409").c_str());
    ::rmdir(config.c_str());
    ::rmdir((dir + "/functions/" + function).c_str());
    ::rmdir((dir + "/strings/0x409").c_str());
    ::rmdir(dir.c_str());
}

}  // namespace mvsim::configfs
