// The bookkeeping of a link-sharing server's broker, kept apart from sockets and threads
// so that it can be driven directly: packets and frames, which requests the module
// answers, the write pools that keep a client's multi-packet UEI write in one piece, the
// clients' request queues, and the list of stream subscribers.
//
// A client is named by its identity (the bytes the frontend's ROUTER socket gives it).
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "aPacket.h"

typedef std::string aServerIdentity;

// Server command frames, 3 bytes, heading each message of the sync thread: [0, 0, 0] no
// reply for the client; [1, n high, n low] the n reply packets follow; [2, 0, 0] no request
// was in flight, only packets that answered none arrived (the message's last frame).
constexpr uint8_t SERVER_CMD_DROPPED_PACKET = 0;
constexpr uint8_t SERVER_CMD_INCOMING_PACKETS = 1;
constexpr uint8_t SERVER_CMD_LATE_PACKETS = 2;
constexpr size_t aSERVER_CMD_SIZE = 3;

// Splits a frame of whole packets in wire form ([address, length, data...] back to back)
// and appends them to packets. False, appending nothing, when a packet has address 0, a
// length above 28 or runs past the end, or when the frame is empty.
bool aServer_FrameToPackets(const uint8_t* data, size_t size, std::vector<aPacket>& packets);
// Appends the wire form of a packet (2 to 30 bytes).
void aServer_AppendWire(const aPacket& packet, std::vector<uint8_t>& frame);

// Any packet to the route-control address (0xAF), whatever its length: route control is
// for the server's own link alone.
bool aServer_IsBlocked(const aPacket& packet);
// A full UEI byte-array packet with its continue bit set: more packets of the same value follow.
bool aServer_PacketContinues(const aPacket& packet);
// Whether the module answers the packet: everything except route control (address 0xAF)
// and the packets of a byte array that more packets follow.
bool aServer_NeedsResponse(const aPacket& packet);
// Whether reply answers request, as far as the device protocol tells: a reply comes from the
// request's address (from any, for the address query [0xAD, 0x00]); a request without data
// is answered by a packet without data; any other reply repeats the command byte and, for a
// UEI command, the option code (bits 0-5) and the entity index (bits 0-4), which makes
// acknowledgements and error replies match too. A stream sample answers nothing. The protocol
// carries no more than that: two requests with the same answer cannot be told apart by it.
bool aServer_IsReplyTo(const aPacket& request, const aPacket& reply);
// Whether one reply could answer either request.
bool aServer_RepliesAlike(const aPacket& a, const aPacket& b);

// Multi-packet UEI writes (set requests of a byte array), collected per client until the
// last packet has arrived, so that the module receives them back to back.
class aServerPools {
public:
    enum Verdict {
        NotPooled,  // not part of a write: the normal path
        Held,       // kept in the client's pool
        Released,   // the last packet: the whole write, in order, is handed out
        Dropped,    // part of a write that cannot reach the module whole
    };
    static constexpr uint32_t kTimeToLive = 2000;  // UEI packets handled before a pool is stale
    static constexpr size_t kMaxPackets = 2731;    // 64 KiB of value bytes
    static constexpr size_t kMaxCollecting = 64;
    static constexpr size_t kMaxEntries = 256;  // collecting pools and abandoned writes

    // Offers a client's packet; with Released, write holds the whole write.
    Verdict offer(const aServerIdentity& identity, const aPacket& packet, std::vector<aPacket>& write);
    // Forgets everything of a client that has gone.
    void forget(const aServerIdentity& identity);

    size_t collecting() const;
    size_t heldPackets() const;
    size_t entries() const { return mPools.size(); }

private:
    // A pool either collects a write, or (discarding) swallows the rest of a write that
    // was given up, up to its last packet.
    struct Pool {
        aServerIdentity identity;
        uint8_t header[3];  // command, option, index of the write
        std::vector<aPacket> packets;
        uint8_t last = 0;  // sequence number of the last packet taken
        uint32_t ttl = kTimeToLive;
        bool discarding = false;
    };
    void age();
    void start(Pool* pool, const aServerIdentity& identity, const aPacket& packet);
    // Gives up the pool's write; the packet that made it give up is its last one or not.
    void abandon(Pool* pool, const aPacket& packet);

    std::vector<Pool> mPools;
};

// A request on its way to the module: one packet, or a whole pooled write.
struct aServerRequest {
    std::vector<aPacket> packets;
    bool reply = false;   // the module answers it
    uint64_t queued = 0;  // when it was queued (milliseconds, aTime_GetMSTicks)
};

