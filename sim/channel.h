// Byte channels: what a link reads from and writes to. A channel is one descriptor that its
// port polls, and says what the end of a session on it means for the transport.
#pragma once
#include <sys/types.h>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config.h"
#include "framing.h"
#include "transport.h"
#include "usbgadget.h"

namespace mvsim {

class Module;

// What ends with a session: the connection (Close), nothing, as the line starts over
// (Restart), or the device's presence on the bus, which it leaves and comes back to (Rejoin).
// A connection that its restarted module forgot stays open, unanswered, until the host's next
// bytes meet a reset (Silent).
enum class SessionEnd { Close, Restart, Rejoin, Silent };

class Channel {
public:
    virtual ~Channel() = default;
    virtual int fd() const = 0;
    // Non-blocking, with the results of read(2) and write(2).
    virtual ssize_t read(uint8_t* buffer, size_t size);
    virtual ssize_t write(const uint8_t* data, size_t size);

    virtual SessionEnd sessionEnd() const = 0;
    // For Rejoin: the device leaves the bus and comes back as `module` now shows itself.
    virtual void rejoin(const Module&) {}
    // The module restarts and the session ends: the last bytes the host gets from it (a
    // serial line's broken frame), and how the channel lets go (a TCP connection is reset).
    virtual std::vector<uint8_t> restarting() { return {}; }
    // For Silent: the host spoke on the forgotten connection; closing the channel resets it.
    virtual void forget() {}

    // The open event's text: "tcp 10.0.0.1:40120", "pty /dev/pts/3", "usb dummy_udc.0".
    virtual std::string describe() const = 0;
    // Whether a host is there from the start; else the module waits to hear from one before it
    // sends anything on its own (heartbeats).
    virtual bool hostPresent() const = 0;
    // Whether output that nobody takes is dropped (a serial line) instead of ending the session.
    virtual bool dropsUnread() const { return false; }
    // How the device protocol frames its packets here.
    virtual std::unique_ptr<Framing> packetFraming() const = 0;
};

// An accepted TCP connection, closed with the channel.
class SocketChannel : public Channel {
public:
    // `ends`: how a restart of the module ends the connection (reboot_ends).
    SocketChannel(int fd, std::string peer, RebootEnds ends = RebootEnds::Reset)
        : fd_(fd), peer_(std::move(peer)), ends_(ends) {}
    ~SocketChannel() override;
    SocketChannel(const SocketChannel&) = delete;
    SocketChannel& operator=(const SocketChannel&) = delete;

    int fd() const override { return fd_; }
    ssize_t write(const uint8_t* data, size_t size) override;
    SessionEnd sessionEnd() const override {
        return restarted_ && ends_ == RebootEnds::Silent ? SessionEnd::Silent : SessionEnd::Close;
    }
    // A module that restarts forgets its connections: reset at once, closed in order, or left
    // silent until the host speaks (reboot_ends).
    std::vector<uint8_t> restarting() override {
        restarted_ = true;
        reset_ = ends_ == RebootEnds::Reset;
        return {};
    }
    void forget() override { reset_ = true; }
    std::string describe() const override { return "tcp " + peer_; }
    bool hostPresent() const override { return true; }
    std::unique_ptr<Framing> packetFraming() const override { return std::make_unique<RawFraming>(); }

private:
    int fd_;
    std::string peer_;
    RebootEnds ends_;
    bool restarted_ = false;
    bool reset_ = false;
};

// A pseudo-terminal: a serial line that cannot be hung up, so sessions start over on it.
class PtyChannel : public Channel {
public:
    // `link`: a symbolic link to make to the terminal, or empty.
    explicit PtyChannel(const std::string& link) : pty_(openPty(link)) {}
    ~PtyChannel() override { closePty(pty_); }
    PtyChannel(const PtyChannel&) = delete;
    PtyChannel& operator=(const PtyChannel&) = delete;

    const std::string& path() const { return pty_.path; }
    int fd() const override { return pty_.master; }
    SessionEnd sessionEnd() const override { return SessionEnd::Restart; }
    // A restarting module's UART stops mid-frame: the host sees a frame that fails its check.
    std::vector<uint8_t> restarting() override { return {0x02, 0xFF, 0x00}; }
    std::string describe() const override { return "pty " + pty_.path; }
    bool hostPresent() const override { return false; }
    bool dropsUnread() const override { return true; }
    std::unique_ptr<Framing> packetFraming() const override { return std::make_unique<CobsFraming>(); }

private:
    Pty pty_;
};

// The byte channel of a USB gadget (unframed, as over TCP). A session ends with the device
// leaving the bus and coming back, as a module that resets does.
class UsbChannel : public Channel {
public:
    // Starts the gadget: the host enumerates the device from here on.
    explicit UsbChannel(UsbGadgetConfig config);

    const std::string& udc() const { return gadget_->udc(); }
    int fd() const override { return gadget_->fd(); }
    ssize_t write(const uint8_t* data, size_t size) override;
    SessionEnd sessionEnd() const override { return SessionEnd::Rejoin; }
    void rejoin(const Module& module) override;
    std::string describe() const override { return "usb " + gadget_->udc(); }
    bool hostPresent() const override { return true; }
    std::unique_ptr<Framing> packetFraming() const override { return std::make_unique<RawFraming>(); }

private:
    std::unique_ptr<UsbGadget> gadget_;
};

}  // namespace mvsim
