// The link specifier of a module that a running virtual module announces on TCP.
#pragma once
#include <arpa/inet.h>

#include <cstdint>
#include <string>

#include "../support/sim_process.h"
#include "Link.h"

// A specifier of type 0 when the module is not announced on TCP.
inline linkSpec tcpSpec(const SimProcess& sim, uint32_t serialNumber) {
    linkSpec specifier{};
    std::string address;
    int port = sim.tcpEndpoint(serialNumber, address);
    if (!port) return specifier;
    specifier.type = TCPIP;
    specifier.serialNumber = serialNumber;
    inet_pton(AF_INET, address.c_str(), &specifier.ipAddress);
    specifier.ipPort = uint32_t(port);
    return specifier;
}
