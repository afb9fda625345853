/*
 * Keeps the broker's bookkeeping apart from any socket. Free functions split client frames into
 * packets, write packets back in wire form, and decide which packets need a module reply or match
 * one. aServerPools gathers a client's multi-packet UEI set write until its final packet releases
 * the whole write. aServerQueues queues requests per client and serves clients in turn, with slow
 * clients last. aServerLate makes like requests wait for a stray reply, and aServerClients and
 * aServerSubscribers bound the clients served and the stream recipients; the classes share no
 * state, and the caller ties them together by identity.
 */
#include "aServer_Broker.h"

#include <algorithm>
#include <cstring>

#include "aLinkDebug.h"
#include "aUEI.h"

namespace {

bool sIsSetRequest(const aPacket& packet) {
    // The option byte masked with ueiOPTION_ACK must equal ueiOPTION_SET; a packet shorter than 3
    // bytes has no option byte and never counts as a set request.
    return packet.length >= 3 && (packet.data[1] & ueiOPTION_ACK) == ueiOPTION_SET;
}

// The first packet of a multi-packet write: 24 value bytes, sequence 0, more to come.
bool sStartsWrite(const aPacket& packet) {
    return packet.length == aPACKET_MAX_DATA && aUEI_getBytesContinue(&packet) && aUEI_getBytesSequence(&packet) == 0;
}

}  // namespace

bool aServer_FrameToPackets(const uint8_t* data, size_t size, std::vector<aPacket>& packets) {
    if (!data || size == 0) return false;
    // Remembered so that a failure partway through removes only the packets this call appended and
    // keeps whatever the caller already had.
    const size_t before = packets.size();
    size_t at = 0;
    while (at < size) {
        size_t left = size - at;
        // Reading the length byte needs two bytes left; with one byte left the length is taken as
        // 0, and the check below then fails on left < 2.
        uint8_t length = left >= 2 ? data[at + 1] : 0;
        // Example: frame [05 03 a b c 06 01] yields a 3-byte packet at address 5, then at=5,
        // left=2, and length 1 needs 3 bytes, so the whole call fails and appends nothing.
        if (left < 2 || data[at] == 0 || length > aPACKET_MAX_DATA || left < size_t(length) + 2) {
            packets.resize(before);
            return false;
        }
        aPacket packet{};
        packet.tag = aPACKET_TAG;
        packet.address = data[at];
        packet.length = length;
        // count is the wire size: the data plus the address and length bytes.
        packet.count = uint8_t(length + 2);
        std::memcpy(packet.data, data + at + 2, length);
        packets.push_back(packet);
        at += size_t(length) + 2;
    }
    return true;
}

void aServer_AppendWire(const aPacket& packet, std::vector<uint8_t>& frame) {
    // Clamps a length above the data array's size, so at most 2 + aPACKET_MAX_DATA bytes are
    // appended.
    uint8_t length = std::min<uint8_t>(packet.length, aPACKET_MAX_DATA);
    frame.push_back(packet.address);
    frame.push_back(length);
    frame.insert(frame.end(), packet.data, packet.data + length);
}

bool aServer_IsBlocked(const aPacket& packet) { return packet.address == cmdFORCEROUTE; }

bool aServer_PacketContinues(const aPacket& packet) {
    return aUEI_isUEIPayload(&packet) && aUEI_getBytesFullPacket(&packet) && aUEI_getBytesContinue(&packet);
}

bool aServer_NeedsResponse(const aPacket& packet) {
    // The packets of a byte array that more packets follow get no reply of their own; only the
    // last one waits for the module.
    return packet.address != cmdFORCEROUTE && !aServer_PacketContinues(packet);
}

