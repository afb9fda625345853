// Protocol handlers: what a module answers to each packet that reaches it over a link, and
// the unsolicited packets it sends (heartbeats, stream samples). Transport-neutral: replies
// and events go to a Sink, which the transports implement (and tests record).
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "module.h"
#include "wire.h"

namespace mvsim {

class Sink {
public:
    virtual ~Sink() = default;
    // A packet from module `from`; `reply` marks answers to requests (faults apply to those).
    virtual void send(const Module& from, const Packet& packet, bool reply) = 0;
    // A notable event for the log ("forceroute 1", "routeToMe 1", ...).
    virtual void note(const Module* module, const std::string& event) = 0;
    // The module was told to reset; called after its acknowledgement was sent.
    virtual void reboot(Module& module) = 0;
    // The module is busy for a while: every packet from now on leaves ms later.
    virtual void stall(unsigned /*ms*/) {}
};

// What one link remembers between packets: byte arrays and factory transfers in progress,
// enabled streams, the last heartbeat sent.
class Session {
public:
    struct ArrayIn {
        bool active = false;
        bool failed = false;
        uint8_t command = 0, option = 0, index = 0;
        uint8_t next = 0;
        std::vector<uint8_t> bytes;
    };
    struct Factory {
        bool active = false;
        bool writing = false;
        uint8_t selector = 0;
        size_t offset = 0;
        std::vector<uint8_t> bytes;
    };
    struct PerModule {
        ArrayIn array;
        Factory factory;
        int lastHeartbeat = -1;
    };

    PerModule& of(const Module& m) { return perModule_[&m]; }
    // Stream keys: module, command, option, index (most significant first); 255 matches any
    // command, option or index.
    std::vector<uint32_t> streams;

private:
    std::map<const Module*, PerModule> perModule_;
};

// The module a packet on this link belongs to: the link's own module for the link-level
// addresses, a module of its network by address, or null.
const Module* owner(Module& endpoint, const Packet& p);

// Handles one packet that arrived on a link whose far end is `endpoint`.
void handlePacket(Module& endpoint, Session& session, const Packet& p, Sink& sink);

// Heartbeat from the module: state 0 "up", 1 "down".
Packet heartbeat(const Module& m, uint8_t state);

// Sends one sample for every enabled item of the modules reachable through `endpoint`.
void streamSamples(Module& endpoint, Session& session, uint64_t micros, Sink& sink);

// The answer a module gives to "is this request implemented": 0, or the error code that the
// request itself would get. flags: 0x40 get, 0x80 set, 0 either.
uint8_t implements(const Module& m, uint8_t command, uint8_t option, uint8_t index, uint8_t flags);

}  // namespace mvsim
