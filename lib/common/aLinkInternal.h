// Link table access for the link-sharing server and its link creators (aLinkSharing.cpp):
// use counts, the link a client holds, the server attached to a device link.
#pragma once
#include <cstdint>

#include "aLink.h"

struct aServer;
typedef aErr (*aLinkServerDestroyProc)(aServer** server);

// One more use of an existing link.
aErr aLink_AddUse(uint32_t id);
// The link whose use this one holds and releases when it is torn down.
aErr aLink_SetDependsOn(uint32_t id, uint32_t dependsOn);
// Attaches a server, destroyed with destroy when the link is torn down; the link engine
// knows the server by this callback alone.
aErr aLink_AttachServer(uint32_t id, aServer* server, aLinkServerDestroyProc destroy);
aServer* aLink_GetServer(uint32_t id);
// Kind and serial number of the module a link reaches; false for an id not in the table.
bool aLink_GetModule(uint32_t id, linkType* type, uint32_t* serialNumber);
// Packets waiting in the link's outbound queue (0 for an id not in the table).
uint32_t aLink_GetOutboundLength(uint32_t id);
