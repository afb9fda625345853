// The link-sharing server's record, shared by its sockets-and-threads source and its
// discovery source.
#pragma once
#include <czmq.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "aLinkSpec.h"
#include "aServer.h"
#include "aServer_Broker.h"

constexpr size_t kServerStreamBufferSize = 4096;

// What only the broker thread touches.
struct aServerBrokerState {
    aServerClients clients;
    aServerQueues queues;
    aServerSubscribers subscribers;
    aServerPools pools;
    aServerLate late;
    bool busy = false;           // a request is with the sync thread
    aServerIdentity inflight;    // whose it is
    aPacket inflightRequest{};   // its (last) packet
    bool inflightLive = false;   // false: its client has gone, or was flushed
    bool inflightReply = false;  // the module answers it
};

struct aServer {
    uint16_t tag = 0;
    uint32_t deviceLinkId = 0;
    uint32_t serialNumber = 0;      // of the served module
    std::atomic<uint8_t> model{0};  // 0 until known: no discovery answers
    std::atomic<uint8_t> moduleAddress{0};
    linkType serverLinkType = 0;  // TOVNET_USB, TOVNET_TCPIP or TOVNET_SERIAL
    bool localOnly = true;
    uint32_t interface = 0;  // network byte order
    bool started = false;
    bool localEndpoint = false;  // registered for clients in this process

    // Discovery (broker thread only, once started).
    int64_t lastPublish = 0;
    bool publishing = false;
    bool beaconMode = false;
    uint32_t beaconHost = 0;  // the address announced, network byte order

    // Set by the broker while the request at the module belongs to a slow client (or to one
    // that has gone) and another client has a request ready: the sync thread then waits for
    // the reply only briefly.
    std::atomic<bool> cutShort{false};

    zactor_t* broker = nullptr;
    zactor_t* sync = nullptr;
    zactor_t* discovery = nullptr;  // zbeacon, or the multicast responder
    std::mutex pipeLock;            // callers signalling the broker

    std::atomic<uint16_t> frontendPort{0};
    zsock_t* frontend = nullptr;      // ROUTER: the clients
    zsock_t* syncActorEnd = nullptr;  // DEALER pair between broker and sync thread
    zsock_t* syncBrokerEnd = nullptr;
    zsock_t* streamingWriter = nullptr;  // DEALER pair from the device link's reader to the broker
    zsock_t* streamingReader = nullptr;

    // Stream samples collected since the last flush (device link's reader thread only).
    uint8_t streamBuffer[kServerStreamBufferSize];
    uint16_t streamLength = 0;

    std::unique_ptr<aServerBrokerState> state;
};

// Discovery answering (aServer_Beacon.cpp).
// Chooses beacon or multicast mode and starts the discovery actor; false on failure.
bool _configureInterface(aServer* server);
// The specifier the server announces.
linkSpec _createNetworkSpec(aServer* server);
// The beacon actor has a message (broker thread).
void _serverWorker_broker_discovery(aServer* server);
// Silences a beacon that has published for long enough (broker thread).
void _serverWorker_broker_silence(aServer* server);
void _stopDiscovery(aServer* server);
