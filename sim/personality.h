// A personality serves one link: it consumes the bytes the host sends and writes its answers
// to the link. The device protocol is one (sim/deviceprotocol.h); a boot-loader emulator is
// another. Which one serves a new link is named by the module's firmware state.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "port.h"

namespace mvsim {

class Link;

class Personality {
public:
    virtual ~Personality() = default;
    // Bytes from the host, in the order they came.
    virtual void received(const uint8_t* data, size_t size, Clock::time_point now) = 0;
    // Sends what is due (delayed answers, heartbeats); returns when to be called next.
    virtual Clock::time_point service(Clock::time_point now) = 0;
    // Whether nothing is held back for later: a link that closes once flushed waits for this.
    virtual bool idle() const { return true; }
    // One stream period has passed; micros is the time since the start.
    virtual void tick(uint64_t) {}
    // The simulator stops: last words, queued on the link, which writes them without waiting.
    virtual void goodbye() {}
};

// The personality that the module's firmware state names, for a new link.
std::unique_ptr<Personality> makePersonality(Link& link, Module& module, PortContext& context);

}  // namespace mvsim
