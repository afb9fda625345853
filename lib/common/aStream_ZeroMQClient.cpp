// Byte stream of a link-sharing client: a DEALER socket connected to the server's frontend.
// A ZeroMQ socket belongs to one thread, so a small broker thread alone talks to the
// server; the link's writer hands it frames through the outgoing pair and its reader takes
// frames from the incoming pair. The pairs use inproc endpoints, out of reach of other
// programs.
//
// A server without a place for another client answers with the frame [0]: from then on the
// stream fails every read and write, so that the link stops at once instead of waiting for
// replies that never come.
#include <arpa/inet.h>
#include <czmq.h>

#include <atomic>
#include <cstdio>
#include <new>

#include "aLinkDebug.h"
#include "aStream.h"
#include "aTime.h"
#include "zActor.h"
#include "zSysInterruptHandler.h"

namespace {

constexpr uint16_t kClientTag = 0xC11E;
constexpr int kBrokerPollMS = 1000;
constexpr int kSendAttempts = 100;
constexpr int kSendRetryMS = 1;

struct ClientStream {
    uint16_t tag = kClientTag;
    zsock_t* server = nullptr;          // broker thread
    zsock_t* outgoingWriter = nullptr;  // the link's writer thread
    zsock_t* outgoingReader = nullptr;  // broker thread
    zsock_t* incomingReader = nullptr;  // the link's reader thread
    zsock_t* incomingWriter = nullptr;  // broker thread
    zactor_t* broker = nullptr;
    zpoller_t* poller = nullptr;  // on the incoming reader
    zframe_t* current = nullptr;  // the frame being read
    size_t offset = 0;
    size_t size = 0;
    std::atomic<bool> refused{false};  // the server has no place for this client
};

bool sValid(const ClientStream* client) { return client && client->tag == kClientTag && client->server; }

// Sends a frame without waiting, retrying while the peer's queue is full.
bool sSendRetrying(zsock_t* socket, zframe_t* frame, const char* failure) {
    for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
        if (zframe_send(&frame, socket, ZFRAME_REUSE | ZFRAME_DONTWAIT) == 0) return true;
        aDEBUG_PRINT(aDEBUG_CLIENT, failure, zmq_errno());
        aTime_MSSleep(kSendRetryMS);
    }
    return false;
}

void _broker_task(zsock_t* pipe, void* args) {
    ClientStream* client = static_cast<ClientStream*>(args);
    zpoller_t* poller = zpoller_new(pipe, client->server, client->outgoingReader, nullptr);
    zsock_signal(pipe, 0);
    while (poller) {
        void* which = zpoller_wait(poller, kBrokerPollMS);
        zSysInterruptHandler_process();
        if (which == client->server) {
            zframe_t* frame = zframe_recv(client->server);
            if (frame) sSendRetrying(client->incomingWriter, frame, "Client send error Frontend->incomming: %d\n");
            zframe_destroy(&frame);
        } else if (which == client->outgoingReader) {
            zframe_t* frame = zframe_recv(client->outgoingReader);
            if (frame && zframe_send(&frame, client->server, ZFRAME_REUSE | ZFRAME_DONTWAIT) != 0)
                aDEBUG_PRINT(aDEBUG_CLIENT, "Client send error Frontend->client: %d\n", zmq_errno());
            zframe_destroy(&frame);
        } else if (which == pipe || zpoller_terminated(poller)) {
            break;
        }
    }
    zpoller_destroy(&poller);
    aDEBUG_PRINT(aDEBUG_CLIENT, "Client task exit\n");
    zsock_signal(pipe, 0);
}

aErr _sZeroMQStreamGet(uint8_t* byte, void* reference) {
    ClientStream* client = static_cast<ClientStream*>(reference);
    if (!sValid(client)) return aErrParam;
    if (client->refused) return aErrConnection;
    while (!client->current) {
        // A short wait, as for sockets: the link's reader checks between reads whether
        // it has been asked to stop.
        void* which = zpoller_wait(client->poller, aStreamReadWaitMS);
        if (!which) return zpoller_terminated(client->poller) ? aErrUnknown : aErrNotReady;
        if (which != client->incomingReader) return aErrUnknown;
        client->current = zframe_recv(client->incomingReader);
        if (!client->current) return aErrIO;
        client->offset = 0;
        client->size = zframe_size(client->current);
        if (client->size == 1 && zframe_data(client->current)[0] == aSERVER_REFUSED) {
            aDEBUG_PRINT(aDEBUG_CLIENT, "Client refused by the server\n");
            zframe_destroy(&client->current);
            client->size = 0;
            client->refused = true;
            return aErrConnection;
        }
        if (client->size == 0) zframe_destroy(&client->current);  // an empty frame carries nothing
    }
    *byte = zframe_data(client->current)[client->offset++];
    if (client->offset == client->size) {
        zframe_destroy(&client->current);
        client->offset = 0;
        client->size = 0;
    }
    return aErrNone;
}

