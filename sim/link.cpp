/*
 * A Link joins a channel to a personality, buffering both ways. Unpaced, read bytes go straight to
 * the personality and queued bytes leave as fast as the channel takes them. Paced by pace(),
 * received bytes wait in in_ and are delivered one byte time apart, and out_ drains one byte per
 * byte time. service runs delivery, the personality and output pacing in turn and returns the next
 * time it must run.
 */
#include "link.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "eventlog.h"

namespace mvsim {

namespace {
// The cap on out_; past it a chunk is dropped on a line nobody reads, otherwise the link closes.
constexpr size_t kMaxBuffered = 1 << 20;
// Input a paced line reads ahead of what has crossed it; the host's writes wait beyond that,
// as a UART's driver holds the host back.
constexpr size_t kInputWindow = 4096;
}  // namespace

Link::Link(Channel& channel, Module& module, PortContext& context)
    : name_(context.nextLinkName()),
      channel_(channel),
      module_(module),
      log_(context.log()),
      personality_(makePersonality(*this, module, context)) {}

Link::~Link() = default;

void Link::close(const std::string& why) {
    if (closed_) return;
    closed_ = true;
    note(&module_, "close " + why);
}

// A closing link is finished only once the personality holds nothing and out_ is empty.
bool Link::finished() const { return closed_ || (closing_ && personality_->idle() && out_.empty()); }

void Link::onReadable(Clock::time_point now) {
    uint8_t buf[kInputWindow];
    // Paced reads take only what fits in the window: with 4000 bytes waiting, at most 96 are read.
    size_t room = byteTime_.count() ? kInputWindow - std::min(in_.size(), kInputWindow) : sizeof buf;
    if (!room) return;
    ssize_t n = channel_.read(buf, room);
    // A read of 0 bytes means the peer closed.
    if (n == 0) return close("by peer");
    if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) return;
        return close(std::string("read: ") + std::strerror(errno));
    }
    if (byteTime_.count()) {
        // A burst starts one byte time after the later of now and the last delivered byte, so it
        // queues behind earlier bytes.
        if (in_.empty()) inArrives_ = std::max(inLast_, now) + byteTime_;
        in_.insert(in_.end(), buf, buf + n);
    } else {
        personality_->received(buf, static_cast<size_t>(n), now);
    }
    service(now);
}

bool Link::wantsRead() const { return !byteTime_.count() || in_.size() < kInputWindow; }

void Link::deliver(Clock::time_point now) {
    if (in_.empty() || now < inArrives_ || closed_) return;
    // Bytes whose arrival time has passed: at 2.5 byte times past inArrives_, 3 bytes cross,
    // inLast_ becomes inArrives_ plus 2 byte times, and the next arrives one byte time after that.
    auto crossed = std::min(in_.size(), static_cast<size_t>((now - inArrives_) / byteTime_) + 1);
    inLast_ = inArrives_ + (crossed - 1) * byteTime_;
    inArrives_ = inLast_ + byteTime_;
    std::vector<uint8_t> bytes(in_.begin(), in_.begin() + static_cast<long>(crossed));
    in_.erase(in_.begin(), in_.begin() + static_cast<long>(crossed));
    personality_->received(bytes.data(), bytes.size(), now);
}

Clock::time_point Link::service(Clock::time_point now) {
    deliver(now);
    auto next = personality_->service(now);
    if (!in_.empty()) next = std::min(next, inArrives_);
    if (byteTime_.count() && !out_.empty()) {
        flush(now);
        if (!out_.empty()) next = std::min(next, nextByte_);
    }
    return next;
}

void Link::queue(const std::vector<uint8_t>& bytes, const Module* from) {
    // The whole chunk is refused, never a part of it.
    if (out_.size() + bytes.size() > kMaxBuffered) {
        if (channel_.dropsUnread()) return note(from, "overflow");  // nobody reads the line
        return close("peer not reading");
    }
    out_.insert(out_.end(), bytes.begin(), bytes.end());
}

void Link::pace(unsigned bitsPerSecond) {
    // Ten bits per byte: 9600 bit/s gives about 1.04 ms per byte; 0 turns pacing off.
    byteTime_ = bitsPerSecond ? std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(10)) / bitsPerSecond
                              : Clock::duration(0);
}

size_t Link::allowance(Clock::time_point now) const {
    // Paced, one byte is allowed at nextByte_ plus one per byte time since then, up to what is
    // queued.
    if (!byteTime_.count()) return out_.size();
    if (now < nextByte_) return 0;
    auto earned = static_cast<size_t>((now - nextByte_) / byteTime_) + 1;
    return std::min(out_.size(), earned);
}

bool Link::wantsWrite() const { return !out_.empty() && allowance(Clock::now()) > 0; }

void Link::flush(Clock::time_point now) {
    if (byteTime_.count() && lineIdle_ && !out_.empty()) {
        // After an idle line the schedule restarts at now, so idle time earns no burst.
        nextByte_ = std::max(nextByte_, now);
        lineIdle_ = false;
    }
    while (!out_.empty() && !closed_) {
        size_t size = allowance(now);
        if (!size) return;
        ssize_t n = channel_.write(out_.data(), size);
        if (n > 0) {
            out_.erase(out_.begin(), out_.begin() + n);
            nextByte_ += n * byteTime_;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        // A write of 0 bytes is taken as a failure and closes the link.
        return close(std::string("write: ") + (n < 0 ? std::strerror(errno) : "nothing written"));
    }
    if (out_.empty()) lineIdle_ = true;
}

void Link::goodbye() {
    if (closed_) return;
    personality_->goodbye();
    flush(Clock::now());
}

void Link::note(const Module* module, const std::string& event) { log_.event(name_, module, event); }

}  // namespace mvsim
