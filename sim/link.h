// One host connection to a module: a TCP connection (raw packets) or a pseudo-terminal (COBS
// frames with CRC-8). The link reads and writes its descriptor without blocking, hands each
// packet to the protocol handlers, applies the module's fault switches to the replies and
// sends heartbeats.
#pragma once
#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "eventlog.h"
#include "module.h"
#include "protocol.h"
#include "wire.h"

namespace mvsim {

using Clock = std::chrono::steady_clock;

class Link : public Sink {
public:
    enum class Kind { Tcp, Pty };

    Link(int number, Kind kind, int fd, Module& endpoint, EventLog& log, std::function<void(Module&)> onReboot);
    ~Link() override;
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    const std::string& name() const { return name_; }
    int fd() const { return fd_; }
    Kind kind() const { return kind_; }
    Module& endpoint() { return endpoint_; }
    Session& session() { return session_; }

    void onReadable(Clock::time_point now);
    void onWritable();
    bool wantsWrite() const { return !out_.empty(); }
    // Sends what is due and heartbeats; returns when to be called next.
    Clock::time_point service(Clock::time_point now);

    // The link should be closed (peer gone, fault, write failure, module reset).
    bool finished() const { return finished_ || (closeWhenFlushed_ && pending_.empty() && out_.empty()); }
    void closeWhenFlushed() { closeWhenFlushed_ = true; }
    // Sends a "down" heartbeat and writes what it can without waiting (shutdown).
    void goodbye();

    void send(const Module& from, const Packet& packet, bool reply) override;
    void note(const Module* module, const std::string& event) override;
    void reboot(Module& module) override { onReboot_(module); }

private:
    struct Pending {
        Clock::time_point due;
        const Module* from;
        Packet packet;
        bool corrupt;  // decided when the reply is made, applied when it is written
    };
    void received(const Packet& p);
    void flushDue(Clock::time_point now);
    void emit(const Pending& p);
    void writeOut();
    void finish(const std::string& why);

    std::string name_;
    Kind kind_;
    int fd_;
    Module& endpoint_;
    EventLog& log_;
    std::function<void(Module&)> onReboot_;
    Session session_;
    Assembler assembler_;
    FrameReader frames_;
    std::deque<Pending> pending_;
    std::vector<uint8_t> out_;
    unsigned received_ = 0;
    unsigned replies_ = 0;
    bool active_;
    bool finished_ = false;
    bool closeWhenFlushed_ = false;
    Clock::time_point nextHeartbeat_;
};

}  // namespace mvsim
