// Thread-safe packet queues addressed by integer handles. A handle that outlives its
// queue is harmless, and a queue can be destroyed while other threads wait on it.
#pragma once
#include <cstdint>
#include "aError.h"
#include "aPacket.h"

// Never 0; never reused until the 64-bit counter wraps.
typedef uint64_t aPacketFifoHandle;

// The put that would make the queue longer than this empties it instead.
#define aPACKETFIFO_MAX_PACKETS 1000

// 0 when allocation fails.
aPacketFifoHandle aPacketFifo_Create();
// Unregisters the queue, frees its packets, wakes every waiter and sets *handle to 0.
aErr aPacketFifo_Destroy(aPacketFifoHandle* handle);

// Appends a copy; the caller keeps its packet.
aErr aPacketFifo_Put(aPacketFifoHandle handle, const aPacket* packet);

// The removing operations return a packet the caller owns, or null when there is none,
// the wait timed out, the queue was destroyed or the handle is not registered.
aPacket* aPacketFifo_Get(aPacketFifoHandle handle);
aPacket* aPacketFifo_Await(aPacketFifoHandle handle, uint32_t milliseconds);
// The filter runs with the queue locked: it must not call back into the same queue.
aPacket* aPacketFifo_GetFirst(aPacketFifoHandle handle, aPacketFilter filter, void* reference);
// Offers each packet to the filter at most once per call.
aPacket* aPacketFifo_AwaitFirst(aPacketFifoHandle handle, aPacketFilter filter, void* reference, uint32_t milliseconds);
// Whether a waiter goes on waiting; runs with the queue locked.
typedef bool (*aPacketFifoCondition)(void* reference);
// aPacketFifo_AwaitFirst that also gives up (null) once the condition no longer holds. The
// condition is checked at the start, whenever a packet comes and after aPacketFifo_Wake:
// whatever makes it false calls aPacketFifo_Wake afterwards.
aPacket* aPacketFifo_AwaitFirstWhile(aPacketFifoHandle handle, aPacketFilter filter, void* reference,
                                     uint32_t milliseconds, aPacketFifoCondition condition, void* conditionReference);
// Has every waiter check its condition again.
aErr aPacketFifo_Wake(aPacketFifoHandle handle);

// Removes and frees every packet the filter accepts; the rest keep their order.
uint32_t aPacketFifo_DrainPackets(aPacketFifoHandle handle, aPacketFilter filter, void* reference);
uint32_t aPacketFifo_GetLength(aPacketFifoHandle handle);
