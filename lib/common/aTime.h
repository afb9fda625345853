// Wall-clock milliseconds and sleeps.
#pragma once
#include <cstdint>

uint64_t aTime_GetMSTicks();
void aTime_MSSleep(uint64_t milliseconds);
