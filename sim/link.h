// One session of a host with a module over a byte channel. The link reads what arrives and
// hands it to its personality, writes what the personality queues (both paced like a serial
// line when asked), and ends on a channel error, on the host's hang-up, or when the
// personality or a module reset asks it to.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "channel.h"
#include "personality.h"
#include "port.h"

namespace mvsim {

class Link {
public:
    // Names the link (L1, L2, ...) and gives it the personality the module's firmware names.
    Link(Channel& channel, Module& module, PortContext& context);
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    const std::string& name() const { return name_; }
    Channel& channel() { return channel_; }
    Module& module() { return module_; }

    // For the port.
    void onReadable(Clock::time_point now);
    void onWritable() { flush(Clock::now()); }
    bool wantsWrite() const;
    // False while a paced line holds as much input as it takes before the host must wait.
    bool wantsRead() const;
    Clock::time_point service(Clock::time_point now);
    // The session is over: closed, or closed-when-flushed with nothing left to send.
    bool finished() const;
    void closeWhenFlushed() { closing_ = true; }
    void tick(uint64_t micros) { personality_->tick(micros); }
    // Last words on shutdown, written without waiting.
    void goodbye();

    // For the personality.
    // Appends bytes to the output; `from` is the module they speak for, named in the log when
    // a serial line nobody reads overflows.
    void queue(const std::vector<uint8_t>& bytes, const Module* from);
    // Writes what the channel takes now.
    void flush(Clock::time_point now);
    // Ends the session at once, logging "close <why>".
    void close(const std::string& why);
    bool closed() const { return closed_; }
    bool closing() const { return closing_; }
    void note(const Module* module, const std::string& event);
    EventLog& log() { return log_; }
    // Bytes cross in both directions no faster than a serial line of this many bits per second
    // carries them (ten bits a byte): output leaves, and input reaches the personality, one
    // byte time apart. 0, the default: as fast as the channel goes.
    void pace(unsigned bitsPerSecond);

private:
    size_t allowance(Clock::time_point now) const;
    // Hands the personality the input that has crossed the line by now.
    void deliver(Clock::time_point now);

    std::string name_;
    Channel& channel_;
    Module& module_;
    EventLog& log_;
    std::vector<uint8_t> out_;
    bool closed_ = false;
    bool closing_ = false;
    Clock::duration byteTime_{0};
    Clock::time_point nextByte_;                // when paced: the earliest time the next byte may leave
    bool lineIdle_ = true;                      // when paced: nothing was waiting; idle time earns no credit
    std::vector<uint8_t> in_;                   // when paced: input read but still crossing the line
    Clock::time_point inArrives_;               // when the first byte of in_ has crossed
    Clock::time_point inLast_;                  // when the last byte handed on had crossed
    std::unique_ptr<Personality> personality_;  // last: it goes first, while the link is whole
};

}  // namespace mvsim
