// Link-sharing server: sockets, the broker and sync threads, stream forwarding.
//
// Clients (DEALER sockets) send frames of packets to the frontend (ROUTER). The broker
// thread turns them into requests, queued per client, and hands the sync thread one
// request at a time, the clients taken in turn: one message whose first frame says whether
// the module will answer, then the packets (a pooled UEI write travels as one message, so
// it cannot be split). The sync thread puts the packets on the device link's outbound
// queue, collects the reply from its inbound queue and answers every request with one
// message: a server command frame, the packets that answer it in one frame, and the
// packets that answered nothing in flight (late replies, dropped) in another. Only packets
// that answer the request count as its reply (aServer_IsReplyTo); a request that a late
// reply could also answer waits until that reply has come or its hold ends (aServerLate).
//
// A client takes a place among the served clients with its first request; when there is
// none left, it is refused at once with the one-byte frame [0] (aServerClients).
//
// The internal socket pairs use inproc endpoints: they never appear on the network, so no
// other program can read or inject a request, a reply or a stream batch.
#include <arpa/inet.h>
#include <czmq.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "aLink.h"
#include "aLinkDebug.h"
#include "aLinkInternal.h"
#include "aServerInternal.h"
#include "aTime.h"
#include "aTransportInternal.h"
#include "aUEI.h"
#include "zActor.h"
#include "zSysInterruptHandler.h"

