/*
 * Heap life cycle of link specifiers: zero-filled creation with a kind, whole-struct copy, and
 * release that clears the caller's pointer.
 */
#include "aLinkSpec.h"

#include <cstdlib>
#include <cstring>

linkSpec* aLinkSpec_Create(linkType type) {
    auto* specifier = static_cast<linkSpec*>(std::calloc(1, sizeof(linkSpec)));
    if (specifier) specifier->type = type;
    return specifier;
}

linkSpec* aLinkSpec_Copy(const linkSpec* specifier) {
    if (!specifier) return nullptr;
    // malloc suffices here since the memcpy overwrites every byte.
    auto* copy = static_cast<linkSpec*>(std::malloc(sizeof(linkSpec)));
    if (copy) std::memcpy(copy, specifier, sizeof(linkSpec));
    return copy;
}

aErr aLinkSpec_Destroy(linkSpec** specifier) {
    // A second destroy through the same handle finds null and returns aErrParam rather than
    // freeing twice.
    if (!specifier || !*specifier) return aErrParam;
    std::free(*specifier);
    *specifier = nullptr;
    return aErrNone;
}