bool aServer_IsReplyTo(const aPacket& request, const aPacket& reply) {
    // The magic address accepts a reply from any address; every other request needs the reply to
    // come from its own address.
    if (request.address != aPACKET_MAGIC_ADDRESS && reply.address != request.address) return false;
    if (request.length == 0 || reply.length == 0) return request.length == 0 && reply.length == 0;
    // A stream sample is rejected even when its command byte matches.
    if (reply.data[0] != request.data[0] || aUEI_isStreamPacket(&reply)) return false;
    // Non-UEI requests, and UEI requests too short to carry option and index, match on address and
    // command alone.
    if (aUEI_isNotUEIPayload(&request) || request.length < 3) return true;
    // Example, with the option mask at bits 0-5 and the index mask at bits 0-4: request [c, 0x41,
    // 0x22] matches reply [c, 0x81, 0x02], since 0x41 and 0x81 both give 0x01, and 0x22 and 0x02
    // both give 0x02.
    return reply.length >= 3 && (reply.data[1] & ueiOPTION_MASK) == (request.data[1] & ueiOPTION_MASK) &&
           (reply.data[2] & ueiINDEX_MASK) == (request.data[2] & ueiINDEX_MASK);
}

bool aServer_RepliesAlike(const aPacket& a, const aPacket& b) {
    if (a.address != aPACKET_MAGIC_ADDRESS && b.address != aPACKET_MAGIC_ADDRESS && a.address != b.address)
        return false;
    if (a.length == 0 || b.length == 0) return a.length == 0 && b.length == 0;
    if (a.data[0] != b.data[0]) return false;
    // Whether the packets are UEI is judged on a alone; if either packet is shorter than 3 bytes,
    // the pair matches on command only.
    if (aUEI_isNotUEIPayload(&a) || a.length < 3 || b.length < 3) return true;
    return (a.data[1] & ueiOPTION_MASK) == (b.data[1] & ueiOPTION_MASK) &&
           (a.data[2] & ueiINDEX_MASK) == (b.data[2] & ueiINDEX_MASK);
}

// ---- late replies ------------------------------------------------------------------------

void aServerLate::expire(uint64_t now) {
    while (!mGivenUp.empty() && mGivenUp.front().until <= now) mGivenUp.pop_front();
}

// Expired holds go first, so the bound counts only live ones; if the deque is still full, the
// oldest hold makes room for the new one.
void aServerLate::gaveUp(const aPacket& request, uint64_t now) {
    expire(now);
    if (mGivenUp.size() >= kMax) mGivenUp.pop_front();
    // Every hold lasts kHoldMS, so the deque stays sorted by until, which expire and nextEnd rely
    // on.
    mGivenUp.push_back(GivenUp{request, now + kHoldMS});
}

// Only the first matching hold is cleared; a second identical one waits for its own reply or its
// expiry.
bool aServerLate::arrived(const aPacket& packet) {
    for (auto it = mGivenUp.begin(); it != mGivenUp.end(); ++it) {
        if (aServer_IsReplyTo(it->request, packet)) {
            mGivenUp.erase(it);
            return true;
        }
    }
    return false;
}

bool aServerLate::holds(const aPacket& request, uint64_t now) {
    expire(now);
    return std::any_of(mGivenUp.begin(), mGivenUp.end(),
                       [&](const GivenUp& g) { return aServer_RepliesAlike(g.request, request); });
}

uint64_t aServerLate::nextEnd() const {
    // Every hold is equally long: the oldest ends first.
    return mGivenUp.empty() ? 0 : mGivenUp.front().until;
}

// ---- write pools -------------------------------------------------------------------------

size_t aServerPools::collecting() const {
    // Discarding pools hold no packets and do not count toward kMaxCollecting.
    return size_t(std::count_if(mPools.begin(), mPools.end(), [](const Pool& p) { return !p.discarding; }));
}

size_t aServerPools::heldPackets() const {
    size_t held = 0;
    for (const Pool& pool : mPools) held += pool.packets.size();
    return held;
}

