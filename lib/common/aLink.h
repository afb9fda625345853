// Link engine: the host's live connections to modules, kept in a process-wide table and
// addressed by non-zero ids. Each running link has a reader thread (bytes to packets,
// synchronisation, heartbeat answers, user filter, inbound queue) and a writer thread
// (outbound queue to the stream). Links are shared by use count.
#pragma once
#include <cstdint>

#include "aError.h"
#include "aLinkSpec.h"
#include "aPacket.h"
#include "aStream.h"

// Link status (aLink_GetStatus). 7 is never produced.
enum : uint32_t {
    STOPPED = 0,   // initialised with a stream, or stopped
    STARTING = 1,  // threads being started
    RUNNING = 2,   // reader running and synchronised
    STOPPING = 3,
    SYNCING = 4,       // synchronisation handshake in progress
    INVALID_LINK = 5,  // initialised without a stream, or an id not in the table
    IO_ERROR = 6,      // the last stream read failed
    FAILED = 8,        // queueing a received packet failed
};

// Creating returns the link id, or 0 on failure. A second create for the same module
// (serial number and kind) adds a use of the existing link. Client links and servers of
// link sharing are made by aLinkSharing.h.

// The link the specifier names, over its kind's transport (aTransport.h); a kind a
// link-sharing server announces makes a new client link to the server at the specifier's
// address and port. 0 as well for a kind no transport has.
uint32_t aLink_CreateFromSpec(const linkSpec* specifier);
uint32_t aLink_CreateUSB(uint32_t serialNumber);
// address: IPv4 in network byte order.
uint32_t aLink_CreateTCPIP(uint32_t serialNumber, uint32_t address, uint16_t port);
// baudRate: 2400, 4800, 9600, 19200, 38400, 57600, 115200 or 230400; a device path of 100
// characters or more does not fit a link specifier and gives no link.
uint32_t aLink_CreateSerial(uint32_t serialNumber, const char* devicePath, uint32_t baudRate);
// Link over a stream the caller made; the link owns the stream from then on.
uint32_t aLink_Create(aStream* stream);
// Releases one use; the last one tears the link down. Always sets *id to 0.
aErr aLink_Destroy(uint32_t* id);
// Stops the link, opens its transport again (fresh queues, no filter, pooling or log) and
// starts it again. A serial link and a link over a caller's stream are not reopened:
// aErrParam, and the link is left without a stream.
aErr aLink_Reset(uint32_t id);

aErr aLink_Start(uint32_t id);
// Runs the synchronisation handshake and discards what was queued meanwhile.
aErr aLink_Sync(uint32_t id);
// Queues [0xAF, 0x01, on]: whether the module routes its traffic to this link.
aErr aLink_ForceRoute(uint32_t id, uint8_t on);
uint32_t aLink_GetStatus(uint32_t id);

// Packets. Returned packets belong to the caller.
aErr aLink_PutPacket(uint32_t id, const aPacket* packet);
aPacket* aLink_GetPacket(uint32_t id);
aPacket* aLink_AwaitPacket(uint32_t id, uint32_t milliseconds);
aPacket* aLink_GetFirst(uint32_t id, aPacketFilter filter, void* reference);
// Waits for an inbound packet the filter accepts; null at once for a link that is not
// RUNNING, and as soon as the link stops, goes away or its stream fails meanwhile. The wait
// goes on over a resynchronisation, a frame that failed its check and a lost connection
// that the stream makes again by itself.
aPacket* aLink_AwaitFirst(uint32_t id, aPacketFilter filter, void* reference, uint32_t milliseconds);
uint32_t aLink_DrainPackets(uint32_t id, aPacketFilter filter, void* reference);
// The reader offers every packet to this filter (null removes it) before anything else;
// a true result consumes the packet. The filter runs on the reader thread.
aErr aLink_InstallUserPacketFilter(uint32_t id, aPacketFilter filter, void* reference);
// Pooled: the writer sends queued packets in batches of up to about 4 KiB.
aErr aLink_EnablePooledPackets(uint32_t id, bool on);

// Packet log of the link's traffic (directions 1 sent, 2 received, 3 note).
// The size (bytes, at most 64 MiB; negative taken as 0) can be set until the log exists.
aErr aLink_PacketDebug_SetLogSize(uint32_t id, int32_t bytes);
aErr aLink_PacketDebug_Enable(uint32_t id);
aErr aLink_PacketDebug_Disable(uint32_t id);
// *length: buffer capacity in, record length out.
aErr aLink_PacketDebug_Read(uint32_t id, uint8_t* direction, uint32_t* length, uint8_t* buffer);
aErr aLink_PacketDebug_Write(uint32_t id, uint8_t direction, uint32_t length, const uint8_t* bytes);
