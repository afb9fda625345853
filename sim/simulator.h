// The simulator: builds the modules of a configuration, opens their transports and runs one
// event loop over every socket, pseudo-terminal and timer until it is told to stop.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "config.h"
#include "discovery.h"
#include "eventlog.h"
#include "link.h"
#include "module.h"
#include "transport.h"
#include "usbgadget.h"

namespace mvsim {

class Simulator {
public:
    Simulator(const Config& config, EventLog& log);
    ~Simulator();

    // Opens listeners, pseudo-terminals and the discovery socket; throws on failure.
    void start();
    // What a test or user needs to reach the modules, one line each, ending with "READY":
    //   TCP <serial> <address> <port>
    //   PTY <serial> <path>
    //   DISCOVERY <interface address> 9888
    std::string announcement() const;
    // Runs until stopFd becomes readable; then says goodbye on every link and closes all.
    void run(int stopFd);

private:
    struct Listener {
        Module* module;
        TcpListener tcp;
        Clock::time_point refuseUntil;
    };
    struct PtyPort {
        Module* module;
        Pty pty;
        std::unique_ptr<Link> link;
    };

    // A module on USB: its gadget, and the link over the gadget's byte channel.
    struct UsbPort {
        Module* module;
        std::unique_ptr<UsbGadget> gadget;
        std::unique_ptr<Link> link;
    };

    void accept(Listener& l);
    void reboot(Module& m);
    std::unique_ptr<Link> makeLink(Link::Kind kind, int fd, Module& m);
    void discoveryRequest();
    void streamTick(Clock::time_point now);
    void shutdown();

    Config config_;
    EventLog& log_;
    std::vector<std::unique_ptr<Module>> modules_;
    std::vector<Listener> listeners_;
    std::vector<PtyPort> ptys_;
    std::vector<UsbPort> usbPorts_;
    std::vector<std::unique_ptr<Link>> tcpLinks_;
    std::unique_ptr<Discovery> discovery_;
    int linkNumber_ = 0;
    Clock::time_point started_;
    Clock::time_point nextTick_;
};

}  // namespace mvsim
