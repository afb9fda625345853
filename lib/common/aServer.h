// Link-sharing server: serves one device link (USB, TCP/IP or serial) to several clients
// over ZeroMQ. Clients send packets to the frontend (a ROUTER socket on TCP); a broker
// thread queues their requests, a sync thread passes them to the module one at a time and
// hands each reply back to the client that asked, stream samples go to the clients that
// enabled streaming, and multi-packet UEI writes reach the module in one piece. A third
// thread answers discovery: UDP beacons on a network interface, or multicast probes on
// 127.0.0.1 for a server that accepts local clients only.
//
// aLink_CreateServer (aLinkSharing.h) creates servers; the device link owns its server and
// destroys it with itself.
#pragma once
#include <cstddef>
#include <cstdint>

#include "aError.h"

typedef struct aServer aServer;

// A server record for the device link (nothing runs yet), or null when there is no link
// with that id or it is not a USB, TCP/IP or serial link. interface: IPv4 address in
// network byte order to serve on (0 is taken as 127.0.0.1); localOnly: accept clients on
// 127.0.0.1 only.
aServer* aServer_Create(uint32_t deviceLinkId, uint32_t interface, bool localOnly);
// Binds the sockets and starts the threads; aErrResource when that fails.
aErr aServer_Start(aServer* server);
// The frontend's TCP port and the interface in use (network byte order).
aErr aServer_GetPort(aServer* server, uint16_t* port);
aErr aServer_GetInterface(aServer* server, uint32_t* interface);
// The module's address and model; discovery is answered only once the model is non-zero.
aErr aServer_SetModuleAddress(aServer* server, uint8_t address);
aErr aServer_SetModel(aServer* server, uint8_t model);
// Replies to every request queued so far are discarded instead of delivered.
aErr aServer_FlushFIFO(aServer* server);
// Stops the threads, closes the sockets, frees the record and nulls the pointer.
aErr aServer_Destroy(aServer** server);
