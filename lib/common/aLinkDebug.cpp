/*
 * Storage for the two process-wide debug switches, both cleared at start.
 */
#include "aLinkDebug.h"

std::atomic<bool> aMoravenixDebuggingEnable{false};
std::atomic<uint32_t> aMoravenixDebuggingLevel{0};
