// Link settings for tests and benchmarks that talk to one module directly, as the application
// does: no local link server, no retry over the other transport.
#pragma once
#include "Link.h"

inline TovnetConfig DirectLinks() {
    TovnetConfig config;
    config.enabled = false;
    config.fallback = false;
    return config;
}