aErr _sZeroMQStreamPut(uint8_t, void*) { return aErrUnimplemented; }

// The frame is dropped when the broker cannot take it after every attempt; the request is
// then lost like one the module does not answer, and the caller's wait for a reply times
// out, so the write itself reports success.
aErr _sZeroMQStreamWrite(const uint8_t* data, size_t count, void* reference) {
    ClientStream* client = static_cast<ClientStream*>(reference);
    if (!sValid(client) || !data) return aErrParam;
    if (client->refused) return aErrConnection;
    zframe_t* frame = zframe_new(data, count);
    if (!frame) return aErrMemory;
    sSendRetrying(client->outgoingWriter, frame, "--Client send error outgoing->frontend: %d\n");
    zframe_destroy(&frame);
    return aErrNone;
}

void sFree(ClientStream* client) {
    zActor_signalWaitDestroy(&client->broker);
    zpoller_destroy(&client->poller);
    zsock_destroy(&client->server);
    zsock_destroy(&client->incomingReader);
    zsock_destroy(&client->outgoingWriter);
    zsock_destroy(&client->incomingWriter);
    zsock_destroy(&client->outgoingReader);
    zframe_destroy(&client->current);
    client->tag = 0;
    delete client;
}

aErr _sZeroMQStreamDelete(void* reference) {
    ClientStream* client = static_cast<ClientStream*>(reference);
    if (!sValid(client)) return aErrIO;
    aDEBUG_PRINT(aDEBUG_CLIENT, "Client delete: start\n");
    sFree(client);
    aDEBUG_PRINT(aDEBUG_CLIENT, "Client delete: end\n");
    return aErrNone;
}

// Two DEALER sockets joined over a fresh inproc endpoint, the first one bound.
aErr sPair(zsock_t** bound, zsock_t** connected, const char* what, const char* failure) {
    *bound = zsock_new(ZMQ_DEALER);
    *connected = zsock_new(ZMQ_DEALER);
    if (!*bound || !*connected) return aErrMemory;
    if (!zActor_pair(*bound, *connected, what)) {
        aDEBUG_PRINT(aDEBUG_CLIENT, "%s", failure);
        return aErrConnection;
    }
    return aErrNone;
}

aErr sBuild(ClientStream* client, uint32_t address, uint16_t port) {
    aErr err = sPair(&client->outgoingWriter, &client->outgoingReader, "aStream-client-out",
                     "client: outgoing connecting fail\n");
    if (err == aErrNone)
        err = sPair(&client->incomingReader, &client->incomingWriter, "aStream-client-in",
                    "client: incoming connecting fail\n");
    if (err != aErrNone) return err;

    client->server = zsock_new(ZMQ_DEALER);
    if (!client->server) return aErrMemory;
    char text[INET_ADDRSTRLEN];
    in_addr in{};
    in.s_addr = address;
    if (!inet_ntop(AF_INET, &in, text, sizeof text)) return aErrConnection;
    char endpoint[64];
    // A server of this process is reached without the TCP stack.
    if (!zActor_localEndpoint(address, port, endpoint, sizeof endpoint))
        std::snprintf(endpoint, sizeof endpoint, "tcp://%s:%d", text, int(port));
    aDEBUG_PRINT(aDEBUG_CLIENT, "aStream_CreateClient address: %s\n", text);
    int rc = port == 0 ? -1 : zsock_connect(client->server, "%s", endpoint);
    if (rc != 0) {
        aDEBUG_PRINT(aDEBUG_CLIENT, "Error connecting to socket: %d(rc)\n", rc);
        return aErrConnection;
    }
    aDEBUG_PRINT(aDEBUG_CLIENT, "Client connected to port: %d - rc: %d\n", int(port), rc);

    client->poller = zpoller_new(client->incomingReader, nullptr);
    if (!client->poller) return aErrMemory;
    client->broker = zactor_new(_broker_task, client);
    return client->broker ? aErrNone : aErrResource;
}

}  // namespace

aErr aStream_CreateClient(uint32_t address, uint16_t port, aStream** stream) {
    if (!stream) return aErrParam;
    *stream = nullptr;
    ClientStream* client = new (std::nothrow) ClientStream;
    if (!client) return aErrMemory;
    aErr err = sBuild(client, address, port);
    if (err == aErrNone) {
        *stream =
            aStream_Create(_sZeroMQStreamGet, _sZeroMQStreamPut, _sZeroMQStreamWrite, _sZeroMQStreamDelete, client);
        if (!*stream) err = aErrResource;
    }
    if (err != aErrNone) sFree(client);
    return err;
}
