// The ports of the virtual module: a TCP listener, and a session port (a channel with its
// current link) for each TCP connection, pseudo-terminal and USB gadget.
#pragma once
#include <memory>
#include <string>

#include "channel.h"
#include "link.h"
#include "port.h"
#include "transport.h"

namespace mvsim {

// A module's TCP port: accepts connections, each a session port of its own. Refuses
// connections for the module's refuse time after the start and after each restart, and turns
// away a second connection while one is open when the module serves a single client.
class TcpListenPort : public Port {
public:
    TcpListenPort(Module& module, const std::string& address, int port, PortContext& context);
    ~TcpListenPort() override;

    const char* kind() const override { return "TCP"; }
    Module& module() const override { return module_; }
    void watch(std::vector<Watch>& out) override;
    void onReadable(int fd, Clock::time_point now) override;
    void onWritable(int) override {}
    Clock::time_point service(Clock::time_point now) override;
    std::string announcement() const override;
    uint16_t discoveryPort() const override { return static_cast<uint16_t>(tcp_.port); }
    void restarted(Module& module) override;

private:
    Module& module_;
    PortContext& context_;
    TcpListener tcp_;
    Clock::time_point refuseUntil_;
    // Held by every open connection: more than one owner means the module is in use.
    std::shared_ptr<void> connections_;
};

// A channel and the link of its current session. When the session ends the channel decides
// what follows: the port closes (a TCP connection), a fresh session starts (a serial line), or
// the device leaves the bus and comes back for the next one (USB).
class SessionPort : public Port {
public:
    // `announcement`: the port's ready line, or empty; `token`: held while the port lives.
    SessionPort(const char* kind, std::unique_ptr<Channel> channel, Module& module, PortContext& context,
                std::string announcement = "", std::shared_ptr<void> token = nullptr);
    ~SessionPort() override;

    const char* kind() const override { return kind_; }
    Module& module() const override { return module_; }
    void watch(std::vector<Watch>& out) override;
    void onReadable(int fd, Clock::time_point now) override;
    void onWritable(int fd) override;
    Clock::time_point service(Clock::time_point now) override;
    bool finished() const override { return closed_; }
    std::string announcement() const override { return announcement_; }
    // A restart of its module ends the session once what is queued has gone.
    void restarted(Module& module) override;
    void tick(uint64_t micros) override;
    void goodbye() override;

    Link& link() { return *link_; }

private:
    void hearOnSilentConnection();

    const char* kind_;
    std::unique_ptr<Channel> channel_;
    Module& module_;
    PortContext& context_;
    std::string announcement_;
    std::shared_ptr<void> token_;
    std::unique_ptr<Link> link_;  // after the channel: it goes first
    bool closed_ = false;
    bool silent_ = false;          // the session ended Silent: only the host's next bytes count
    Clock::time_point deafUntil_;  // input is dropped until then
};

// How a module shows itself on USB: its firmware's identity, one interface of class 0xFF,
// subclass 0x88, protocol 0x10, on the configured device controller.
UsbGadgetConfig moduleGadgetConfig(const Module& module);

}  // namespace mvsim