// Requests the server stopped waiting for, whose replies may still come. Such a reply must
// not be taken for the answer to a later request, and the protocol cannot tell it from the
// answer to a request of the same kind (aServer_RepliesAlike): so a request of that kind is
// held back until the late reply has come (and been dropped) or kHoldMS have passed.
class aServerLate {
public:
    static constexpr uint64_t kHoldMS = 1000;
    static constexpr size_t kMax = 64;

    void gaveUp(const aPacket& request, uint64_t now);
    // A packet from the module that answered no request in flight; true when it is the late
    // reply of a request given up (which then holds nothing back any more).
    bool arrived(const aPacket& packet);
    // Whether the request has to wait.
    bool holds(const aPacket& request, uint64_t now);
    // When the first hold ends; 0 when nothing is held.
    uint64_t nextEnd() const;
    size_t size() const { return mGivenUp.size(); }

private:
    struct GivenUp {
        aPacket request;
        uint64_t until;
    };
    void expire(uint64_t now);
    std::deque<GivenUp> mGivenUp;  // oldest first
};

// Requests waiting for the module, a queue per client, the clients taken in turn: a client
// that queues many requests does not keep the others waiting behind all of them. Bounded
// per client and in all; when all are full, the longest queue makes room. A client marked
// slow (one of its requests went unanswered) is taken only when no other client has a
// request ready, until one of its requests is answered again. A client that has gone is
// forgotten with its requests.
class aServerQueues {
public:
    static constexpr size_t kMaxPerClient = 256;
    static constexpr size_t kMaxQueued = 1024;
    // Whether a request may go to the module now (a held one waits, with the rest of its
    // client's requests behind it).
    typedef std::function<bool(const aServerRequest&)> Ready;

    // False (and nothing queued) when the client's queue is full, or all are and no other
    // client has more requests waiting.
    bool add(const aServerIdentity& identity, aServerRequest&& request);
    // The next ready request of the next client in turn; false when none is ready.
    bool next(aServerIdentity& identity, aServerRequest& request, const Ready& ready = nullptr);
    // Whether a client other than this one, and not slow, has a request ready.
    bool othersReady(const aServerIdentity& identity, const Ready& ready = nullptr) const;
    void setSlow(const aServerIdentity& identity, bool slow);
    bool isSlow(const aServerIdentity& identity) const { return mSlow.count(identity) != 0; }
    void forget(const aServerIdentity& identity);
    // Forgets every request waiting.
    void clear();
    size_t size() const { return mSize; }

private:
    struct Client {
        aServerIdentity identity;
        std::deque<aServerRequest> requests;
    };
    std::list<Client> mTurns;  // clients with requests, the next in turn first
    std::unordered_map<aServerIdentity, std::list<Client>::iterator> mClients;
    std::unordered_set<aServerIdentity> mSlow;
    size_t mSize = 0;
};

// The clients the server serves: a client takes a place with its first request and keeps it
// until it goes. Connections that never send anything take none, so they cannot keep a
// client out; neither can places of clients that are gone or have long been idle, which a
// newcomer takes over when all are held. Past that, a newcomer is refused.
class aServerClients {
public:
    static constexpr size_t kMax = 32;
    static constexpr uint64_t kIdleMS = 60000;
    enum Admission { Known, Admitted, Refused };
    // Whether a client has gone (its connection is closed).
    typedef std::function<bool(const aServerIdentity&)> Gone;

    // A request from a client at now. Places taken from others are reported: departed (the
    // client had gone) and evicted (it was idle; it is to be told it has lost its place).
    Admission admit(const aServerIdentity& identity, uint64_t now, const Gone& gone,
                    std::vector<aServerIdentity>& departed, std::vector<aServerIdentity>& evicted);
    // The client was served something (stream samples): it is not idle.
    void active(const aServerIdentity& identity, uint64_t now);
    void remove(const aServerIdentity& identity);
    bool has(const aServerIdentity& identity) const { return mLastActive.count(identity) != 0; }
    size_t size() const { return mLastActive.size(); }

private:
    std::unordered_map<aServerIdentity, uint64_t> mLastActive;
};

// Clients that asked for stream samples; each holds a place among the clients.
class aServerSubscribers {
public:
    static constexpr size_t kMax = aServerClients::kMax;
    // False when the client was there already or the list is full.
    bool add(const aServerIdentity& identity);
    void remove(const aServerIdentity& identity);
    const std::vector<aServerIdentity>& all() const { return mList; }

private:
    std::vector<aServerIdentity> mList;
};
