// UDP multicast sockets for the local-host server probe: a receiver bound to the group's
// port (without address reuse, so a port can have only one receiver) or a sender.
#pragma once
#include <cstddef>
#include <cstdint>

typedef struct aMulticast aMulticast;

// interface and group are IPv4 addresses in network byte order; an interface of 0 or
// 127.0.0.1 means 127.0.0.1. Null when the socket cannot be made, bound or configured.
aMulticast* aMulticast_Create(uint32_t interface, uint32_t group, uint16_t port, bool sender);
// Sends to the group and port: the byte count or -1; -2 for a null socket, -3 for a receiver.
int aMulticast_Send(aMulticast* socket, const void* data, size_t count);
// Receives one datagram (1 s timeout): the byte count or -1; -2 for a null socket, -3 for a sender.
int aMulticast_Receive(aMulticast* socket, void* buffer, size_t size);
// The socket's descriptor, for waiting on it beside other sources; -1 for a null socket.
int aMulticast_GetDescriptor(const aMulticast* socket);
// Closes and frees the socket and nulls the pointer: 0, or -2 for a null socket.
int aMulticast_Destroy(aMulticast** socket);