// Each call takes one from every pool's ttl, and offer calls it once per UEI packet from any
// client, so staleness is counted in packets handled, not in time.
void aServerPools::age() {
    for (auto it = mPools.begin(); it != mPools.end();) {
        if (it->ttl > 0) {
            --it->ttl;
            ++it;
        } else if (!it->discarding) {
            // The client went quiet in the middle of its write: the write is given up
            // and the rest of it, should it still come, is swallowed.
            aDEBUG_PRINT(aDEBUG_SERVER, "setUEIBytes is stale, destroying\n");
            // Swapping with an empty vector releases the storage, which clear would keep.
            std::vector<aPacket>().swap(it->packets);
            it->discarding = true;
            it->ttl = kTimeToLive;
            ++it;
        } else {
            // A discarding pool whose second ttl runs out is removed.
            it = mPools.erase(it);
        }
    }
}

void aServerPools::start(Pool* pool, const aServerIdentity& identity, const aPacket& packet) {
    pool->identity = identity;
    // The first three data bytes name the value; a later packet must repeat them to belong to the
    // same write.
    std::memcpy(pool->header, packet.data, sizeof pool->header);
    pool->packets.assign(1, packet);
    pool->last = 0;
    pool->ttl = kTimeToLive;
    pool->discarding = false;
}

// If the packet that caused the failure was the last of its write, nothing more will come and the
// pool goes; otherwise the pool turns discarding and swallows the rest.
void aServerPools::abandon(Pool* pool, const aPacket& packet) {
    std::vector<aPacket>().swap(pool->packets);
    if (!aServer_PacketContinues(packet)) {
        // pool points into mPools; its index is recovered by pointer difference for the erase.
        mPools.erase(mPools.begin() + (pool - mPools.data()));
        return;
    }
    pool->discarding = true;
    pool->ttl = kTimeToLive;
}

