// Stopping the library's czmq actors. An actor of the link-sharing server or client ends
// its loop on any message on its pipe and signals the pipe once more on its way out.
#pragma once
#include <czmq.h>

#include <cstdint>

// Signals the actor to stop and waits (250 ms) for its last signal, then destroys it and
// nulls the pointer. An actor that does not answer in time is still destroyed, which
// waits for it.
void zActor_signalWaitDestroy(zactor_t** actor);
// True when the message is the 8-byte frame zsock_signal sends, with this status.
bool zActor_isSignal(zmsg_t* message, uint8_t status);
