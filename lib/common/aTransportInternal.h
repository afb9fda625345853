// The link core's transport table: one row per transport, which the link engine (creating,
// sharing and resetting links), discovery and the link-sharing server consult instead of
// knowing the transports themselves. Adding a transport is a byte stream, a row and, if
// the command line offers it, its word.
#pragma once
#include "aDiscovery.h"
#include "aLinkSpec.h"
#include "aStream.h"

struct aTransportRow {
    linkType type = 0;
    const char* name = nullptr;  // in diagnostics
    const char* word = nullptr;  // the command-line word (-t) that selects it, or null
    // The kind a link-sharing server announces for a link over this transport; 0 for the
    // sharing client itself. A row with one is a module's own link: one per module (serial
    // number and kind), shared by use count.
    linkType servedAs = 0;
    // Tried once when discovering and connecting over this transport fails; 0 for none.
    linkType fallback = 0;
    // A new link completes the synchronisation handshake before it is handed out.
    bool syncAtStart = false;
    // No further link to a module that a link-sharing server holds.
    bool refusedWhenServed = false;
    // aLink_Reset opens the transport again.
    bool reopenedByReset = false;
    // Whether a link can be made for the specifier at all (null: always); checked before
    // the link's entry is made.
    bool (*accepts)(const linkSpec& specifier) = nullptr;
    // Opens the byte stream to the module the specifier names.
    aErr (*open)(const linkSpec& specifier, aStream** stream) = nullptr;
    // Enumerates the modules reached over the transport (null: none can be found).
    uint8_t (*enumerate)(aDiscoveryModuleFoundProc callback, void* reference, uint32_t interface) = nullptr;
};

// The row of a kind, or null for a kind no transport has (0, a link over a caller's stream,
// among them). Every kind a row is served as has the link-sharing client's row.
const aTransportRow* aTransport_Row(linkType type);
