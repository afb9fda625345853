// Link table access for the parts of the library that add their own kinds of links
// (link-sharing clients and servers): entries, use counts and attachments.
#pragma once
#include <cstdint>

#include "aLink.h"

struct aServer;
typedef aErr (*aLinkServerDestroyProc)(aServer** server);

// Adds an entry with no use yet and a zeroed record; returns its id (0 when memory runs out).
uint32_t aLink_NewEntry(uint32_t identifier0, uint32_t identifier1, uint32_t identifier2, linkType type);
// Id of the newest entry with this whole identifier and kind, or 0.
uint32_t aLink_FindByIdentifier(uint32_t identifier0, uint32_t identifier1, uint32_t identifier2, linkType type);
// Initialises the entry's record with the stream (status STOPPED, or INVALID_LINK
// without one); returns the id, or 0 when there is no such entry.
uint32_t aLink_Init(uint32_t id, aStream* stream);
// One more use of an existing link.
aErr aLink_AddUse(uint32_t id);
// The link whose use this one holds and releases when it is torn down.
aErr aLink_SetDependsOn(uint32_t id, uint32_t dependsOn);
// Attaches a server, destroyed with destroy when the link is torn down.
aErr aLink_AttachServer(uint32_t id, aServer* server, aLinkServerDestroyProc destroy);
aServer* aLink_GetServer(uint32_t id);
// Kind and serial number of the module a link reaches; false for an id not in the table.
bool aLink_GetModule(uint32_t id, linkType* type, uint32_t* serialNumber);
// Packets waiting in the link's outbound queue (0 for an id not in the table).
uint32_t aLink_GetOutboundLength(uint32_t id);