namespace {

constexpr uint16_t kServerTag = 0x5E4F;
constexpr int kPollMS = 1000;
constexpr int kPublishingPollMS = 100;
constexpr uint32_t kReplyWaitMS = 2000;
constexpr uint32_t kReplySliceMS = 100;    // a stopping server does not wait for the module
constexpr uint32_t kShortWaitMS = 250;     // the wait for a slow client while others are ready
constexpr int kIdleCheckMS = 100;          // how often an idle sync thread looks for late replies
constexpr size_t kMaxLateBytes = 64 * 30;  // late packets reported in one message
constexpr size_t kStreamFlushLimit = 4065;
constexpr uint8_t kFlushSignal = 5;
constexpr uint8_t kStreamStart = ueiOPTION_SET | streamENABLE;
constexpr int kMaxClientFrame = 4096;         // a client's frame: at most one pooled write burst
constexpr uint32_t kOutboundHighWater = 500;  // the device link's queue empties itself at 1000
constexpr int kOutboundWaitMS = 2000;
constexpr uint64_t kRequestMaxAgeMS = 5000;  // longer than any client waits for a reply

bool sValid(const aServer* server) { return server && server->tag == kServerTag; }

uint32_t sLoopback() { return htonl(INADDR_LOOPBACK); }

bool sAll(const aPacket*, void*) { return true; }

void sDump(const char* what, const aPacket& packet) {
    if (!aDebug_On(aDEBUG_SERVER)) return;
    std::printf("%s [%02X %02X", what, packet.address, packet.length);
    for (uint8_t i = 0; i < packet.length && i < aPACKET_MAX_DATA; ++i) std::printf(" %02X", packet.data[i]);
    std::printf("]\n");
    std::fflush(stdout);
}

aServerIdentity sIdentity(zframe_t* frame) {
    return aServerIdentity(reinterpret_cast<const char*>(zframe_data(frame)), zframe_size(frame));
}

// ---- broker ------------------------------------------------------------------------------

// A client that is gone: its queued requests, reply, samples and unfinished write are dropped.
void sForgetClient(aServer* server, const aServerIdentity& identity) {
    aDEBUG_PRINT(aDEBUG_SERVER, "client gone, forgetting it\n");
    aServerBrokerState& state = *server->state;
    state.clients.remove(identity);
    state.queues.forget(identity);
    state.subscribers.remove(identity);
    state.pools.forget(identity);
    if (state.busy && state.inflight == identity) state.inflightLive = false;
}

// Sends [identity, bytes] to a client without waiting: 0, or the error (EHOSTUNREACH: the
// client has gone; EAGAIN: it does not keep up).
int sSendToClient(aServer* server, const aServerIdentity& identity, const void* data, size_t size) {
    void* frontend = zsock_resolve(server->frontend);
    if (zmq_send(frontend, identity.data(), identity.size(), ZMQ_SNDMORE | ZMQ_DONTWAIT) < 0) return zmq_errno();
    if (zmq_send(frontend, data, size, ZMQ_DONTWAIT) < 0) return zmq_errno();
    return 0;
}

// Tells a client that it has no place among the served clients.
void sRefuse(aServer* server, const aServerIdentity& identity) { sSendToClient(server, identity, &aSERVER_REFUSED, 1); }

// Whether a client's connection is gone: a send to it fails so. The empty frame it gets
// otherwise is discarded by client streams.
bool sGone(aServer* server, const aServerIdentity& identity) {
    return sSendToClient(server, identity, "", 0) == EHOSTUNREACH;
}

aServerQueues::Ready sReady(aServer* server, uint64_t now) {
    aServerLate& late = server->state->late;
    return [&late, now](const aServerRequest& request) {
        return !request.reply || !late.holds(request.packets.back(), now);
    };
}

void sUpdateCutShort(aServer* server) {
    aServerBrokerState& state = *server->state;
    bool cut = state.busy && state.inflightReply && (!state.inflightLive || state.queues.isSlow(state.inflight)) &&
               state.queues.othersReady(state.inflight, sReady(server, aTime_GetMSTicks()));
    server->cutShort = cut;
}

// While the sync thread is free, hands it the next request in turn that may go: a message
// headed by whether the module will answer it. A request older than any client waits for
// its reply is given up instead, so that a backlog behind a module that does not answer
// clears.
void sDispatch(aServer* server) {
    aServerBrokerState& state = *server->state;
    aServerIdentity identity;
    aServerRequest request;
    const uint64_t now = aTime_GetMSTicks();
    const aServerQueues::Ready ready = sReady(server, now);
    while (!state.busy && state.queues.next(identity, request, ready)) {
        if (aTime_GetMSTicks() - request.queued > kRequestMaxAgeMS) {
            aDEBUG_PRINT(aDEBUG_SERVER, "request too old, dropped\n");
            continue;
        }
        zmsg_t* message = zmsg_new();
        const uint8_t head = request.reply ? 1 : 0;
        bool built = message && zmsg_addmem(message, &head, sizeof head) == 0;
        std::vector<uint8_t> wire;
        for (size_t i = 0; i < request.packets.size() && built; ++i) {
            wire.clear();
            aServer_AppendWire(request.packets[i], wire);
            built = zmsg_addmem(message, wire.data(), wire.size()) == 0;
        }
        // The send timeout is 0; the sync thread takes one request at a time, so its
        // queue is empty and the send is not refused.
        if (!built || zmsg_send(&message, server->syncBrokerEnd) != 0) {
            zmsg_destroy(&message);
            aDEBUG_PRINT(aDEBUG_SERVER, "Failed to send packet out!\n");
            continue;
        }
        state.busy = true;
        state.inflight = identity;
        state.inflightRequest = request.packets.back();
        state.inflightLive = true;
        state.inflightReply = request.reply;
    }
    sUpdateCutShort(server);
}

// Queues a request of a client (one packet, or a whole pooled write).
bool sQueueRequest(aServer* server, const aServerIdentity& identity, const aPacket* packets, size_t count) {
    aServerRequest request;
    request.packets.assign(packets, packets + count);
    request.reply = aServer_NeedsResponse(packets[count - 1]);
    request.queued = aTime_GetMSTicks();
    if (!server->state->queues.add(identity, std::move(request))) {
        aDEBUG_PRINT(aDEBUG_SERVER, "request queue full: request dropped\n");
        return false;
    }
    sDispatch(server);
    return true;
}

// A stream-start request adds the client to the subscribers; the request goes on to the
// module either way. Stopping one stream does not unsubscribe: the client may have others.
void _handleStreamEnable(aServer* server, const aServerIdentity& identity, const aPacket& packet) {
    if (packet.length != 7 || packet.data[0] != cmdSTREAM) return;
    if (packet.data[1] != kStreamStart) {
        aDEBUG_PRINT(aDEBUG_SERVER, "unknown stream enable: %d\n", packet.data[1]);
        return;
    }
    if (server->state->subscribers.add(identity)) aDEBUG_PRINT(aDEBUG_SERVER, "Added stream entry\n");
}

void sHandleRequest(aServer* server, const aServerIdentity& identity, const aPacket& packet) {
    // Before anything else: not even a pooled write may carry a packet to that address.
    if (aServer_IsBlocked(packet)) {
        aDEBUG_PRINT(aDEBUG_SERVER, "Blocking cmdFORCEROUTE from remote client\n");
        return;
    }
    _handleStreamEnable(server, identity, packet);
    std::vector<aPacket> write;
    switch (server->state->pools.offer(identity, packet, write)) {
        case aServerPools::Held:
            aDEBUG_PRINT(aDEBUG_SERVER, "UEIBytes\n");
            return;
        case aServerPools::Dropped:
            return;
        case aServerPools::Released:
            for (size_t i = 0; i < write.size(); ++i) aDEBUG_PRINT(aDEBUG_SERVER, "Pool Packet: %d\n", int(i));
            if (!sQueueRequest(server, identity, write.data(), write.size()))
                aDEBUG_PRINT(aDEBUG_SERVER, "Failed to send setUEIBytes!\n");
            return;
        case aServerPools::NotPooled:
            break;
    }
    if (!sQueueRequest(server, identity, &packet, 1)) aDEBUG_PRINT(aDEBUG_SERVER, "Failed to send packet out!\n");
}

// A message from a client: [identity, frame of packets].
void _serverWorker_broker_frontend(aServer* server) {
    zmsg_t* message = zmsg_recv(server->frontend);
    if (!message) return;
    zframe_t* identity = zmsg_first(message);
    zframe_t* content = zmsg_next(message);
    std::vector<aPacket> packets;
    if (zmsg_size(message) != 2 || !aServer_FrameToPackets(zframe_data(content), zframe_size(content), packets)) {
        aDEBUG_PRINT(aDEBUG_SERVER, "Bad content packet: dSize: %d\n", content ? int(zframe_size(content)) : -1);
        zmsg_destroy(&message);
        return;
    }
    const aServerIdentity client = sIdentity(identity);
    zmsg_destroy(&message);

    aServerBrokerState& state = *server->state;
    std::vector<aServerIdentity> departed;
    std::vector<aServerIdentity> evicted;
    aServerClients::Admission admission = state.clients.admit(
        client, aTime_GetMSTicks(), [server](const aServerIdentity& id) { return sGone(server, id); }, departed,
        evicted);
    for (const aServerIdentity& gone : departed) sForgetClient(server, gone);
    for (const aServerIdentity& idle : evicted) {
        aDEBUG_PRINT(aDEBUG_SERVER, "idle client loses its place\n");
        sForgetClient(server, idle);
        sRefuse(server, idle);
    }
    if (admission == aServerClients::Refused) {
        aDEBUG_PRINT(aDEBUG_SERVER, "no place for another client: refused\n");
        sRefuse(server, client);
        return;
    }
    for (const aPacket& packet : packets) sHandleRequest(server, client, packet);
    sUpdateCutShort(server);
}

// Packets from the module that answered no request in flight: late replies to requests
// given up, which then hold nothing back any more.
void sLatePackets(aServer* server, zframe_t* frame) {
    std::vector<aPacket> packets;
    if (!frame || zframe_size(frame) == 0 || !aServer_FrameToPackets(zframe_data(frame), zframe_size(frame), packets))
        return;
    for (const aPacket& packet : packets) {
        bool late = server->state->late.arrived(packet);
        aDEBUG_PRINT(aDEBUG_SERVER, "%s dropped\n", late ? "late reply" : "unexpected packet");
    }
}

// The sync thread's answer to the request in flight, or its report of late packets.
void _serverWorker_broker_sync(aServer* server) {
    zmsg_t* message = zmsg_recv(server->syncBrokerEnd);
    if (!message) return;
    aServerBrokerState& state = *server->state;
    zframe_t* command = zmsg_first(message);
    zframe_t* replies = zmsg_next(message);
    sLatePackets(server, zmsg_next(message));
    if (command && zframe_size(command) == aSERVER_CMD_SIZE && zframe_data(command)[0] == SERVER_CMD_LATE_PACKETS) {
        zmsg_destroy(&message);
        sDispatch(server);  // what those replies held back may go now
        return;
    }
    if (!state.busy) {
        aDEBUG_PRINT(aDEBUG_SERVER, "no id to pop\n");
    } else if (!command || zframe_size(command) != aSERVER_CMD_SIZE) {
        aDEBUG_PRINT(aDEBUG_SERVER, "Unknown Server cmd: %d\n", -1);
    } else if (zframe_data(command)[0] == SERVER_CMD_DROPPED_PACKET) {
        if (state.inflightReply) {
            // Unanswered: its reply may still come, and the client waits behind others.
            aDEBUG_PRINT(aDEBUG_SERVER, "dropping id: fifo size: %d\n", int(state.queues.size()));
            state.late.gaveUp(state.inflightRequest, aTime_GetMSTicks());
            if (state.inflightLive) state.queues.setSlow(state.inflight, true);
        }
    } else if (zframe_data(command)[0] == SERVER_CMD_INCOMING_PACKETS) {
        if (state.inflightLive) state.queues.setSlow(state.inflight, false);
        int err = state.inflightLive && replies
                      ? sSendToClient(server, state.inflight, zframe_data(replies), zframe_size(replies))
                      : 0;
        if (err != 0) {
            aDEBUG_PRINT(aDEBUG_SERVER, "failed to send sync message\n");
            if (err == EHOSTUNREACH) sForgetClient(server, state.inflight);
        }
    } else {
        aDEBUG_PRINT(aDEBUG_SERVER, "Unknown Server cmd: %d\n", zframe_data(command)[0]);
    }
    zmsg_destroy(&message);
    state.busy = false;
    sDispatch(server);
}

// A batch of stream samples, for every subscriber.
void _serverWorker_broker_streaming(aServer* server) {
    zframe_t* frame = zframe_recv(server->streamingReader);
    if (!frame) {
        aDEBUG_PRINT(aDEBUG_SERVER, "your content has no content!\n");
        return;
    }
    std::vector<aServerIdentity> gone;
    const uint64_t now = aTime_GetMSTicks();
    for (const aServerIdentity& subscriber : server->state->subscribers.all()) {
        int err = sSendToClient(server, subscriber, zframe_data(frame), zframe_size(frame));
        if (err == 0) server->state->clients.active(subscriber, now);
        if (err != 0) {
            aDEBUG_PRINT(aDEBUG_SERVER, "failed to send id\n");
            if (err == EHOSTUNREACH) gone.push_back(subscriber);
        }
    }
    for (const aServerIdentity& identity : gone) sForgetClient(server, identity);
    zframe_destroy(&frame);
}

void _serverWorker_broker(zsock_t* pipe, void* args) {
    aServer* server = static_cast<aServer*>(args);
    zpoller_t* poller = zpoller_new(pipe, server->syncBrokerEnd, server->frontend, server->streamingReader, nullptr);
    if (poller && server->beaconMode && server->discovery) zpoller_add(poller, server->discovery);
    zsock_signal(pipe, 0);

    bool running = poller != nullptr;
    while (running) {
        int wait = server->publishing ? kPublishingPollMS : kPollMS;
        // Wake up when a held request may go.
        uint64_t holdEnd = server->state->late.nextEnd();
        if (holdEnd != 0 && server->state->queues.size() > 0) {
            uint64_t now = aTime_GetMSTicks();
            wait = holdEnd <= now ? 0 : int(std::min<uint64_t>(uint64_t(wait), holdEnd - now));
        }
        void* which = zpoller_wait(poller, wait);
        zSysInterruptHandler_process();
        if (!which) {
            running = !zpoller_terminated(poller);
        } else if (which == server->streamingReader) {
            _serverWorker_broker_streaming(server);
        } else if (which == server->syncBrokerEnd) {
            _serverWorker_broker_sync(server);
        } else if (which == server->frontend) {
            _serverWorker_broker_frontend(server);
        } else if (which == server->discovery) {
            _serverWorker_broker_discovery(server);
        } else if (which == pipe) {
            zmsg_t* message = zmsg_recv(pipe);
            if (zActor_isSignal(message, kFlushSignal)) {
                aDEBUG_PRINT(aDEBUG_SERVER, "Flushing FIFO\n");
                server->state->queues.clear();
                server->state->inflightLive = false;
                sUpdateCutShort(server);
            } else {
                running = false;  // the stop signal, or the actor framework's $TERM
            }
            zmsg_destroy(&message);
        }
        if (server->beaconMode) _serverWorker_broker_silence(server);
        sDispatch(server);
    }
    zpoller_destroy(&poller);
    server->state->queues.clear();
    server->state->subscribers = aServerSubscribers();
    aDEBUG_PRINT(aDEBUG_SERVER, "broker task exit\n");
    zsock_signal(pipe, 0);
}

// ---- sync thread -------------------------------------------------------------------------

// Every request gets exactly one answer, so that the broker knows the sync thread is free:
// the command frame, the reply packets, and the packets that answered nothing (late).
void sSendOutcome(aServer* server, uint8_t code, uint16_t count, const std::vector<uint8_t>& replies,
                  const std::vector<uint8_t>& late) {
    const uint8_t command[aSERVER_CMD_SIZE] = {code, uint8_t(count >> 8), uint8_t(count)};
    zmsg_t* message = zmsg_new();
    bool built = message && zmsg_addmem(message, command, sizeof command) == 0 &&
                 zmsg_addmem(message, replies.data(), replies.size()) == 0 &&
                 zmsg_addmem(message, late.data(), late.size()) == 0;
    if (!built || zmsg_send(&message, server->syncActorEnd) != 0)
        aDEBUG_PRINT(aDEBUG_SERVER, "Failed to SENDY-SEND!\n");
    zmsg_destroy(&message);
}

// A packet from the module that answers nothing in flight: kept for the broker's report
// (up to a bound) and dropped.
void sLate(aPacket** packet, std::vector<uint8_t>& late) {
    if (late.size() < kMaxLateBytes) aServer_AppendWire(**packet, late);
    aPacket_Destroy(packet);
}

// Takes everything already waiting on the device link's inbound queue: none of it answers
// a request still to be sent.
void sDrainLate(aServer* server, std::vector<uint8_t>& late) {
    while (aPacket* packet = aLink_GetPacket(server->deviceLinkId)) sLate(&packet, late);
}

// Collects the reply to request in wire form: the packets that answer it, up to the last of
// a byte array, waiting up to 2000 ms for each; anything else that arrives goes to late. The
// wait ends sooner when the server is being stopped or the device link is gone, and when the
// broker asks to cut it short (after kShortWaitMS, while nothing has been answered).
uint16_t sCollectReply(aServer* server, zsock_t* pipe, const aPacket& request, std::vector<uint8_t>& replies,
                       std::vector<uint8_t>& late) {
    uint16_t count = 0;
    uint64_t start = aTime_GetMSTicks();
    for (;;) {
        uint64_t elapsed = aTime_GetMSTicks() - start;
        if (elapsed >= kReplyWaitMS) break;
        if (count == 0 && elapsed >= kShortWaitMS && server->cutShort) {
            aDEBUG_PRINT(aDEBUG_SERVER, "wait cut short: others are ready\n");
            break;
        }
        uint32_t slice = std::min<uint32_t>(kReplySliceMS, uint32_t(kReplyWaitMS - elapsed));
        aPacket* packet = aLink_AwaitPacket(server->deviceLinkId, slice);
        if (!packet) {
            if ((zsock_events(pipe) & ZMQ_POLLIN) || aLink_GetStatus(server->deviceLinkId) == INVALID_LINK) break;
            continue;
        }
        if (!aServer_IsReplyTo(request, *packet)) {
            sLate(&packet, late);
            continue;
        }
        aServer_AppendWire(*packet, replies);
        ++count;
        bool more = aServer_PacketContinues(*packet) && count < aServerPools::kMaxPackets;
        aPacket_Destroy(&packet);
        if (!more) break;
        start = aTime_GetMSTicks();
    }
    return count;
}

// A long write fills the device link's outbound queue faster than its writer empties it;
// the queue must never reach its limit, where it would drop what it holds.
void sWaitForRoom(aServer* server) {
    for (int waited = 0; waited < kOutboundWaitMS; ++waited) {
        if (aLink_GetOutboundLength(server->deviceLinkId) < kOutboundHighWater) return;
        aTime_MSSleep(1);
    }
}

void _serverWorker_syncCommands_syncBackend(aServer* server, zsock_t* pipe) {
    zmsg_t* message = zmsg_recv(server->syncActorEnd);
    if (!message) return;
    zframe_t* head = zmsg_first(message);
    const bool reply = head && zframe_size(head) == 1 && zframe_data(head)[0] != 0;
    std::vector<aPacket> packets;
    bool bad = !head || zframe_size(head) != 1;
    for (zframe_t* frame = zmsg_next(message); frame; frame = zmsg_next(message))
        bad = !aServer_FrameToPackets(zframe_data(frame), zframe_size(frame), packets) || bad;
    zmsg_destroy(&message);
    std::vector<uint8_t> replies;
    std::vector<uint8_t> late;
    if (bad || packets.empty()) {
        aDEBUG_PRINT(aDEBUG_SERVER, "bad-packet\n");
        sSendOutcome(server, SERVER_CMD_DROPPED_PACKET, 0, replies, late);
        return;
    }

    // Whatever is still queued is a late answer to a request that was given up: it must
    // not be taken for the answer to this one.
    sDrainLate(server, late);
    for (const aPacket& packet : packets) {
        if (packets.size() > 1) sWaitForRoom(server);
        aErr err = aLink_PutPacket(server->deviceLinkId, &packet);
        if (err != aErrNone) {
            aDEBUG_PRINT(aDEBUG_SERVER, "DROPPED PACKET!\n");
            aDEBUG_PRINT(aDEBUG_SERVER, "Failed to PUT packet: err: %d\n", int(err));
            sDump("packet:", packet);
            sSendOutcome(server, SERVER_CMD_DROPPED_PACKET, 0, replies, late);
            return;
        }
    }
    if (!reply) {
        aDEBUG_PRINT(aDEBUG_SERVER, "don't wait on this packet\n");
        sSendOutcome(server, SERVER_CMD_DROPPED_PACKET, 0, replies, late);
        return;
    }

    uint16_t count = sCollectReply(server, pipe, packets.back(), replies, late);
    if (count > 0) {
        sSendOutcome(server, SERVER_CMD_INCOMING_PACKETS, count, replies, late);
    } else {
        aDEBUG_PRINT(aDEBUG_SERVER, "Failed to AWAIT packet\n");
        sDump("request:", packets.back());
        sSendOutcome(server, SERVER_CMD_DROPPED_PACKET, 0, replies, late);
    }
}

// Between requests: packets that arrive now answer nothing in flight; the broker hears of
// them at once, so that a request their arrival no longer holds back can go.
void sReportLate(aServer* server) {
    std::vector<uint8_t> late;
    sDrainLate(server, late);
    if (!late.empty()) sSendOutcome(server, SERVER_CMD_LATE_PACKETS, 0, std::vector<uint8_t>(), late);
}

void _serverWorker_syncCommands(zsock_t* pipe, void* args) {
    aServer* server = static_cast<aServer*>(args);
    zpoller_t* poller = zpoller_new(pipe, server->syncActorEnd, nullptr);
    zsock_signal(pipe, 0);
    aDEBUG_PRINT(aDEBUG_SERVER, "sync task start\n");
    while (poller) {
        void* which = zpoller_wait(poller, kIdleCheckMS);
        zSysInterruptHandler_process();
        if (which == server->syncActorEnd) {
            _serverWorker_syncCommands_syncBackend(server, pipe);
        } else if (!which && !zpoller_terminated(poller)) {
            sReportLate(server);
        } else if (which == pipe) {
            zmsg_t* message = zmsg_recv(pipe);
            zmsg_destroy(&message);
            break;
        } else if (zpoller_terminated(poller)) {
            break;
        }
    }
    zpoller_destroy(&poller);
    aDEBUG_PRINT(aDEBUG_SERVER, "sync task exit\n");
    zsock_signal(pipe, 0);
}

// ---- stream forwarding -------------------------------------------------------------------

// Runs on the device link's reader thread for every packet: stream samples are collected
// and sent to the broker in batches, at the latest with the module's next heartbeat.
bool _streamingPacketFilter(const aPacket* packet, void* reference) {
    aServer* server = static_cast<aServer*>(reference);
    bool consumed = false;
    if (aUEI_isStreamPacket(packet)) {
        // A packet adds at most 30 bytes and the buffer is flushed above 4065: it fits.
        uint8_t* at = server->streamBuffer + server->streamLength;
        at[0] = packet->address;
        at[1] = packet->length;
        std::memcpy(at + 2, packet->data, packet->length);
        server->streamLength = uint16_t(server->streamLength + packet->length + 2);
        consumed = true;
    }
    const bool heartbeat = packet->length == 2 && packet->data[0] == cmdHEARTBEAT;
    if ((heartbeat || server->streamLength > kStreamFlushLimit) && server->streamLength > 0) {
        zmq_send(zsock_resolve(server->streamingWriter), server->streamBuffer, server->streamLength, ZMQ_DONTWAIT);
        server->streamLength = 0;
    }
    return consumed;
}

// ---- start and stop ----------------------------------------------------------------------

void _deinitServer(aServer* server) {
    aDEBUG_PRINT(aDEBUG_SERVER, "PIPE! - Task\n");
    if (server->localEndpoint) {
        zActor_withdrawLocal(server->interface, server->frontendPort);
        server->localEndpoint = false;
    }
    if (server->started) aLink_InstallUserPacketFilter(server->deviceLinkId, nullptr, nullptr);
    zActor_signalWaitDestroy(&server->sync);
    zActor_signalWaitDestroy(&server->broker);
    _stopDiscovery(server);
    zsock_destroy(&server->syncBrokerEnd);
    zsock_destroy(&server->syncActorEnd);
    zsock_destroy(&server->streamingReader);
    zsock_destroy(&server->streamingWriter);
    zsock_destroy(&server->frontend);
    server->state.reset();
    server->started = false;
    aDEBUG_PRINT(aDEBUG_SERVER, "server task exit\n");
}

bool _initServer(aServer* server) {
    server->state.reset(new (std::nothrow) aServerBrokerState);
    server->frontend = zsock_new(ZMQ_ROUTER);
    server->syncActorEnd = zsock_new(ZMQ_DEALER);
    server->syncBrokerEnd = zsock_new(ZMQ_DEALER);
    server->streamingWriter = zsock_new(ZMQ_DEALER);
    server->streamingReader = zsock_new(ZMQ_DEALER);
    if (!server->state || !server->frontend || !server->syncActorEnd || !server->syncBrokerEnd ||
        !server->streamingWriter || !server->streamingReader)
        return false;
    // A send to a client that has gone fails (and tells so) instead of vanishing; frames
    // larger than a client can legitimately send cost the client its connection.
    zsock_set_router_mandatory(server->frontend, 1);
    zsock_set_maxmsgsize(server->frontend, kMaxClientFrame);
    // The broker never waits on the sync thread.
    zsock_set_sndtimeo(server->syncBrokerEnd, 0);

    if (!_configureInterface(server)) return false;

    char endpoint[40] = "tcp://127.0.0.1:*";
    if (!server->localOnly) {
        char text[INET_ADDRSTRLEN];
        in_addr address{};
        address.s_addr = server->interface;
        if (!inet_ntop(AF_INET, &address, text, sizeof text)) return false;
        std::snprintf(endpoint, sizeof endpoint, "tcp://%s:*", text);
    }
    int port = zsock_bind(server->frontend, "%s", endpoint);
    server->frontendPort = port > 0 ? uint16_t(port) : 0;
    bool paired = zActor_pair(server->streamingReader, server->streamingWriter, "aServer-stream") &&
                  zActor_pair(server->syncBrokerEnd, server->syncActorEnd, "aServer-sync");
    if (server->frontendPort == 0 || !paired) {
        aDEBUG_PRINT(aDEBUG_SERVER, "Could not find open port\n");
        return false;
    }

    // A client in this process connects to the inproc endpoint instead, and spares its
    // requests and replies two trips through the TCP stack.
    char local[64];
    zActor_endpoint(local, sizeof local, "aServer-frontend");
    if (zsock_bind(server->frontend, "%s", local) == 0) {
        zActor_publishLocal(server->interface, server->frontendPort, local);
        server->localEndpoint = true;
    }

    server->broker = zactor_new(_serverWorker_broker, server);
    if (server->broker) server->sync = zactor_new(_serverWorker_syncCommands, server);
    if (!server->broker || !server->sync || !server->discovery) return false;

    if (aLink_InstallUserPacketFilter(server->deviceLinkId, _streamingPacketFilter, server) != aErrNone) return false;
    server->started = true;
    aLink_DrainPackets(server->deviceLinkId, sAll, nullptr);
    return true;
}

}  // namespace

