// Console lines for the results that main prints itself.
#pragma once
#include <string>

#include "Updater.h"
#include "UpdaterDisplayInterface.h"

// "[ %08X %08X %08X %08X ]", the four words in order.
void _display_fingerprint(UpdaterDisplayInterface& display, const Fingerprint& fingerprint);
// The token text on its own line (an empty line for an empty token).
void _display_jwt(UpdaterDisplayInterface& display, const std::string& token);
