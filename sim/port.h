// The simulator's one model of a transport: a Port. The simulator holds every port in one
// collection and runs one poll loop over them; what a port is (a TCP listener, a connection, a
// pseudo-terminal, a USB gadget) stays inside it. See sim/README.md, "Inside: ports, links,
// personalities, firmware state".
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace mvsim {

using Clock = std::chrono::steady_clock;

class EventLog;
class Module;
class Port;
struct Config;

// What a port may ask of the simulator that runs it.
class PortContext {
public:
    virtual ~PortContext() = default;
    virtual EventLog& log() = 0;
    virtual const Config& config() const = 0;
    // The name of the next link to open: L1, L2, ... in the order links open.
    virtual std::string nextLinkName() = 0;
    // Adds a port (a connection accepted, a module that moved to another transport); it takes
    // part in the loop from the next round on.
    virtual void add(std::unique_ptr<Port> port) = 0;
    // The module restarts (a reset, or the firmware given to Module::bootNext takes over):
    // its state is restarted and every port hears of it through Port::restarted.
    virtual void reboot(Module& module) = 0;
};

// A descriptor a port wants polled: for reading unless it holds back input, and for writing
// when it has output.
struct Watch {
    int fd;
    bool write;
    bool read = true;
};

class Port {
public:
    virtual ~Port() = default;

    // The word that starts its announcement line ("TCP", "PTY", "USB"); ports announce, say
    // goodbye and are served in the order of the port kinds (sim/ports.cpp).
    virtual const char* kind() const = 0;
    // The module whose transport this is.
    virtual Module& module() const = 0;

    // The descriptors to poll in this round.
    virtual void watch(std::vector<Watch>& out) = 0;
    virtual void onReadable(int fd, Clock::time_point now) = 0;
    virtual void onWritable(int fd) = 0;
    // Sends what is due, ends or starts sessions; returns when it wants to be called next.
    virtual Clock::time_point service(Clock::time_point now) = 0;
    // True once the port is done (a closed connection): the simulator drops it.
    virtual bool finished() const { return false; }

    // Its announcement line without the newline, or empty for none.
    virtual std::string announcement() const { return ""; }
    // The TCP port that network discovery reports for the module, or 0.
    virtual uint16_t discoveryPort() const { return 0; }

    // A module restarted (any module: a port decides whether it cares).
    virtual void restarted(Module&) {}
    // One stream period has passed; micros is the time since the start.
    virtual void tick(uint64_t) {}
    // The simulator stops: last words to the host, written without waiting.
    virtual void goodbye() {}
};

// Opens the ports the module's configuration asks for and adds them to the context.
// Throws std::runtime_error when one cannot be opened.
void openPorts(Module& module, PortContext& context);
// Position of a port kind in the order of announcement and service.
int portRank(const char* kind);

}  // namespace mvsim
