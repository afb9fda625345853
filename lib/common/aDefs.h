// Model numbers reported by modules, and their names.
#pragma once
#include <cstdint>

// Static model name for a model number, or "Unknown".
const char* aDefs_GetModelName(uint32_t model);