aServerPools::Verdict aServerPools::offer(const aServerIdentity& identity, const aPacket& packet,
                                          std::vector<aPacket>& write) {
    if (!aUEI_isUEIPayload(&packet)) return NotPooled;
    age();
    // Only set requests make up a write; a client's other requests go their own way.
    if (!sIsSetRequest(packet)) return NotPooled;

    // A client has at most one pool: a found pool is reused, and a new one is added only when none
    // is found.
    auto found = std::find_if(mPools.begin(), mPools.end(), [&](const Pool& p) { return p.identity == identity; });
    Pool* pool = found == mPools.end() ? nullptr : &*found;
    const uint8_t sequence = aUEI_getBytesSequence(&packet);
    // The header is compared even against a discarding pool, so the remainder of a given-up write
    // is still recognised and swallowed.
    const bool sameValue = pool && std::memcmp(pool->header, packet.data, sizeof pool->header) == 0;
    // Sequence numbers wrap at 128 (seven bits): packet 128 of a write has number 0 again
    // and continues the write rather than starting a new one.
    const bool continues = sameValue && !pool->discarding && sequence == ((pool->last + 1) & ueiBYTES_SEQUENCE_MASK);
    // A full first packet that does not continue the current write starts one; a continuing packet
    // whose sequence has wrapped to 0 is not a restart.
    const bool starts = sStartsWrite(packet) && !continues;
    // Example: a client that is writing value X sends a set of value Y; the X pool is ignored, and
    // Y is handled below as if the client had no pool.
    if (pool && !starts && !sameValue) pool = nullptr;  // another value of the same client: not part of its write

    if (starts) {
        // A new write (or the same one started again) replaces whatever the client had.
        if (pool && (!pool->discarding || collecting() < kMaxCollecting)) {
            start(pool, identity, packet);
            return Held;
        }
        if (pool) {
            // No room for another collecting pool: the new write is swallowed instead.
            std::memcpy(pool->header, packet.data, sizeof pool->header);
            pool->ttl = kTimeToLive;
            return Dropped;
        }
        Pool fresh;
        start(&fresh, identity, packet);
        // fresh is built before the room check, so that when there is no room its identity and
        // header can still be kept as a discarding entry.
        if (collecting() >= kMaxCollecting || mPools.size() >= kMaxEntries) {
            aDEBUG_PRINT(aDEBUG_SERVER, "setUEIBytes: no room for another pool\n");
            // At kMaxEntries even the discarding entry is not kept; the later packets of this
            // write then find no pool, and the full ones are dropped below.
            if (mPools.size() < kMaxEntries) {
                std::vector<aPacket>().swap(fresh.packets);
                fresh.discarding = true;
                mPools.push_back(std::move(fresh));
            }
            return Dropped;
        }
        mPools.push_back(std::move(fresh));
        return Held;
    }

    const bool more = aServer_PacketContinues(packet);
    if (!pool) {
        // A full packet of a write whose beginning is not here would reach the module as
        // a fragment; it is dropped. (The short last packet of such a write cannot be told
        // from an ordinary set request and goes on.)
        if (aUEI_getBytesFullPacket(&packet) && (more || sequence != 0)) return Dropped;
        return NotPooled;
    }
    if (pool->discarding) {
        // The last packet of a given-up write removes the discarding pool; earlier packets are
        // only swallowed.
        if (!more) mPools.erase(mPools.begin() + (pool - mPools.data()));
        return Dropped;
    }
    if (!continues) {
        aDEBUG_PRINT(aDEBUG_SERVER, "BOOM: Sequence mix up. ttl will clean it up. \n");
        abandon(pool, packet);
        return Dropped;
    }
    // Example: 2731 packets of 24 bytes make 65544 bytes; packet 2732 abandons the write.
    if (pool->packets.size() >= kMaxPackets) {
        aDEBUG_PRINT(aDEBUG_SERVER, "setUEIBytes: write longer than %zu packets, dropped\n", kMaxPackets);
        abandon(pool, packet);
        return Dropped;
    }
    pool->packets.push_back(packet);
    pool->last = sequence;
    pool->ttl = kTimeToLive;  // the write makes progress: its own packets do not age it
    if (more) return Held;
    // The packets move to the caller and the pool is erased, so the client's next write starts a
    // new pool.
    write = std::move(pool->packets);
    mPools.erase(mPools.begin() + (pool - mPools.data()));
    return Released;
}

void aServerPools::forget(const aServerIdentity& identity) {
    mPools.erase(std::remove_if(mPools.begin(), mPools.end(), [&](const Pool& p) { return p.identity == identity; }),
                 mPools.end());
}

// ---- request queues and subscribers ------------------------------------------------------

bool aServerQueues::add(const aServerIdentity& identity, aServerRequest&& request) {
    auto found = mClients.find(identity);
    if (mSize >= kMaxQueued) {
        // All queues together are full: the client with the most requests waiting gives
        // up its latest, so that one flood of requests does not lock the others out.
        auto longest = std::max_element(mTurns.begin(), mTurns.end(), [](const Client& a, const Client& b) {
            return a.requests.size() < b.requests.size();
        });
        size_t own = found == mClients.end() ? 0 : found->second->requests.size();
        // Example: a new client with 0 requests against a longest queue of 1 gives 0+1 >= 1, so it
        // is refused; it can take room only from a queue at least two longer than its own.
        if (own + 1 >= longest->requests.size()) return false;
        // The newest request of the longest queue is dropped; its older requests keep their order.
        longest->requests.pop_back();
        --mSize;
    }
    if (found == mClients.end()) {
        // A new client joins at the end of the turns, and mClients keeps an iterator to it; list
        // iterators stay valid across splice and other erases.
        mTurns.push_back(Client{identity, {}});
        found = mClients.emplace(identity, std::prev(mTurns.end())).first;
    } else if (found->second->requests.size() >= kMaxPerClient) {
        return false;
    }
    found->second->requests.push_back(std::move(request));
    ++mSize;
    return true;
}

