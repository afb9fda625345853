// The virtual module (mvsim) for the benchmarks: one module served over TCP on 127.0.0.1,
// started once for the whole run, its traffic log discarded.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

#include "../tests/support/mvsim_process.h"

class VirtualModule {
public:
    // extra: more keys of the module; sim: keys of the [sim] section.
    VirtualModule(uint32_t serial, uint8_t address, const char* extra = "", const char* sim = "")
        : mSerial(serial),
          mProcess(config(serial, address, extra, sim), MV_BINARY_DIR "/sim/mvsim", MvsimProcess::TrafficLog::Discard) {
    }
    uint16_t port() const { return uint16_t(mProcess.tcpPort(mSerial)); }

private:
    static std::string config(uint32_t serial, uint8_t address, const char* extra, const char* sim) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "[module m]\nserial = %08X\naddress = %u\nmodel = 19\ntcp = 0\nheartbeat = 10\n", serial,
                      address);
        return "[sim]\n" + std::string(sim) + text + extra;
    }

    uint32_t mSerial;
    MvsimProcess mProcess;
};