// ---- interface ---------------------------------------------------------------------------

aServer* aServer_Create(uint32_t deviceLinkId, uint32_t interface, bool localOnly) {
    linkType type = 0;
    uint32_t serialNumber = 0;
    if (!aLink_GetModule(deviceLinkId, &type, &serialNumber)) {
        aDEBUG_PRINT(aDEBUG_SERVER, "Could not find device Item\n");
        return nullptr;
    }
    const aTransportRow* row = aTransport_Row(type);
    linkType served = row ? row->servedAs : 0;
    if (!served) {
        aDEBUG_PRINT(aDEBUG_SERVER, "Unhandled linkType: %d\n", int(type));
        return nullptr;
    }
    aServer* server = new (std::nothrow) aServer;
    if (!server) return nullptr;
    server->deviceLinkId = deviceLinkId;
    server->serialNumber = serialNumber;
    server->serverLinkType = served;
    server->localOnly = localOnly;
    server->interface = interface == 0 ? sLoopback() : interface;
    server->tag = kServerTag;
    return server;
}

aErr aServer_Start(aServer* server) {
    if (!sValid(server)) return aErrParam;
    if (server->broker) return aErrNone;
    if (!_initServer(server)) {
        _deinitServer(server);
        return aErrResource;
    }
    return aErrNone;
}

