// Link-sharing server: answering discovery. A server on a network interface answers the
// discovery beacon with a UDP beacon of its own carrying its link specifier; a server for
// local clients only answers multicast probes on 127.0.0.1 instead. Nothing is answered
// until the module's model is known.
#include <arpa/inet.h>
#include <czmq.h>

#include <cstring>

#include "aDiscovery.h"
#include "aLinkDebug.h"
#include "aMulticast.h"
#include "aServerInternal.h"
#include "zActor.h"
#include "zBeaconInterface.h"
#include "zSysInterruptHandler.h"

namespace {

using namespace aTovnetDiscovery;
constexpr int64_t kPublishTimeMS = 2000;  // answers go out this long after the request heard
constexpr int kPortTries = 50;
// Bounds each poll so that the interrupt handler runs at least once a second, even without
// traffic.
constexpr int kResponderPollMS = 1000;

uint32_t sLoopback() { return htonl(INADDR_LOOPBACK); }

bool _isDiscoveryConfigured(aServer* server) { return server->model != 0; }

// Sends the beacon its port and gets back the hostname it will use, which must parse as an IPv4
// address. Only then is the prefix subscription made, a receive timeout set and the address kept
// as the one to announce.
bool _configureBeacon(aServer* server, zactor_t* beacon) {
    zsock_send(beacon, "si", "CONFIGURE", kBeaconPort);
    char* host = zstr_recv(beacon);
    aDEBUG_PRINT(aDEBUG_SERVER, "Beacon hostname(Server): %s - Port: %d\n", host ? host : "", kBeaconPort);
    in_addr address{};
    bool usable = host && inet_pton(AF_INET, host, &address) == 1;
    zstr_free(&host);
    if (!usable) return false;
    zsock_send(beacon, "sb", "SUBSCRIBE", kBeaconPrefix, kBeaconPrefixSize);
    zsock_set_rcvtimeo(beacon, kBeaconReceiveTimeoutMS);
    server->beaconHost = address.s_addr;
    return true;
}

bool _createBeacon(aServer* server, const char* interface) {
    if (!zBeaconInterface_setAndLock(interface)) return false;
    aDEBUG_PRINT(aDEBUG_SERVER, "Setting interface for user: (s)%s - (i)%d\n", interface, int(server->interface));
    // czmq reads the interface setting when the beacon is configured, so the beacon is
    // configured before the lock is given back.
    zactor_t* beacon = zactor_new(zbeacon, nullptr);
    bool configured = beacon && _configureBeacon(server, beacon);
    // Unlocked on both outcomes, after configuration, so a failed beacon is destroyed without the
    // lock held.
    zBeaconInterface_unlock();
    if (!configured) {
        zactor_destroy(&beacon);
        return false;
    }
    server->discovery = beacon;
    return true;
}

// Accepts only a datagram of exactly 4 bytes equal to kProbeRequest. The 8-byte buffer makes a
// longer datagram show as 5 to 8 bytes, so it is rejected.
void sAnswerProbe(aServer* server, aMulticast* requests, aMulticast* replies) {
    uint8_t request[8];
    int received = aMulticast_Receive(requests, request, sizeof request);
    uint32_t value = 0;
    if (received == 4) std::memcpy(&value, request, sizeof value);
    if (received != 4 || value != kProbeRequest) {
        aDEBUG_PRINT(aDEBUG_SERVER, "We something else on multicast\n");
        return;
    }
    aDEBUG_PRINT(aDEBUG_SERVER, "We got the multicast magic value\n");
    linkSpec specifier = _createNetworkSpec(server);
    if (!_isDiscoveryConfigured(server)) {
        aDEBUG_PRINT(aDEBUG_SERVER, "Discovery not allowed (Multicast), model not set.\n");
        return;
    }
    int sent = aMulticast_Send(replies, &specifier, sizeof specifier);
    aDEBUG_PRINT(aDEBUG_SERVER, "Sent: %d to the reply port\n", sent);
}

// The multicast responder: holds the first free request port 9850 + offset on 127.0.0.1
// and answers each probe there with the specifier on port 9950 + offset.
void _serverWorker_multicastDiscovery(zsock_t* pipe, void* args) {
    aServer* server = static_cast<aServer*>(args);
    aDEBUG_PRINT(aDEBUG_SERVER, "multicast task start\n");
    const uint32_t group = inet_addr(kProbeGroup);
    aMulticast* requests = nullptr;
    aMulticast* replies = nullptr;
    int offset = -1;
    // The inner loop takes the first request port that binds, skipping ports that other servers
    // hold; the reply socket then uses the same offset. Example: with kProbeRequestPort + 0 and +
    // 1 taken, the offset is 2 and replies go to kProbeReplyPort + 2. If the reply socket fails,
    // the pair is dropped and the scan is retried, up to kPortTries times.
    for (int attempt = 0; attempt < kPortTries && !replies; ++attempt) {
        for (int i = 0; i < kProbePorts && !requests; ++i) {
            requests = aMulticast_Create(sLoopback(), group, uint16_t(kProbeRequestPort + i), false);
            offset = i;
        }
        if (!requests) break;
        replies = aMulticast_Create(sLoopback(), group, uint16_t(kProbeReplyPort + offset), true);
        if (!replies) aMulticast_Destroy(&requests);
    }
    if (!replies) offset = -1;  // no port pair: the responder waits for its stop and answers nothing
    aDEBUG_PRINT(aDEBUG_SERVER, "Discovery port offset: %d\n", offset);
    // zactor_new waits for this signal, so creating the actor returns only after the port pair is
    // settled.
    zsock_signal(pipe, 0);

    zmq_pollitem_t items[2] = {{zsock_resolve(pipe), 0, ZMQ_POLLIN, 0},
                               {nullptr, aMulticast_GetDescriptor(requests), ZMQ_POLLIN, 0}};
    for (;;) {
        // Without a request socket, only the pipe is polled.
        int ready = zmq_poll(items, requests ? 2 : 1, kResponderPollMS);
        bool uninterrupted = zSysInterruptHandler_process();
        // A poll error ends the loop, except an EINTR for which zSysInterruptHandler_process
        // returns true.
        if (ready < 0 && (!uninterrupted || zmq_errno() != EINTR)) break;
        // Any message on the pipe means stop; it is read and dropped.
        if (items[0].revents & ZMQ_POLLIN) {
            zmsg_t* message = zmsg_recv(pipe);
            zmsg_destroy(&message);
            break;
        }
        if (ready > 0 && (items[1].revents & ZMQ_POLLIN)) sAnswerProbe(server, requests, replies);
    }
    aMulticast_Destroy(&requests);
    aMulticast_Destroy(&replies);
    aDEBUG_PRINT(aDEBUG_SERVER, "multicast task exit\n");
    // The second signal answers the stopping side, which _stopDiscovery waits for through
    // zActor_signalWaitDestroy.
    zsock_signal(pipe, 0);
}

void _serverWorker_broker_beacon(aServer* server, const linkSpec& specifier) {
    char* sender = zstr_recv(server->discovery);
    zframe_t* content = sender ? zframe_recv(server->discovery) : nullptr;
    // Only a content frame that starts with kBeaconPrefix counts; while a publish is running,
    // further requests change nothing.
    bool request = content && zframe_size(content) >= kBeaconPrefixSize &&
                   std::memcmp(zframe_data(content), kBeaconPrefix, kBeaconPrefixSize) == 0;
    if (request && !server->publishing) {
        zsock_send(server->discovery, "sbi", "PUBLISH", &specifier, sizeof specifier, kBeaconIntervalMS);
        server->lastPublish = zclock_mono();
        server->publishing = true;
    }
    zframe_destroy(&content);
    zstr_free(&sender);
}

}  // namespace

