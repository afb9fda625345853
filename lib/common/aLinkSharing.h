// Links through a link-sharing server: a client link to a server, and a server put in front
// of a device link. These join the link table (aLink.h) and the server (aServer.h); the link
// engine itself knows a server only by the destroy callback of the link it serves.
#pragma once
#include <cstdint>

#include "aLink.h"

// Client link to a link-sharing server (address: IPv4 in network byte order), or, with a
// non-zero ref, one more use of that existing link. Connecting does not wait for the server.
uint32_t aLink_CreateClient(uint32_t address, uint16_t port, uint32_t ref);
// Puts a link-sharing server in front of an existing USB, TCP/IP or serial link and
// returns a client link through it; port and interface receive where the server listens.
// The client link holds the device link's use: destroying it tears down the device link
// and its server. 0 on failure; the device link is then left as it was.
uint32_t aLink_CreateServer(uint32_t deviceLinkId, uint16_t* port, uint32_t* interface, bool localOnly);
