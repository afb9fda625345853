#include "link.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace mvsim {

namespace {
constexpr size_t kMaxBuffered = 1 << 20;
}

Link::Link(int number, Kind kind, int fd, Module& endpoint, EventLog& log, std::function<void(Module&)> onReboot)
    : name_("L" + std::to_string(number)), kind_(kind), fd_(fd), endpoint_(endpoint), log_(log),
      onReboot_(std::move(onReboot)),
      // A TCP peer is there from the start; on a serial line the module waits to hear from
      // the host before it sends heartbeats.
      active_(kind == Kind::Tcp),
      nextHeartbeat_(Clock::now() + std::chrono::milliseconds(100 * endpoint.current.heartbeat)) {}

Link::~Link() {
    endpoint_.releaseHandles(&session_);
    for (Module* m : endpoint_.network) m->releaseHandles(&session_);
    if (kind_ == Kind::Tcp && fd_ >= 0) ::close(fd_);
}

void Link::finish(const std::string& why) {
    if (finished_) return;
    finished_ = true;
    note(&endpoint_, "close " + why);
}

void Link::onReadable(Clock::time_point now) {
    uint8_t buf[4096];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n == 0) return finish("by peer");
    if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) return;
        return finish(std::string("read: ") + std::strerror(errno));
    }
    if (!active_) {
        active_ = true;
        nextHeartbeat_ = now + std::chrono::milliseconds(100 * endpoint_.current.heartbeat);
    }
    for (ssize_t i = 0; i < n && !finished_; ++i) {
        if (kind_ == Kind::Tcp) {
            auto r = assembler_.add(buf[i]);
            if (r == Assembler::Complete) received(assembler_.packet());
            else if (r == Assembler::Bad) note(&endpoint_, "resync");
        } else {
            Packet p;
            auto r = frames_.feed(buf[i], p);
            if (r == FrameReader::Complete) received(p);
            else if (r == FrameReader::Bad) note(&endpoint_, "bad-frame");
        }
    }
    service(now);
}

void Link::received(const Packet& p) {
    const Module* m = owner(endpoint_, p);
    log_.packet("RX", name_, m, p.wire());
    ++received_;
    unsigned limit = endpoint_.config().faults.closeAfter;
    if (limit && received_ >= limit) return finish("after " + std::to_string(received_) + " packets");
    handlePacket(endpoint_, session_, p, *this);
}

void Link::send(const Module& from, const Packet& packet, bool reply) {
    if (finished_) return;
    const auto& f = endpoint_.config().faults;
    auto now = Clock::now();
    auto due = now;
    bool corrupt = false;
    if (reply) {
        ++replies_;
        if (f.dropEvery && replies_ % f.dropEvery == 0) {
            log_.packet("DROP", name_, &from, packet.wire());
            return;
        }
        due += std::chrono::milliseconds(f.delayMs);
        corrupt = f.corruptEvery && replies_ % f.corruptEvery == 0;
    }
    // Packets leave in the order they were made, delayed ones included.
    if (!pending_.empty() && pending_.back().due > due) due = pending_.back().due;
    pending_.push_back(Pending{due, &from, packet, corrupt});
    if (due <= now) flushDue(now);
}

void Link::flushDue(Clock::time_point now) {
    while (!pending_.empty() && pending_.front().due <= now) {
        emit(pending_.front());
        pending_.pop_front();
    }
    writeOut();
}

void Link::emit(const Pending& p) {
    std::vector<uint8_t> bytes = kind_ == Kind::Tcp ? p.packet.wire() : encodeFrame(p.packet);
    log_.packet("TX", name_, p.from, p.packet.wire());
    if (p.corrupt) {
        const auto& f = endpoint_.config().faults;
        // Serial frames keep their delimiter: the byte counts from the end of the encoded
        // bytes before it, and never becomes a zero.
        size_t span = kind_ == Kind::Tcp ? bytes.size() : bytes.size() - 1;
        int at = f.corruptByte < 0 ? static_cast<int>(span) + f.corruptByte : f.corruptByte;
        if (at >= 0 && static_cast<size_t>(at) < span) {
            bytes[at] ^= 0x55;
            if (kind_ == Kind::Pty && bytes[at] == 0) bytes[at] = 0xAA;
            note(p.from, "corrupt byte " + std::to_string(at));
        }
    }
    if (out_.size() + bytes.size() > kMaxBuffered) {
        if (kind_ == Kind::Pty) return note(p.from, "overflow");  // nobody reads the line
        return finish("peer not reading");
    }
    out_.insert(out_.end(), bytes.begin(), bytes.end());
}

void Link::writeOut() {
    while (!out_.empty() && !finished_) {
        ssize_t n = kind_ == Kind::Tcp ? ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL)
                                       : ::write(fd_, out_.data(), out_.size());
        if (n > 0) {
            out_.erase(out_.begin(), out_.begin() + n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        return finish(std::string("write: ") + (n < 0 ? std::strerror(errno) : "nothing written"));
    }
}

void Link::onWritable() { writeOut(); }

Clock::time_point Link::service(Clock::time_point now) {
    flushDue(now);
    auto next = now + std::chrono::seconds(1);
    uint8_t hb = endpoint_.current.heartbeat;
    if (active_ && hb && !finished_ && !closeWhenFlushed_) {
        if (now >= nextHeartbeat_) {
            session_.of(endpoint_).lastHeartbeat = 0;
            send(endpoint_, heartbeat(endpoint_, 0), false);
            nextHeartbeat_ = now + std::chrono::milliseconds(100 * hb);
        }
        next = std::min(next, nextHeartbeat_);
    }
    if (!pending_.empty()) next = std::min(next, pending_.front().due);
    return next;
}

void Link::goodbye() {
    if (finished_) return;
    for (auto& p : pending_) emit(p);
    pending_.clear();
    if (active_) {
        session_.of(endpoint_).lastHeartbeat = 1;
        emit(Pending{Clock::now(), &endpoint_, heartbeat(endpoint_, 1), false});
    }
    writeOut();
}

void Link::note(const Module* module, const std::string& event) { log_.event(name_, module, event); }

}  // namespace mvsim
