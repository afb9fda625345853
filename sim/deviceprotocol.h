// The device protocol as a personality: packets framed on the link's channel (raw or COBS), each
// handed to the protocol handlers (sim/protocol.h), the module's fault switches applied to the
// replies, heartbeats at the module's interval and stream samples at every tick.
#pragma once
#include <deque>
#include <memory>
#include <string>

#include "framing.h"
#include "link.h"
#include "protocol.h"

namespace mvsim {

class DeviceProtocol : public Personality, public Sink {
public:
    DeviceProtocol(Link& link, Module& endpoint, PortContext& context);
    ~DeviceProtocol() override;

    void received(const uint8_t* data, size_t size, Clock::time_point now) override;
    Clock::time_point service(Clock::time_point now) override;
    bool idle() const override { return pending_.empty(); }
    void tick(uint64_t micros) override;
    // Sends what is still held back and a "down" heartbeat.
    void goodbye() override;

    void send(const Module& from, const Packet& packet, bool reply) override;
    void note(const Module* module, const std::string& event) override { link_.note(module, event); }
    void reboot(Module& module) override { context_.reboot(module); }
    void stall(unsigned ms) override;

private:
    struct Pending {
        Clock::time_point due;
        const Module* from;
        Packet packet;
        bool corrupt;  // decided when the reply is made, applied when it is written
    };
    void packet(const Packet& p);
    void flushDue(Clock::time_point now);
    void emit(const Pending& p);

    Link& link_;
    Module& endpoint_;
    PortContext& context_;
    std::unique_ptr<Framing> framing_;
    Session session_;
    std::deque<Pending> pending_;
    unsigned received_ = 0;
    unsigned replies_ = 0;
    bool active_;
    Clock::time_point nextHeartbeat_;
    Clock::time_point stalledUntil_;      // nothing leaves before then
    bool hostFound_ = false;              // the host's address query came on this link
    Clock::time_point nextAnnouncement_;  // of a loader that was started (sim/upgrade.h)
};

}  // namespace mvsim
