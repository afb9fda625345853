#include "UsbGadget.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

const char kConfigfsRoot[] = "/sys/kernel/config/usb_gadget";

// Blocking FunctionFS endpoint I/O is ended by a signal: a read waits for the host to
// enable the endpoint and for data, and neither can be polled for. The handler does nothing;
// its only effect is that the blocked read or write returns EINTR.
int InterruptSignal() { return SIGRTMIN + 5; }

void InstallInterruptHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the blocked call must return
    sigaction(InterruptSignal(), &action, nullptr);
  });
}

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

bool WriteText(const std::string& path, const std::string& text, std::string* error) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = Errno("open " + path);
    return false;
  }
  // configfs takes the whole value in one write; an empty value still needs a newline.
  std::string line = text + "\n";
  ssize_t n = ::write(fd, line.data(), line.size());
  int saved = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(line.size())) {
    errno = saved;
    if (error) *error = Errno("write '" + text + "' to " + path);
    return false;
  }
  return true;
}

std::string ReadText(const std::string& path) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[256];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (n > 0) text.assign(buffer, static_cast<size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

bool MakeDir(const std::string& path, std::string* error) {
  if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return true;
  if (error) *error = Errno("mkdir " + path);
  return false;
}

std::vector<std::string> ListDir(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(path.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string Hex16(uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04x", value);
  return text;
}

void PutLe32(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// FunctionFS descriptor blob (format v2): full- and high-speed sets of one interface with
// a bulk IN endpoint (ep1 file) and a bulk OUT endpoint (ep2 file).
std::vector<uint8_t> Descriptors(const UsbGadgetConfig& config) {
  std::vector<uint8_t> speeds;
  for (uint16_t maxPacket : {uint16_t{64}, uint16_t{512}}) {
    const uint8_t interface[USB_DT_INTERFACE_SIZE] = {
        USB_DT_INTERFACE_SIZE, USB_DT_INTERFACE, 0, 0, 2, config.interfaceClass,
        config.interfaceSubClass, config.interfaceProtocol, 0};
    speeds.insert(speeds.end(), interface, interface + sizeof interface);
    for (uint8_t address : {uint8_t{USB_DIR_IN | 1}, uint8_t{USB_DIR_OUT | 2}}) {
      const uint8_t endpoint[USB_DT_ENDPOINT_SIZE] = {
          USB_DT_ENDPOINT_SIZE, USB_DT_ENDPOINT, address, USB_ENDPOINT_XFER_BULK,
          static_cast<uint8_t>(maxPacket & 0xFF), static_cast<uint8_t>(maxPacket >> 8), 0};
      speeds.insert(speeds.end(), endpoint, endpoint + sizeof endpoint);
    }
  }
  std::vector<uint8_t> blob;
  PutLe32(blob, FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
  PutLe32(blob, static_cast<uint32_t>(12 + 8 + speeds.size()));
  PutLe32(blob, FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC);
  PutLe32(blob, 3);  // descriptors per speed
  PutLe32(blob, 3);
  blob.insert(blob.end(), speeds.begin(), speeds.end());
  return blob;
}

std::vector<uint8_t> Strings() {
  std::vector<uint8_t> blob;
  PutLe32(blob, FUNCTIONFS_STRINGS_MAGIC);
  PutLe32(blob, 16);
  PutLe32(blob, 0);  // no strings
  PutLe32(blob, 0);  // no languages
  return blob;
}

bool WriteAll(int fd, const std::vector<uint8_t>& blob, const char* what, std::string* error) {
  if (::write(fd, blob.data(), blob.size()) == static_cast<ssize_t>(blob.size())) return true;
  if (error) *error = Errno(std::string("write ") + what);
  return false;
}

// True when some configfs gadget is bound to this UDC.
bool UdcInUse(const std::string& udc) {
  for (const std::string& gadget : ListDir(kConfigfsRoot)) {
    if (ReadText(std::string(kConfigfsRoot) + "/" + gadget + "/UDC") == udc) return true;
  }
  return false;
}

}  // namespace

UsbGadget::UsbGadget(UsbGadgetConfig config, Receiver receiver)
    : config_(std::move(config)), receiver_(std::move(receiver)) {
  gadgetDir_ = std::string(kConfigfsRoot) + "/" + config_.name;
  mountDir_ = "/dev/ffs-" + config_.name;
}

UsbGadget::~UsbGadget() { Stop(); }

bool UsbGadget::Start(std::string* error) {
  InstallInterruptHandler();
  if (!Setup(error)) {
    Teardown();
    return false;
  }
  stop_ = false;
  readerDone_ = false;
  writerDone_ = false;
  reader_ = std::thread(&UsbGadget::ReaderLoop, this);
  writer_ = std::thread(&UsbGadget::WriterLoop, this);
  control_ = std::thread(&UsbGadget::ControlLoop, this);
  if (!Bind(error)) {
    Stop();
    return false;
  }
  return true;
}

bool UsbGadget::Setup(std::string* error) {
  if (config_.name.empty()) {
    if (error) *error = "gadget needs a name";
    return false;
  }
  struct stat info {};
  if (::stat(kConfigfsRoot, &info) != 0) {
    if (error) *error = Errno(std::string(kConfigfsRoot) + " (configfs mounted, libcomposite loaded?)");
    return false;
  }
  owned_ = true;
  udc_ = config_.udc;
  if (udc_.empty()) {
    for (const std::string& udc : ListDir("/sys/class/udc")) {
      if (!UdcInUse(udc)) {
        udc_ = udc;
        break;
      }
    }
    if (udc_.empty()) {
      if (error) *error = "no free USB device controller in /sys/class/udc";
      return false;
    }
  }
  // A gadget of this name left behind by a process that died is removed first.
  if (::stat(gadgetDir_.c_str(), &info) == 0) {
    Teardown();
    owned_ = true;
  }

  const std::string function = gadgetDir_ + "/functions/ffs." + config_.name;
  const std::string config = gadgetDir_ + "/configs/c.1";
  if (!MakeDir(gadgetDir_, error) || !WriteText(gadgetDir_ + "/idVendor", Hex16(config_.vendorId), error) ||
      !WriteText(gadgetDir_ + "/idProduct", Hex16(config_.productId), error) ||
      !WriteText(gadgetDir_ + "/bcdDevice", "0x0100", error) ||
      !WriteText(gadgetDir_ + "/bcdUSB", "0x0200", error) || !MakeDir(gadgetDir_ + "/strings/0x409", error) ||
      !WriteText(gadgetDir_ + "/strings/0x409/serialnumber", config_.serial, error) ||
      !WriteText(gadgetDir_ + "/strings/0x409/manufacturer", config_.manufacturer, error) ||
      !WriteText(gadgetDir_ + "/strings/0x409/product", config_.product, error) || !MakeDir(config, error) ||
      !MakeDir(config + "/strings/0x409", error) ||
      !WriteText(config + "/strings/0x409/configuration", "config 1", error) ||
      !WriteText(config + "/MaxPower", "100", error) || !MakeDir(function, error)) {
    return false;
  }
  if (::symlink(function.c_str(), (config + "/ffs." + config_.name).c_str()) != 0 && errno != EEXIST) {
    if (error) *error = Errno("link function into configuration");
    return false;
  }
  if (!MakeDir(mountDir_, error)) return false;
  if (::mount(config_.name.c_str(), mountDir_.c_str(), "functionfs", 0, nullptr) != 0) {
    if (error) *error = Errno("mount functionfs on " + mountDir_);
    return false;
  }
  mounted_ = true;
  ep0_ = ::open((mountDir_ + "/ep0").c_str(), O_RDWR | O_CLOEXEC);
  if (ep0_ < 0) {
    if (error) *error = Errno("open " + mountDir_ + "/ep0");
    return false;
  }
  if (!WriteAll(ep0_, Descriptors(config_), "descriptors", error) || !WriteAll(ep0_, Strings(), "strings", error)) {
    return false;
  }
  // Writes to a disabled endpoint fail at once (EAGAIN) rather than wait for the host.
  epIn_ = ::open((mountDir_ + "/ep1").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  epOut_ = ::open((mountDir_ + "/ep2").c_str(), O_RDWR | O_CLOEXEC);
  if (epIn_ < 0 || epOut_ < 0) {
    if (error) *error = Errno("open bulk endpoint files in " + mountDir_);
    return false;
  }
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (wakeFd_ < 0) {
    if (error) *error = Errno("eventfd");
    return false;
  }
  return true;
}

bool UsbGadget::Bind(std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (bound_) return true;
  if (!WriteText(gadgetDir_ + "/UDC", udc_, error)) return false;
  bound_ = true;
  return true;
}

void UsbGadget::Unbind() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!bound_) return;
  WriteText(gadgetDir_ + "/UDC", "", nullptr);
  bound_ = false;
}

bool UsbGadget::Reenumerate(unsigned offMs, std::string* error) {
  Unbind();
  DropQueued();
  std::this_thread::sleep_for(std::chrono::milliseconds(offMs));
  if (stop_) return false;
  return Bind(error);
}

void UsbGadget::Send(const uint8_t* data, size_t length) {
  if (length == 0 || stop_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.emplace_back(data, data + length);
  queued_.notify_one();
}

void UsbGadget::DropQueued() {
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.clear();
}

void UsbGadget::Stop() {
  bool running = reader_.joinable() || writer_.joinable() || control_.joinable();
  stop_ = true;
  Unbind();
  if (running) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queued_.notify_all();
    }
    InterruptThread(reader_, readerDone_);
    InterruptThread(writer_, writerDone_);
    if (control_.joinable()) {
      uint64_t one = 1;
      (void)!::write(wakeFd_, &one, sizeof one);
      control_.join();
    }
  }
  Teardown();
}

void UsbGadget::InterruptThread(std::thread& thread, std::atomic<bool>& done) {
  if (!thread.joinable()) return;
  // The thread may enter a blocking call just after a signal; repeat until it has left.
  while (!done) {
    pthread_kill(thread.native_handle(), InterruptSignal());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  thread.join();
}

void UsbGadget::Teardown() {
  if (!owned_) return;
  for (int* fd : {&epIn_, &epOut_, &ep0_, &wakeFd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  enabled_ = false;
  WriteText(gadgetDir_ + "/UDC", "", nullptr);
  bound_ = false;
  if (mounted_ && ::umount(mountDir_.c_str()) == 0) mounted_ = false;
  ::umount(mountDir_.c_str());  // a mount left by an earlier process of the same name
  ::rmdir(mountDir_.c_str());
  // configfs objects go in reverse order of creation; missing ones are skipped.
  const std::string config = gadgetDir_ + "/configs/c.1";
  ::unlink((config + "/ffs." + config_.name).c_str());
  ::rmdir((config + "/strings/0x409").c_str());
  ::rmdir(config.c_str());
  ::rmdir((gadgetDir_ + "/functions/ffs." + config_.name).c_str());
  ::rmdir((gadgetDir_ + "/strings/0x409").c_str());
  ::rmdir(gadgetDir_.c_str());
  owned_ = false;
}

void UsbGadget::ReaderLoop() {
  // Reads are sized in whole high-speed packets, as FunctionFS requires for OUT endpoints;
  // a transfer ends with the host's first short packet.
  std::vector<uint8_t> buffer(16384);
  while (!stop_) {
    ssize_t n = ::read(epOut_, buffer.data(), buffer.size());
    if (n > 0) {
      if (receiver_) receiver_(buffer.data(), static_cast<size_t>(n));
    } else if (n < 0 && errno != EINTR && errno != ESHUTDOWN && errno != EAGAIN) {
      // Not a disconnect (ESHUTDOWN) nor a stop (EINTR): report and avoid spinning.
      std::fprintf(stderr, "usb gadget %s: bulk OUT read: %s\n", config_.name.c_str(), std::strerror(errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  readerDone_ = true;
}

void UsbGadget::WriterLoop() {
  while (!stop_) {
    std::vector<uint8_t> data;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      queued_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (stop_) break;
      // Everything queued goes out together, as a device's FIFO would send it.
      while (!queue_.empty()) {
        data.insert(data.end(), queue_.front().begin(), queue_.front().end());
        queue_.pop_front();
      }
    }
    size_t sent = 0;
    while (sent < data.size() && !stop_) {
      // No transfer ends on a packet boundary: the host's reads then end with a short
      // packet and need no zero-length packet.
      size_t chunk = std::min<size_t>(data.size() - sent, 1023);
      if (chunk % 512 == 0) --chunk;
      ssize_t n = ::write(epIn_, data.data() + sent, chunk);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;  // host not connected (EAGAIN) or gone (ESHUTDOWN): the bytes are lost
      }
    }
  }
  writerDone_ = true;
}

void UsbGadget::ControlLoop() {
  // ep0 carries the function's events; unanswered they would block the control pipe.
  pollfd fds[2] = {{ep0_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  while (!stop_) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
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
          DropQueued();
          break;
        case FUNCTIONFS_SETUP:
          // The function has no class or vendor requests: stall them.
          if (events[i].u.setup.bRequestType & USB_DIR_IN) {
            (void)!::read(ep0_, nullptr, 0);
          } else {
            (void)!::write(ep0_, nullptr, 0);
          }
          break;
        default:
          break;
      }
    }
  }
}