bool aServerQueues::next(aServerIdentity& identity, aServerRequest& request, const Ready& ready) {
    // Slow clients only when nobody else has a request ready.
    for (bool slow : {false, true}) {
        for (auto it = mTurns.begin(); it != mTurns.end(); ++it) {
            // ready is tested only on the front request, so a held front blocks the client's whole
            // queue.
            if (isSlow(it->identity) != slow || (ready && !ready(it->requests.front()))) continue;
            identity = it->identity;
            request = std::move(it->requests.front());
            it->requests.pop_front();
            --mSize;
            // An emptied client leaves both the map and the list, so no client in mTurns has an
            // empty queue, which the front() calls rely on.
            if (it->requests.empty()) {
                mClients.erase(it->identity);
                mTurns.erase(it);
            } else {
                mTurns.splice(mTurns.end(), mTurns, it);  // its next request waits its turn
            }
            return true;
        }
    }
    return false;
}

bool aServerQueues::othersReady(const aServerIdentity& identity, const Ready& ready) const {
    return std::any_of(mTurns.begin(), mTurns.end(), [&](const Client& c) {
        // Slow clients never count, just as in the first pass of next.
        return c.identity != identity && !isSlow(c.identity) && (!ready || ready(c.requests.front()));
    });
}

void aServerQueues::setSlow(const aServerIdentity& identity, bool slow) {
    if (slow)
        mSlow.insert(identity);
    else
        mSlow.erase(identity);
}

void aServerQueues::forget(const aServerIdentity& identity) {
    // The slow mark is cleared even when nothing is queued.
    mSlow.erase(identity);
    auto found = mClients.find(identity);
    if (found == mClients.end()) return;
    mSize -= found->second->requests.size();
    mTurns.erase(found->second);
    mClients.erase(found);
}

// The slow marks are kept.
void aServerQueues::clear() {
    mTurns.clear();
    mClients.clear();
    mSize = 0;
}

// ---- clients -----------------------------------------------------------------------------

aServerClients::Admission aServerClients::admit(const aServerIdentity& identity, uint64_t now, const Gone& gone,
                                                std::vector<aServerIdentity>& departed,
                                                std::vector<aServerIdentity>& evicted) {
    auto found = mLastActive.find(identity);
    if (found != mLastActive.end()) {
        // A known client only has its time refreshed; it already holds a place.
        found->second = now;
        return Known;
    }
    // gone is asked only when every place is taken, and then for every held client; each client
    // found gone is erased and reported in departed.
    if (mLastActive.size() >= kMax && gone) {
        for (auto it = mLastActive.begin(); it != mLastActive.end();) {
            if (gone(it->first)) {
                departed.push_back(it->first);
                it = mLastActive.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (mLastActive.size() >= kMax) {
        auto idlest = std::min_element(mLastActive.begin(), mLastActive.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
        // Example: the idlest client was last active at 10000; at now 65000, 55000 < 60000 and the
        // newcomer is refused, while at 70001 the idlest client is evicted.
        if (now - idlest->second < kIdleMS) return Refused;
        evicted.push_back(idlest->first);
        mLastActive.erase(idlest);
    }
    mLastActive.emplace(identity, now);
    return Admitted;
}

void aServerClients::active(const aServerIdentity& identity, uint64_t now) {
    auto found = mLastActive.find(identity);
    // An unknown client is not added, so stream traffic alone never takes a place.
    if (found != mLastActive.end()) found->second = now;
}

void aServerClients::remove(const aServerIdentity& identity) { mLastActive.erase(identity); }

bool aServerSubscribers::add(const aServerIdentity& identity) {
    // Duplicates are rejected, so each subscriber is sent a stream batch once.
    if (mList.size() >= kMax || std::find(mList.begin(), mList.end(), identity) != mList.end()) return false;
    mList.push_back(identity);
    return true;
}

void aServerSubscribers::remove(const aServerIdentity& identity) {
    mList.erase(std::remove(mList.begin(), mList.end(), identity), mList.end());
}
