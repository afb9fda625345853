#include "hidgadget.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "configfs.h"

namespace mvsim {

using namespace configfs;

namespace {

// How long the kernel may take to make the device node once the gadget is bound.
constexpr auto kNodeWait = std::chrono::seconds(3);

void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) sysFail("open " + path);
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    int e = errno;
    ::close(fd);
    errno = e;
    if (n != static_cast<ssize_t>(bytes.size())) sysFail("write " + path);
}

// The name of the character device numbered "MAJOR:MINOR", as the kernel announces it.
std::string deviceNode(const std::string& number) {
    std::string uevent = readText("/sys/dev/char/" + number + "/uevent");
    size_t at = uevent.find("DEVNAME=");
    if (number.empty() || at == std::string::npos)
        throw std::runtime_error("the HID function has no device node (" + number + ")");
    return "/dev/" + uevent.substr(at + 8, uevent.find('\n', at) - at - 8);
}

}  // namespace

HidGadget::HidGadget(HidGadgetConfig config)
    : config_(std::move(config)), dir_(std::string(kGadgets) + "/" + config_.name) {}

HidGadget::~HidGadget() { stop(); }

void HidGadget::start() {
    try {
        struct stat st{};
        if (::stat(kGadgets, &st) < 0) sysFail(std::string(kGadgets) + " (configfs and libcomposite)");
        // A gadget of this name left behind by a process that died goes first.
        removeGadget(dir_, function());
        made_ = true;
        udc_ = config_.udc.empty() ? freeUdc() : config_.udc;
        makeGadget(dir_, config_.identity);
        makeFunction(dir_, function());
        const std::string f = dir_ + "/functions/" + function();
        mustWrite(f + "/protocol", "0");
        mustWrite(f + "/subclass", "0");
        mustWrite(f + "/report_length", std::to_string(config_.reportLength));
        // Output reports travel as SET_REPORT on the control endpoint, as hidraw sends them to a
        // device without an interrupt OUT endpoint.
        mustWrite(f + "/no_out_endpoint", "1");
        writeBytes(f + "/report_desc", config_.reportDescriptor);
        linkFunction(dir_, function());
        if (!bind(dir_, udc_)) sysFail("bind the gadget to " + udc_);
        std::string node = deviceNode(readText(f + "/dev"));
        auto end = std::chrono::steady_clock::now() + kNodeWait;
        while ((fd_ = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) < 0) {
            if (std::chrono::steady_clock::now() > end) sysFail("open " + node);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    } catch (...) {
        stop();
        throw;
    }
}

void HidGadget::stop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (made_) removeGadget(dir_, function());
    made_ = false;
}

void HidGadget::reenumerate(unsigned offMs) {
    unbind(dir_);
    std::this_thread::sleep_for(std::chrono::milliseconds(offMs));
    if (!bind(dir_, udc_)) sysFail("bind the gadget to " + udc_);
}

void HidGadget::drain(unsigned ms) const {
    pollfd p{fd_, POLLOUT, 0};
    if (fd_ >= 0) ::poll(&p, 1, static_cast<int>(ms));
}

}  // namespace mvsim
