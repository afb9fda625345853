// Joins path components with "/".
#pragma once
#include <string>

// Returns first followed, for every further component, by "/" and that component.
// The list ends with a null pointer. A "/" is always inserted, even after one that is there.
std::string BuildPath(const char* first, ...);
