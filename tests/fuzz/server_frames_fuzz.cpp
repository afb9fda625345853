// Feeds arbitrary client traffic to the link-sharing broker's bookkeeping: frames from four
// clients are split into packets, offered to the UEI write pools and queued; clients take
// places, requests are taken, given up and answered late. Every frame accepted must be
// whole packets that give back the same bytes; every write released must be one complete,
// contiguous sequence of one value; a request taken must not be held back by a late reply,
// nor belong to a slow client while another had one ready; a packet that answers two
// requests must find them alike; pools, queues, places and the given-up list must stay
// within their bounds whatever arrives.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "aServer_Broker.h"
#include "aUEI.h"

namespace {

const aServerIdentity kClients[] = {"a", "b", "c", "d"};

void check(bool condition) {
    if (!condition) std::abort();
}

void checkWrite(const std::vector<aPacket>& write) {
    check(!write.empty() && write.size() <= aServerPools::kMaxPackets);
    for (size_t i = 0; i < write.size(); ++i) {
        const aPacket& p = write[i];
        check(p.length >= 4 && std::memcmp(p.data, write[0].data, 3) == 0);
        check(aUEI_getBytesSequence(&p) == (i & ueiBYTES_SEQUENCE_MASK));
        bool last = i + 1 == write.size();
        check(aServer_PacketContinues(p) == !last);
    }
    check(write[0].length == aPACKET_MAX_DATA);
}

// A packet of a byte-array set (system entity, option 32) with the sequence byte given:
// reaches the pools far more often than random frames would.
aPacket writePacket(uint8_t sequence, uint8_t length) {
    aPacket p{};
    p.tag = aPACKET_TAG;
    p.address = 4;
    p.length = uint8_t(4 + length % 25);
    p.count = uint8_t(p.length + 2);
    p.data[0] = 0x03;
    p.data[1] = 0xA0;
    p.data[2] = 0x20;
    p.data[p.length - 1] = sequence;
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    aServerPools pools;
    aServerQueues queues;
    aServerLate late;
    aServerClients clients;
    uint64_t now = 1;
    aPacket taken[2]{};  // the last two requests taken (their last packets)
    size_t takenCount = 0;
    const aServerQueues::Ready ready = [&](const aServerRequest& r) {
        return !r.reply || !late.holds(r.packets.back(), now);
    };
    size_t at = 0;
    while (at < size) {
        uint8_t op = data[at++];
        const aServerIdentity& client = kClients[(op >> 3) & 3];
        std::vector<aPacket> packets;
        switch (op & 7) {
            case 0: {  // a frame: its length, then its bytes
                size_t length = at < size ? data[at++] % 64 : 0;
                length = std::min(length, size - at);
                if (aServer_FrameToPackets(data + at, length, packets)) {
                    std::vector<uint8_t> again;
                    for (const aPacket& p : packets) aServer_AppendWire(p, again);
                    check(again.size() == length && std::memcmp(again.data(), data + at, length) == 0);
                } else {
                    check(packets.empty());
                }
                at += length;
                break;
            }
            case 1:  // a packet of a write: its sequence byte and length
                if (at + 2 <= size) {
                    packets.push_back(writePacket(data[at], data[at + 1]));
                    at += 2;
                }
                break;
            case 2: {  // the sync thread takes the next request
                aServerIdentity identity;
                aServerRequest request;
                const bool othersReady = queues.othersReady("", ready);
                if (queues.next(identity, request, ready)) {
                    check(!request.packets.empty());
                    check(!request.reply || !late.holds(request.packets.back(), now));
                    check(!queues.isSlow(identity) || !othersReady);
                    taken[1] = taken[0];
                    taken[0] = request.packets.back();
                    takenCount = std::min<size_t>(takenCount + 1, 2);
                }
                break;
            }
            case 3:  // the client goes away
                pools.forget(client);
                queues.forget(client);
                clients.remove(client);
                break;
            case 4:  // the last request taken goes unanswered
                if (takenCount > 0) {
                    late.gaveUp(taken[0], now);
                    queues.setSlow(client, true);
                }
                check(late.size() <= aServerLate::kMax);
                break;
            case 5: {  // packets from the module: a frame, as in case 0
                size_t length = at < size ? data[at++] % 64 : 0;
                length = std::min(length, size - at);
                std::vector<aPacket> arrived;
                aServer_FrameToPackets(data + at, length, arrived);
                at += length;
                for (const aPacket& p : arrived) {
                    if (takenCount == 2 && aServer_IsReplyTo(taken[0], p) && aServer_IsReplyTo(taken[1], p))
                        check(aServer_RepliesAlike(taken[0], taken[1]));
                    size_t before = late.size();
                    bool answered = late.arrived(p);
                    check(late.size() == before - (answered ? 1 : 0));
                }
                break;
            }
            case 6: {  // a request from the client: it takes a place or is refused
                uint8_t goneMask = at < size ? data[at++] : 0;
                std::vector<aServerIdentity> departed;
                std::vector<aServerIdentity> evicted;
                aServerClients::Admission admission = clients.admit(
                    client, now, [&](const aServerIdentity& id) { return (goneMask >> (id[0] & 7)) & 1; }, departed,
                    evicted);
                check(clients.size() <= aServerClients::kMax);
                check((admission == aServerClients::Refused) != clients.has(client));
                for (const aServerIdentity& id : departed) check(!clients.has(id));
                for (const aServerIdentity& id : evicted) check(!clients.has(id));
                break;
            }
            default:  // time passes
                now += at < size ? uint64_t(data[at++]) * 100 : 1000;
                break;
        }
        for (const aPacket& p : packets) {
            std::vector<aPacket> write;
            aServerPools::Verdict verdict = pools.offer(client, p, write);
            if (verdict == aServerPools::Released) checkWrite(write);
            if (verdict == aServerPools::Released || verdict == aServerPools::NotPooled) {
                aServerRequest request;
                request.packets = verdict == aServerPools::Released ? write : std::vector<aPacket>{p};
                queues.add(client, std::move(request));
            }
            check(pools.collecting() <= aServerPools::kMaxCollecting);
            check(pools.entries() <= aServerPools::kMaxEntries);
            check(queues.size() <= aServerQueues::kMaxQueued);
        }
    }
    return 0;
}