// The router fields stay zero; the address is beaconHost and the port is the frontend's, as far as
// each is set so far.
linkSpec _createNetworkSpec(aServer* server) {
    linkSpec specifier{};
    specifier.type = server->serverLinkType;
    specifier.serialNumber = server->serialNumber;
    specifier.module = server->moduleAddress;
    specifier.model = server->model;
    specifier.ipAddress = server->beaconHost;
    specifier.ipPort = server->frontendPort;
    aDEBUG_PRINT(aDEBUG_BEACON, "Creating Network Spec: Address: %d, Port: %d\n", int(specifier.ipAddress),
                 int(specifier.ipPort));
    return specifier;
}

bool _configureInterface(aServer* server) {
    uint32_t interfaces[kMaxInterfaces];
    size_t count = aDiscovery_GetIPv4Interfaces(interfaces, kMaxInterfaces);
    aDEBUG_PRINT(aDEBUG_DISCOVERY, "_configureInterface found count: %d\n", int(count));
    // Beacon mode needs a server that is not local-only and at least one interface. A 0 or
    // loopback interface becomes the first one found, and a failed text conversion ends setup.
    if (!server->localOnly && count > 0) {
        if (server->interface == 0 || server->interface == sLoopback()) server->interface = interfaces[0];
        char text[INET_ADDRSTRLEN];
        if (aDiscovery_ConvertIPv4Interface(server->interface, text, sizeof text) == 0) return false;
        server->beaconMode = true;
        return _createBeacon(server, text);
    }
    server->beaconMode = false;
    server->beaconHost = sLoopback();
    server->discovery = zactor_new(_serverWorker_multicastDiscovery, server);
    return server->discovery != nullptr;
}

void _serverWorker_broker_discovery(aServer* server) {
    linkSpec specifier = _createNetworkSpec(server);
    // Without a model, the whole waiting message is still read and dropped so that it does not
    // stay queued on the actor.
    if (!_isDiscoveryConfigured(server)) {
        zmsg_t* message = zmsg_recv(server->discovery);
        zmsg_destroy(&message);
        aDEBUG_PRINT(aDEBUG_SERVER, "Discovery not allowed (beacon), model not set.\n");
        return;
    }
    _serverWorker_broker_beacon(server, specifier);
}

void _serverWorker_broker_silence(aServer* server) {
    // Example: a PUBLISH at 1000 ms stays on at 3000 ms and is silenced at 3001 ms. Clearing
    // publishing lets the next request publish again.
    if (!server->publishing || zclock_mono() - server->lastPublish <= kPublishTimeMS) return;
    zstr_sendx(server->discovery, "SILENCE", nullptr);
    server->publishing = false;
    aDEBUG_PRINT(aDEBUG_SERVER, "Beacon silenced\n");
}

void _stopDiscovery(aServer* server) {
    // The multicast responder ends with a signal of its own, so it is stopped by a call that waits
    // for that signal.
    if (server->beaconMode)
        zactor_destroy(&server->discovery);
    else
        zActor_signalWaitDestroy(&server->discovery);
}