aErr aServer_GetPort(aServer* server, uint16_t* port) {
    if (!sValid(server) || !port) return aErrParam;
    *port = server->frontendPort;
    return aErrNone;
}

aErr aServer_GetInterface(aServer* server, uint32_t* interface) {
    if (!sValid(server) || !interface) return aErrParam;
    *interface = server->interface;
    return aErrNone;
}

aErr aServer_SetModuleAddress(aServer* server, uint8_t address) {
    if (!sValid(server)) return aErrParam;
    server->moduleAddress = address;
    return aErrNone;
}

aErr aServer_SetModel(aServer* server, uint8_t model) {
    if (!sValid(server)) return aErrParam;
    server->model = model;
    return aErrNone;
}

aErr aServer_FlushFIFO(aServer* server) {
    if (!sValid(server)) return aErrParam;
    std::lock_guard<std::mutex> lock(server->pipeLock);
    if (server->broker) zsock_signal(server->broker, kFlushSignal);
    return aErrNone;
}

aErr aServer_Destroy(aServer** server) {
    if (!server || !sValid(*server)) {
        if (server) *server = nullptr;
        return aErrParam;
    }
    aServer* record = *server;
    *server = nullptr;
    {
        std::lock_guard<std::mutex> lock(record->pipeLock);
        _deinitServer(record);
    }
    record->tag = 0;
    delete record;
    return aErrNone;
}
