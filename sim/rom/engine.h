// Boot-loader ROM emulators as protocol engines: received bytes (or reports) go in, bytes
// (or reports) to send come out, and time is given by the caller. An engine knows nothing
// of how its bytes travel (a pseudo-terminal, a USB gadget, a test's buffer) and uses
// nothing but the standard library.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace rom {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

class Engine {
public:
    virtual ~Engine() = default;

    // One received message at time now: a chunk of a byte stream, or one report.
    void receive(const uint8_t* data, size_t count, Clock::time_point now);
    // Lets the engine do what is due by now: input held while it was busy, delayed replies.
    void advance(Clock::time_point now);
    // When advance() next has something to do; Clock::time_point::max() when nothing waits.
    Clock::time_point deadline() const;
    // Moves out the messages that are due by now, in order.
    std::vector<Bytes> take(Clock::time_point now);
    // The same, joined into one byte string (serial engines).
    Bytes takeBytes(Clock::time_point now);

    // One line per notable event ("copy 0x00001000 4096", "jump 0x00907000"), for a log.
    std::function<void(const std::string&)> onEvent;

    // Whether the traffic is text (log it as text) or binary (log it as hex).
    virtual bool textual() const = 0;
    // The memory worth keeping after a run (flash, or the memory written), from base.
    virtual Bytes image(uint32_t& base) const = 0;

protected:
    // Handles the front of one received message; returns how many bytes it used. The engine
    // calls it again with the rest unless the handler made the device busy.
    virtual size_t handle(const uint8_t* data, size_t count) = 0;

    // Queues a message to send. Consecutive sends at the same moment join into one message
    // unless separate is set (reports keep their boundaries).
    void send(const Bytes& message, bool separate = false);
    void send(const std::string& text) { send(Bytes(text.begin(), text.end())); }
    // The device is busy for this long: later input waits and later output is sent after it.
    void busy(std::chrono::microseconds duration);
    bool isBusy() const { return busyUntil_ > now_; }
    void event(const std::string& text);
    Clock::time_point now() const { return now_; }

private:
    struct Timed {
        Clock::time_point at;
        Bytes bytes;
        bool separate;
    };
    Clock::time_point now_{};
    Clock::time_point busyUntil_{};
    std::deque<Bytes> input_;
    size_t inputOffset_ = 0;
    std::deque<Timed> output_;
};

// Settings text: a number (decimal, 0x hexadecimal or 0 octal) within 32 bits, and a switch
// (on/off, 1/0, true/false).
bool parseUnsigned(const std::string& text, uint32_t& value);
bool parseOnOff(const std::string& text, bool& value);

// Printable form of bytes for a log: text with \r, \n and \xNN escapes.
std::string escape(const uint8_t* data, size_t count);

}  // namespace rom
