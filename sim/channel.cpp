#include "channel.h"

#include <sys/socket.h>
#include <unistd.h>

#include "module.h"

namespace mvsim {

ssize_t Channel::read(uint8_t* buffer, size_t size) { return ::read(fd(), buffer, size); }

ssize_t Channel::write(const uint8_t* data, size_t size) { return ::write(fd(), data, size); }

// An orderly close sends its FIN before anything else: bytes of the host still unread would
// otherwise turn the close into a reset.
SocketChannel::~SocketChannel() {
    if (fd_ < 0) return;
    if (reset_) {
        tcpReset(fd_);
        return;
    }
    if (restarted_) ::shutdown(fd_, SHUT_WR);
    ::close(fd_);
}

ssize_t SocketChannel::write(const uint8_t* data, size_t size) { return ::send(fd_, data, size, MSG_NOSIGNAL); }

UsbChannel::UsbChannel(UsbGadgetConfig config) : gadget_(std::make_unique<UsbGadget>(std::move(config))) {
    gadget_->start();
}

ssize_t UsbChannel::write(const uint8_t* data, size_t size) { return ::send(fd(), data, size, MSG_NOSIGNAL); }

// Off the bus for as long as the firmware it restarts into takes to start.
void UsbChannel::rejoin(const Module& module) {
    unsigned off = module.firmware().startMs ? module.firmware().startMs : kUsbResetOffMs;
    gadget_->reenumerate(off, module.firmware().usb);
}

}  // namespace mvsim
