// The one search for a module that went away: after its loader started, after its reboot, after
// its link dropped, for a recovery loader, and the upgrade entity's own after an unanswered
// loader start.
#include <algorithm>

#include "Log.h"
#include "Module.h"
#include "Updater.h"
#include "UpdaterInternal.h"
#include "aTime.h"
#include "aUSB.h"

namespace {

// The spinner moves this often while a search pauses.
constexpr uint32_t kSpinnerStepMs = 250;

aErr sConnect(Module& module, FindAgain::Way way, linkType type, uint32_t serialNumber) {
    switch (way) {
        case FindAgain::STORED:
            return module.reconnect();
        case FindAgain::DISCOVERED:
            return module.discoverAndConnect(type, serialNumber);
        case FindAgain::PLACEHOLDER:
            return module.discoverAndConnect(USB, PLACEHOLDER_SERIAL_NUMBER);
    }
    return aErrParam;
}

void sPause(const FindAgain& how) {
    for (uint32_t paused = 0; paused < how.pauseMs; paused += kSpinnerStepMs) {
        if (how.display && how.spinner) how.display->update_spinner(true, how.spinner);
        aTime_MSSleep(std::min(kSpinnerStepMs, how.pauseMs - paused));
    }
}

}  // namespace

bool _find_module_again(Module& module, uint32_t serialNumber, const FindAgain& how) {
    linkSpec spec{};
    const linkType type = module.getLinkSpecifier(&spec) == aErrNone && spec.type != 0 ? linkType(spec.type) : USB;
    const uint64_t start = aTime_GetMSTicks();
    // A link that is up when the search starts is asked first; one that a try made counts only
    // when its connection succeeded.
    bool linked = module.isConnected();
    bool found = false;
    for (int attempt = 1; attempt <= how.tries; ++attempt) {
        if (!linked || !module.isConnected()) {
            linked = false;
            if (how.refreshUsb && attempt % kTriesPerUsbContext == 0 && type == USB) {
                Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
                Moravenix_libusb_exit();
            }
            for (FindAgain::Way way : how.ways) {
                if (how.trace)
                    Log::log(DEBUG_Network, "NETWORK: Attempting to reconnect%s. Attempt: %d of %d\n",
                             way == FindAgain::PLACEHOLDER ? " DEFAULT sn" : "", attempt, how.tries);
                // A link that never came up would keep the next connection from being made.
                module.disconnect();
                linked = sConnect(module, way, type, serialNumber) == aErrNone;
                if (linked) break;
            }
            if (how.trace && linked) Log::log(DEBUG_Network, "NETWORK: Reconnected to device\n");
        }
        found = linked && module.isConnected() && (!how.found || how.found());
        if (found) break;
        const bool last = attempt == how.tries || (how.withinMs && aTime_GetMSTicks() - start >= how.withinMs);
        if (last && !how.pauseAfterLast) break;
        if (how.trace)
            Log::log(DEBUG_Network, "NETWORK: Couldn't reconnect to device delaying: %d ms\n", int(how.pauseMs));
        sPause(how);
        if (last) break;
    }
    if (how.display && how.spinner) how.display->update_spinner(false, how.spinner);
    return found;
}
