// The library's czmq actors (link-sharing server and client): stopping them, and the
// inproc socket pairs that join them to the threads they serve. An actor ends its loop on
// any message on its pipe and signals the pipe once more on its way out.
#pragma once
#include <czmq.h>

#include <cstddef>
#include <cstdint>

// Writes a fresh inproc endpoint name ("inproc://" what and a number never used before).
void zActor_endpoint(char* buffer, size_t size, const char* what);
// Binds a fresh inproc endpoint on one socket and connects the other to it.
bool zActor_pair(zsock_t* bound, zsock_t* connected, const char* what);

// Inproc endpoints on which the link-sharing servers of this process also take clients,
// by the address (IPv4, network byte order) and port their frontend listens on: a client
// in the same process connects there instead of through the TCP stack.
void zActor_publishLocal(uint32_t address, uint16_t port, const char* endpoint);
void zActor_withdrawLocal(uint32_t address, uint16_t port);
// The endpoint published for address and port; false when there is none (or size is short).
bool zActor_localEndpoint(uint32_t address, uint16_t port, char* endpoint, size_t size);

// Signals the actor to stop and waits (250 ms) for its last signal, then destroys it and
// nulls the pointer. An actor that does not answer in time is still destroyed, which
// waits for it.
void zActor_signalWaitDestroy(zactor_t** actor);
// True when the message is the 8-byte frame zsock_signal sends, with this status.
bool zActor_isSignal(zmsg_t* message, uint8_t status);
