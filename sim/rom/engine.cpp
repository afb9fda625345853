/*
 * Holds the timing core shared by the ROM engines. Received messages wait in input_ and are passed
 * to the subclass's handle() until it makes the device busy. Replies wait in output_, stamped with
 * the later of the current time and the end of the busy period, and take() releases those that are
 * due. Time only moves forward through advance().
 */
#include "engine.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace rom {

void Engine::receive(const uint8_t* data, size_t count, Clock::time_point now) {
    if (count) input_.emplace_back(data, data + count);
    advance(now);
}

void Engine::advance(Clock::time_point now) {
    // now_ never goes backwards; an earlier time passed in is ignored.
    now_ = std::max(now_, now);
    while (!input_.empty() && !isBusy()) {
        Bytes& front = input_.front();
        size_t used = handle(front.data() + inputOffset_, front.size() - inputOffset_);
        // A handler that used no bytes and is not busy still moves on one byte, so the loop cannot
        // spin. A busy handler that used nothing gets the same bytes again after the busy period.
        inputOffset_ += std::max<size_t>(used, isBusy() ? 0 : 1);
        if (inputOffset_ >= front.size()) {
            input_.pop_front();
            inputOffset_ = 0;
        }
    }
}

Clock::time_point Engine::deadline() const {
    Clock::time_point next = Clock::time_point::max();
    if (!output_.empty()) next = output_.front().at;
    // Held input matters only while busy, so the end of the busy period is when advance() can
    // resume it.
    if (!input_.empty() && isBusy()) next = std::min(next, busyUntil_);
    return next;
}

std::vector<Bytes> Engine::take(Clock::time_point now) {
    advance(now);
    std::vector<Bytes> due;
    while (!output_.empty() && output_.front().at <= now_) {
        due.push_back(std::move(output_.front().bytes));
        output_.pop_front();
    }
    return due;
}

Bytes Engine::takeBytes(Clock::time_point now) {
    Bytes joined;
    for (const Bytes& b : take(now)) joined.insert(joined.end(), b.begin(), b.end());
    return joined;
}

void Engine::send(const Bytes& message, bool separate) {
    Clock::time_point at = std::max(now_, busyUntil_);
    // Sends join only at the same stamp: two sends before busy(5ms) join, but a send after it is
    // stamped 5ms later and stays apart.
    if (!separate && !output_.empty() && !output_.back().separate && output_.back().at == at) {
        Bytes& last = output_.back().bytes;
        last.insert(last.end(), message.begin(), message.end());
        return;
    }
    output_.push_back({at, message, separate});
}

void Engine::busy(std::chrono::microseconds duration) {
    if (duration.count() <= 0) return;
    // Busy periods add up: busy(2ms) then busy(3ms) at the same moment ends 5ms later.
    busyUntil_ = std::max(now_, busyUntil_) + duration;
}

void Engine::event(const std::string& text) {
    if (onEvent) onEvent(text);
}

bool parseUnsigned(const std::string& text, uint32_t& value) {
    // strtoull would skip leading spaces and accept signs, so "-1" would wrap to a huge value;
    // these are refused first.
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    // A non-zero *end means trailing text was left. With base 0, "08" stops at the 8 and fails as
    // octal.
    if (errno || *end || v > 0xFFFFFFFFull) return false;
    value = uint32_t(v);
    return true;
}

bool parseOnOff(const std::string& text, bool& value) {
    if (text == "on" || text == "1" || text == "true")
        value = true;
    else if (text == "off" || text == "0" || text == "false")
        value = false;
    else
        return false;
    return true;
}

std::string escape(const uint8_t* data, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; i++) {
        uint8_t c = data[i];
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\\')
            out += "\\\\";
        else if (c >= 0x20 && c < 0x7F)
            out += char(c);
        else {
            char hex[8];
            // For example, byte 0x1B becomes "\x1B".
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

}  // namespace rom
