#include "usbgadget.h"

#include <dirent.h>
#include <endian.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace mvsim {

namespace {

const char kConfigfs[] = "/sys/kernel/config/usb_gadget";
// A device that resets leaves the bus this long after its last transfer.
constexpr unsigned kLastTransferMs = 100;

// FunctionFS endpoint I/O blocks until the host enables the endpoint and moves data, and
// cannot be polled; stop() ends it with a signal. The handler does nothing: installed
// without SA_RESTART, it only makes the blocked call return EINTR.
int interruptSignal() { return SIGRTMIN + 5; }

void installInterruptHandler() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa {};
        sa.sa_handler = [](int) {};
        sigemptyset(&sa.sa_mask);
        sigaction(interruptSignal(), &sa, nullptr);
    });
}

[[noreturn]] void sysFail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

bool writeText(const std::string& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // configfs takes a value in one write; an empty value still needs its newline.
    std::string line = text + "\n";
    ssize_t n = ::write(fd, line.data(), line.size());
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
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n > 0) text.assign(buf, static_cast<size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

void makeDir(const std::string& path) {
    if (::mkdir(path.c_str(), 0755) < 0 && errno != EEXIST) sysFail("mkdir " + path);
}

std::vector<std::string> listDir(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(path.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') names.emplace_back(e->d_name);
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string hex16(uint16_t v) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", v);
    return text;
}

void putLe32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The HID class descriptor: HID 1.11, one report descriptor of this many bytes.
std::vector<uint8_t> hidClassDescriptor(size_t reportLength) {
    return {
        9, 0x21, 0x11, 0x01, 0, 1, 0x22, static_cast<uint8_t>(reportLength), static_cast<uint8_t>(reportLength >> 8)};
}

// FunctionFS descriptors (format 2): full- and high-speed sets of one interface with a bulk
// IN endpoint (file ep1) and a bulk OUT endpoint (file ep2); or of a HID interface with its
// class descriptor and an interrupt IN endpoint (file ep1) of 64-byte packets, polled every
// frame or microframe.
std::vector<uint8_t> descriptors(const UsbGadgetConfig& c) {
    std::vector<uint8_t> sets;
    for (uint16_t maxPacket : {uint16_t{64}, uint16_t{512}}) {
        if (!c.hidReportDescriptor.empty()) {
            const uint8_t interface[USB_DT_INTERFACE_SIZE] = {
                USB_DT_INTERFACE_SIZE, USB_DT_INTERFACE, 0, 0, 1, 3, 0, 0, 0};
            const uint8_t endpoint[USB_DT_ENDPOINT_SIZE] = {
                USB_DT_ENDPOINT_SIZE, USB_DT_ENDPOINT, USB_DIR_IN | 1, USB_ENDPOINT_XFER_INT, 64, 0, 1};
            auto hid = hidClassDescriptor(c.hidReportDescriptor.size());
            sets.insert(sets.end(), interface, interface + sizeof interface);
            sets.insert(sets.end(), hid.begin(), hid.end());
            sets.insert(sets.end(), endpoint, endpoint + sizeof endpoint);
            continue;
        }
        const uint8_t interface[USB_DT_INTERFACE_SIZE] = {
            USB_DT_INTERFACE_SIZE, USB_DT_INTERFACE,    0, 0, 2, c.interfaceClass,
            c.interfaceSubClass,   c.interfaceProtocol, 0};
        sets.insert(sets.end(), interface, interface + sizeof interface);
        for (uint8_t address : {uint8_t{USB_DIR_IN | 1}, uint8_t{USB_DIR_OUT | 2}}) {
            const uint8_t endpoint[USB_DT_ENDPOINT_SIZE] = {USB_DT_ENDPOINT_SIZE,
                                                            USB_DT_ENDPOINT,
                                                            address,
                                                            USB_ENDPOINT_XFER_BULK,
                                                            static_cast<uint8_t>(maxPacket & 0xFF),
                                                            static_cast<uint8_t>(maxPacket >> 8),
                                                            0};
            sets.insert(sets.end(), endpoint, endpoint + sizeof endpoint);
        }
    }
    std::vector<uint8_t> blob;
    putLe32(blob, FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
    putLe32(blob, static_cast<uint32_t>(20 + sets.size()));
    putLe32(blob, FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC);
    putLe32(blob, 3);  // descriptors at full speed
    putLe32(blob, 3);  // and at high speed
    blob.insert(blob.end(), sets.begin(), sets.end());
    return blob;
}

std::vector<uint8_t> noStrings() {
    std::vector<uint8_t> blob;
    putLe32(blob, FUNCTIONFS_STRINGS_MAGIC);
    putLe32(blob, 16);
    putLe32(blob, 0);  // strings
    putLe32(blob, 0);  // languages
    return blob;
}

bool udcInUse(const std::string& udc) {
    for (const auto& g : listDir(kConfigfs))
        if (readText(std::string(kConfigfs) + "/" + g + "/UDC") == udc) return true;
    return false;
}

}  // namespace

UsbGadget::UsbGadget(UsbGadgetConfig config)
    : config_(std::move(config)),
      gadgetDir_(std::string(kConfigfs) + "/" + config_.name),
      mountDir_("/dev/ffs-" + config_.name) {}

UsbGadget::~UsbGadget() { stop(); }

void UsbGadget::start() {
    installInterruptHandler();
    try {
        setup();
    } catch (...) {
        teardown();
        throw;
    }
    stop_ = false;
    readerDone_ = writerDone_ = false;
    if (config_.hidReportDescriptor.empty()) reader_ = std::thread(&UsbGadget::readerLoop, this);
    writer_ = std::thread(&UsbGadget::writerLoop, this);
    control_ = std::thread(&UsbGadget::controlLoop, this);
    try {
        bind();
    } catch (...) {
        stop();
        throw;
    }
}

void UsbGadget::setup() {
    if (config_.name.empty()) throw std::runtime_error("a USB gadget needs a name");
    struct stat st {};
    if (::stat(kConfigfs, &st) < 0) sysFail(std::string(kConfigfs) + " (configfs and libcomposite)");
    owned_ = true;
    // A gadget of this name left behind by a process that died goes first.
    if (::stat(gadgetDir_.c_str(), &st) == 0) {
        teardown();
        owned_ = true;
    }
    udc_ = config_.udc;
    if (udc_.empty()) {
        for (const auto& u : listDir("/sys/class/udc"))
            if (!udcInUse(u)) {
                udc_ = u;
                break;
            }
        if (udc_.empty()) throw std::runtime_error("no free USB device controller in /sys/class/udc");
    }

    const std::string config = gadgetDir_ + "/configs/c.1";
    const std::string function = gadgetDir_ + "/functions/ffs." + config_.name;
    makeDir(gadgetDir_);
    mustWrite(gadgetDir_ + "/bcdDevice", "0x0100");
    mustWrite(gadgetDir_ + "/bcdUSB", "0x0200");
    makeDir(gadgetDir_ + "/strings/0x409");
    writeIdentity(config_.identity);
    makeDir(config);
    makeDir(config + "/strings/0x409");
    mustWrite(config + "/strings/0x409/configuration", "config 1");
    mustWrite(config + "/MaxPower", "100");
    makeDir(function);
    if (::symlink(function.c_str(), (config + "/ffs." + config_.name).c_str()) < 0 && errno != EEXIST)
        sysFail("link the function into the configuration");

    makeDir(mountDir_);
    if (::mount(config_.name.c_str(), mountDir_.c_str(), "functionfs", 0, nullptr) < 0)
        sysFail("mount functionfs on " + mountDir_);
    ep0_ = ::open((mountDir_ + "/ep0").c_str(), O_RDWR | O_CLOEXEC);
    if (ep0_ < 0) sysFail("open " + mountDir_ + "/ep0");
    for (const auto& blob : {descriptors(config_), noStrings()})
        if (::write(ep0_, blob.data(), blob.size()) != static_cast<ssize_t>(blob.size()))
            sysFail("write the function's descriptors");
    // Writes to an endpoint the host has not enabled fail at once (EAGAIN) instead of waiting.
    epIn_ = ::open((mountDir_ + "/ep1").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (epIn_ < 0) sysFail("open " + mountDir_ + "/ep1");
    bool hid = !config_.hidReportDescriptor.empty();
    if (!hid) {
        epOut_ = ::open((mountDir_ + "/ep2").c_str(), O_RDWR | O_CLOEXEC);
        if (epOut_ < 0) sysFail("open " + mountDir_ + "/ep2");
    }

    // HID reports keep their bounds: one record each.
    int pair[2];
    if (::socketpair(AF_UNIX, (hid ? SOCK_SEQPACKET : SOCK_STREAM) | SOCK_CLOEXEC, 0, pair) < 0) sysFail("socketpair");
    ownerFd_ = pair[0];
    gadgetFd_ = pair[1];
    int flags = ::fcntl(ownerFd_, F_GETFL);
    ::fcntl(ownerFd_, F_SETFL, flags | O_NONBLOCK);
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    if (stopFd_ < 0) sysFail("eventfd");
}

// The device descriptor's IDs and strings; configfs takes them while the gadget is unbound.
void UsbGadget::writeIdentity(const UsbIdentity& identity) {
    mustWrite(gadgetDir_ + "/idVendor", hex16(identity.vendorId));
    mustWrite(gadgetDir_ + "/idProduct", hex16(identity.productId));
    mustWrite(gadgetDir_ + "/strings/0x409/serialnumber", identity.serial);
    mustWrite(gadgetDir_ + "/strings/0x409/manufacturer", identity.manufacturer);
    mustWrite(gadgetDir_ + "/strings/0x409/product", identity.product);
}

void UsbGadget::bind() {
    std::lock_guard<std::mutex> lock(bindMutex_);
    if (bound_) return;
    if (!writeText(gadgetDir_ + "/UDC", udc_)) sysFail("bind the gadget to " + udc_);
    bound_ = true;
}

void UsbGadget::unbind() {
    std::lock_guard<std::mutex> lock(bindMutex_);
    if (!bound_) return;
    writeText(gadgetDir_ + "/UDC", "");
    bound_ = false;
}

void UsbGadget::reenumerate(unsigned offMs, std::optional<UsbIdentity> identity) {
    if (identity) {
        std::lock_guard<std::mutex> lock(identityMutex_);
        nextIdentity_ = std::move(identity);
    }
    reenumerateMs_ = static_cast<int>(offMs);
}

void UsbGadget::stop() {
    bool running = reader_.joinable() || writer_.joinable() || control_.joinable();
    stop_ = true;
    if (stopFd_ >= 0) {
        uint64_t one = 1;
        (void)!::write(stopFd_, &one, sizeof one);
    }
    unbind();
    if (running) {
        interrupt(reader_, readerDone_);
        interrupt(writer_, writerDone_);
        if (control_.joinable()) control_.join();
    }
    teardown();
}

void UsbGadget::interrupt(std::thread& thread, std::atomic<bool>& done) {
    if (!thread.joinable()) return;
    // The thread may enter a blocking call just after a signal: repeat until it has left.
    while (!done) {
        pthread_kill(thread.native_handle(), interruptSignal());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    thread.join();
}

void UsbGadget::teardown() {
    if (!owned_) return;
    for (int* fd : {&epIn_, &epOut_, &ep0_, &ownerFd_, &gadgetFd_, &stopFd_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    enabled_ = false;
    writeText(gadgetDir_ + "/UDC", "");
    bound_ = false;
    ::umount(mountDir_.c_str());
    ::rmdir(mountDir_.c_str());
    // configfs objects go in the reverse order of their making; missing ones are skipped.
    const std::string config = gadgetDir_ + "/configs/c.1";
    ::unlink((config + "/ffs." + config_.name).c_str());
    ::rmdir((config + "/strings/0x409").c_str());
    ::rmdir(config.c_str());
    ::rmdir((gadgetDir_ + "/functions/ffs." + config_.name).c_str());
    ::rmdir((gadgetDir_ + "/strings/0x409").c_str());
    ::rmdir(gadgetDir_.c_str());
    owned_ = false;
}

// Bulk OUT transfers go to the owner as they come. Reads are sized in whole high-speed
// packets, as FunctionFS wants for OUT endpoints; a transfer ends with the host's first
// short packet.
void UsbGadget::readerLoop() {
    std::vector<uint8_t> buf(16384);
    while (!stop_) {
        ssize_t n = ::read(epOut_, buf.data(), buf.size());
        if (n > 0) {
            for (ssize_t done = 0; done < n && !stop_;) {
                ssize_t w = ::write(gadgetFd_, buf.data() + done, static_cast<size_t>(n - done));
                if (w > 0)
                    done += w;
                else if (w < 0 && errno != EINTR)
                    break;
            }
        } else if (n < 0 && errno != EINTR && errno != ESHUTDOWN && errno != EAGAIN) {
            // Neither a disconnect (ESHUTDOWN) nor stop() (EINTR): say so, and do not spin.
            std::fprintf(stderr, "mvsim: USB %s: bulk OUT: %s\n", config_.name.c_str(), std::strerror(errno));
            pause(10);
        }
    }
    readerDone_ = true;
}

// What the owner writes goes to the host on bulk IN; a requested re-enumeration happens
// once everything written before the request has gone.
void UsbGadget::writerLoop() {
    std::vector<uint8_t> buf(16384);
    while (!stop_) {
        int off = reenumerateMs_.load();
        pollfd fds[2] = {{gadgetFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        int n = ::poll(fds, 2, off >= 0 ? 0 : 100);
        if (n < 0 && errno != EINTR) break;
        if (fds[1].revents) break;
        if (n > 0 && (fds[0].revents & POLLIN)) {
            ssize_t got = ::read(gadgetFd_, buf.data(), buf.size());
            if (got > 0) sendToHost(buf.data(), static_cast<size_t>(got));
            continue;
        }
        if (off >= 0) {
            reenumerateMs_ = -1;
            // The host reaps its last transfer before it learns of the disconnect.
            if (!pause(kLastTransferMs)) break;
            unbind();
            std::optional<UsbIdentity> identity;
            {
                std::lock_guard<std::mutex> lock(identityMutex_);
                identity.swap(nextIdentity_);
            }
            try {
                if (identity && *identity != config_.identity) {
                    writeIdentity(*identity);
                    config_.identity = std::move(*identity);
                }
            } catch (const std::exception& e) {
                std::fprintf(stderr, "mvsim: USB %s: %s\n", config_.name.c_str(), e.what());
            }
            if (!pause(static_cast<unsigned>(off))) break;
            try {
                bind();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "mvsim: USB %s: %s\n", config_.name.c_str(), e.what());
            }
        }
    }
    writerDone_ = true;
}

static int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void UsbGadget::sendToHost(const uint8_t* data, size_t length) {
    size_t sent = 0;
    while (sent < length && !stop_) {
        // No transfer ends on a packet boundary, so the host's read ends with a short packet
        // and needs no zero-length packet.
        size_t chunk = std::min<size_t>(length - sent, 1023);
        if (chunk % 512 == 0) --chunk;
        writeAbandoned_ = false;
        writingSince_ = steadyMs();
        ssize_t n = ::write(epIn_, data + sent, chunk);
        writingSince_ = 0;
        if (n > 0)
            sent += static_cast<size_t>(n);
        else if (n < 0 && errno == EINTR && !writeAbandoned_)
            continue;
        else
            return;  // the host has not configured the device (EAGAIN), left (ESHUTDOWN) or does not read
    }
}

// Waits ms milliseconds; false when stop() began meanwhile.
bool UsbGadget::pause(unsigned ms) {
    pollfd p{stopFd_, POLLIN, 0};
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return !stop_;
        int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n > 0 || stop_) return false;
    }
}

// ep0 carries the function's events, which must be read for the control pipe to move. The
// loop also abandons a bulk IN write that holds up a re-enumeration for too long: a host that
// reads nothing must not keep the device from resetting.
void UsbGadget::controlLoop() {
    pollfd fds[2] = {{ep0_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    while (!stop_) {
        int ready = ::poll(fds, 2, 100);
        int64_t since = writingSince_.load();
        if (since && reenumerateMs_ >= 0 && steadyMs() - since > kWriteLimitMs) {
            writeAbandoned_ = true;
            pthread_kill(writer_.native_handle(), interruptSignal());
        }
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0) continue;
        if (fds[1].revents) break;
        if (!(fds[0].revents & POLLIN)) continue;
        usb_functionfs_event events[4];
        ssize_t n = ::read(ep0_, events, sizeof events);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            break;
        }
        for (size_t i = 0; i < static_cast<size_t>(n) / sizeof events[0]; ++i) {
            switch (events[i].type) {
                case FUNCTIONFS_ENABLE:
                    enabled_ = true;
                    break;
                case FUNCTIONFS_DISABLE:
                case FUNCTIONFS_UNBIND:
                    enabled_ = false;
                    break;
                case FUNCTIONFS_SETUP:
                    // The vendor interface has no class or vendor requests: stall them.
                    if (answerHid(events[i].u.setup)) break;
                    if (events[i].u.setup.bRequestType & USB_DIR_IN)
                        (void)!::read(ep0_, nullptr, 0);
                    else
                        (void)!::write(ep0_, nullptr, 0);
                    break;
                default:
                    break;
            }
        }
    }
}

// The requests of a HID interface: its descriptors, SET_IDLE, and SET_REPORT, whose report goes
// to the owner; the data stage is taken only once the owner has room for it, so the host waits
// meanwhile. False for what it does not answer (the caller stalls it).
bool UsbGadget::answerHid(const usb_ctrlrequest& request) {
    const auto& report = config_.hidReportDescriptor;
    if (report.empty()) return false;
    const uint16_t value = le16toh(request.wValue), length = le16toh(request.wLength);
    if (request.bRequestType == (USB_DIR_IN | USB_RECIP_INTERFACE) && request.bRequest == USB_REQ_GET_DESCRIPTOR) {
        std::vector<uint8_t> d;
        if (value >> 8 == 0x22)
            d = report;
        else if (value >> 8 == 0x21)
            d = hidClassDescriptor(report.size());
        else
            return false;
        d.resize(std::min<size_t>(d.size(), length));
        (void)!::write(ep0_, d.data(), d.size());
        return true;
    }
    if (request.bRequestType != (USB_DIR_OUT | USB_TYPE_CLASS | USB_RECIP_INTERFACE)) return false;
    constexpr uint8_t kSetReport = 0x09, kSetIdle = 0x0A;
    if (request.bRequest == kSetIdle) {
        (void)!::read(ep0_, nullptr, 0);
        return true;
    }
    if (request.bRequest != kSetReport || length == 0) return false;
    pollfd fds[2] = {{gadgetFd_, POLLOUT, 0}, {stopFd_, POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0 && errno == EINTR) {}
    if (fds[1].revents) return true;
    std::vector<uint8_t> data(length);
    ssize_t n = ::read(ep0_, data.data(), data.size());
    if (n > 0) (void)!::send(gadgetFd_, data.data(), static_cast<size_t>(n), MSG_NOSIGNAL);
    return true;
}

bool UsbGadget::drained() const {
    int unread = 0;
    if (ownerFd_ >= 0 && ::ioctl(ownerFd_, SIOCOUTQ, &unread) == 0 && unread > 0) return false;
    return writingSince_ == 0;
}

}  // namespace mvsim
