// The transports a link is made over (USB, TCP/IP, serial port, link-sharing client), as
// the object model and the application see them. The link core keeps one row per transport
// (aTransportInternal.h); these answer from it.
#pragma once
#include <span>

#include "aLinkSpec.h"

// Whether links can be made over this kind (a kind a link-sharing server announces is
// reached as its client).
bool aTransport_IsKnown(linkType type);
// The kind a failed discover-and-connect over this kind tries once more; 0 for none.
linkType aTransport_Fallback(linkType type);
// The kind whose command-line word text begins with ("USB", "TCP"); 0 for none.
linkType aTransport_FromWord(const char* text);
// The kinds over which modules are attached directly and found by discovery, in the order
// they are searched (USB, then TCP/IP).
std::span<const linkType> aTransport_Discoverable();
