/*
 * Received bytes go through the framing one at a time, and each complete packet is logged, counted
 * against the close-after fault and handed to handlePacket. Replies come back through send, which
 * applies the drop, delay and corrupt faults and queues them in pending_ in the order made.
 * flushDue writes those whose time has come. service also sends heartbeats and loader
 * announcements and returns when it next needs to run. goodbye writes everything still held, then
 * a heartbeat with 1.
 */
#include "deviceprotocol.h"

#include "eventlog.h"
#include "upgrade.h"

namespace mvsim {

DeviceProtocol::DeviceProtocol(Link& link, Module& endpoint, PortContext& context)
    : link_(link),
      endpoint_(endpoint),
      context_(context),
      framing_(link.channel().packetFraming()),
      // Where a host is there from the start the module sends heartbeats at once; on a serial
      // line it waits to hear from the host first.
      active_(link.channel().hostPresent()),
      nextHeartbeat_(Clock::now() + std::chrono::milliseconds(100 * endpoint.current.heartbeat)) {}

DeviceProtocol::~DeviceProtocol() {
    // releaseHandles with this session goes to the endpoint and to each module on its network.
    endpoint_.releaseHandles(&session_);
    for (Module* m : endpoint_.network) m->releaseHandles(&session_);
}

void DeviceProtocol::received(const uint8_t* data, size_t size, Clock::time_point now) {
    // On a line where the host was not there at first, the first bytes start the heartbeats, the
    // first one interval later; heartbeat counts 100 ms units, so 5 means 500 ms.
    if (!active_) {
        active_ = true;
        nextHeartbeat_ = now + std::chrono::milliseconds(100 * endpoint_.current.heartbeat);
    }
    // Once the link closes, for instance through closeAfter in packet(), the rest of the buffer is
    // not fed.
    for (size_t i = 0; i < size && !link_.closed(); ++i) {
        Packet p;
        auto r = framing_->feed(data[i], p);
        if (r == Framing::Complete)
            packet(p);
        else if (r == Framing::Bad)
            note(&endpoint_, framing_->badEvent());
    }
}

void DeviceProtocol::packet(const Packet& p) {
    const Module* m = owner(endpoint_, p);
    link_.log().packet("RX", link_.name(), m, p.wire());
    // Only the first packet to the magic address arms the loader announcements; later ones leave
    // the schedule alone.
    if (p.address == kMagicAddress && !hostFound_) {
        hostFound_ = true;
        nextAnnouncement_ = Clock::now() + kLoaderAnnouncePeriod;
    }
    ++received_;
    unsigned limit = endpoint_.config().faults.closeAfter;
    // The packet that reaches the limit closes the link unhandled: with closeAfter 3, packets 1
    // and 2 are handled and packet 3 closes. 0 turns this off.
    if (limit && received_ >= limit) return link_.close("after " + std::to_string(received_) + " packets");
    handlePacket(endpoint_, session_, p, *this);
}

void DeviceProtocol::send(const Module& from, const Packet& packet, bool reply) {
    if (link_.closed()) return;
    const auto& f = endpoint_.config().faults;
    auto now = Clock::now();
    auto due = now;
    bool corrupt = false;
    // Faults touch replies only, so heartbeats and announcements are never dropped, delayed or
    // corrupted.
    if (reply) {
        ++replies_;
        // A dropped reply still counts in replies_: with dropEvery 4, replies 4, 8, 12 and so on
        // vanish.
        if (f.dropEvery && replies_ % f.dropEvery == 0) {
            link_.log().packet("DROP", link_.name(), &from, packet.wire());
            return;
        }
        // A negative delayCommand delays every reply; otherwise only replies whose first data byte
        // equals it.
        if (f.delayCommand < 0 || (!packet.data.empty() && packet.data[0] == f.delayCommand))
            due += std::chrono::milliseconds(f.delayMs);
        corrupt = f.corruptEvery && replies_ % f.corruptEvery == 0;
    }
    due = std::max(due, stalledUntil_);
    // Packets leave in the order they were made, delayed ones included.
    if (!pending_.empty() && pending_.back().due > due) due = pending_.back().due;
    pending_.push_back(Pending{due, &from, packet, corrupt});
    if (due <= now) flushDue(now);
}

void DeviceProtocol::stall(unsigned ms) {
    // A shorter stall during a longer one does not cut it short.
    stalledUntil_ = std::max(stalledUntil_, Clock::now() + std::chrono::milliseconds(ms));
    note(&endpoint_, "stall " + std::to_string(ms));
}

void DeviceProtocol::flushDue(Clock::time_point now) {
    // pending_ is sorted by due, so the first entry not yet due ends the loop.
    while (!pending_.empty() && pending_.front().due <= now) {
        emit(pending_.front());
        pending_.pop_front();
    }
    // The link is flushed even when nothing was emitted, so paced bytes already queued keep
    // moving.
    link_.flush(now);
}

void DeviceProtocol::emit(const Pending& p) {
    std::vector<uint8_t> bytes = framing_->encode(p.packet);
    link_.log().packet("TX", link_.name(), p.from, p.packet.wire());
    if (p.corrupt) {
        int at = framing_->corrupt(bytes, endpoint_.config().faults.corruptByte);
        // corrupt returns -1 when corruptByte lies outside the frame; the packet then goes out
        // unaltered and unnoted.
        if (at >= 0) note(p.from, "corrupt byte " + std::to_string(at));
    }
    link_.queue(bytes, p.from);
}

Clock::time_point DeviceProtocol::service(Clock::time_point now) {
    flushDue(now);
    // service is called again within a second at the latest.
    auto next = now + std::chrono::seconds(1);
    uint8_t hb = endpoint_.current.heartbeat;
    // No heartbeats while the link is closing, so it can finish.
    if (active_ && hb && !link_.closed() && !link_.closing()) {
        if (now >= nextHeartbeat_) {
            // lastHeartbeat mirrors the flag carried in the heartbeat: 0 while running here, 1 in
            // goodbye.
            session_.of(endpoint_).lastHeartbeat = 0;
            send(endpoint_, heartbeat(endpoint_, 0), false);
            nextHeartbeat_ = now + std::chrono::milliseconds(100 * hb);
        }
        next = std::min(next, nextHeartbeat_);
    }
    if (hostFound_ && !link_.closed() && !link_.closing())
        next = std::min(next, announceLoaders(endpoint_, now, nextAnnouncement_, *this));
    if (!pending_.empty()) next = std::min(next, pending_.front().due);
    return next;
}

void DeviceProtocol::tick(uint64_t micros) { streamSamples(endpoint_, session_, micros, *this); }

void DeviceProtocol::goodbye() {
    // Due times, stalls and the drop fault are ignored here; Link::goodbye flushes what this
    // queues.
    for (auto& p : pending_) emit(p);
    pending_.clear();
    if (active_) {
        session_.of(endpoint_).lastHeartbeat = 1;
        emit(Pending{Clock::now(), &endpoint_, heartbeat(endpoint_, 1), false});
    }
}

}  // namespace mvsim
