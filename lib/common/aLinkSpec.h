// Transport kinds and the 128-byte link specifier that says how to reach a module.
// The specifier is also what a link-sharing server announces, so its layout is a wire
// format: 32-bit little-endian fields, IPv4 addresses in network byte order.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include "aError.h"

typedef uint32_t linkType;
enum : linkType {
    USB = 1,            // module attached by USB
    TCPIP = 2,          // module reached directly by TCP
    SERIAL = 3,         // module attached to a serial port
    TOVNET = 4,         // connection to a link-sharing server
    TOVNET_USB = 5,     // USB-attached module served by a link-sharing server
    TOVNET_TCPIP = 6,   // TCP/IP-attached module served by a link-sharing server
    TOVNET_SERIAL = 7,  // serial-attached module served by a link-sharing server
};

inline bool isTOVNET(linkType type) { return type >= TOVNET && type <= TOVNET_SERIAL; }

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#endif
struct linkSpec {
    linkType type;
    uint32_t serialNumber;
    uint32_t module;              // address on the module's internal network, 0 when unknown
    uint32_t router;              // address of the module it is reached through (0 for USB)
    uint32_t routerSerialNumber;  // serial number of that module (0 for USB)
    uint32_t model;
    union {              // transport parameters, by kind; unused bytes are zero
        uint32_t usbId;  // USB: equal to the serial number
        struct {
            uint32_t ipAddress;  // TCPIP and link-sharing kinds: network byte order
            uint32_t ipPort;     // low 16 bits
        };
        struct {
            uint32_t baudRate;   // SERIAL: bits per second
            char portName[100];  // device path, zero-terminated
        };
        uint8_t transport[104];
    };
};
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

static_assert(std::endian::native == std::endian::little, "linkSpec is a little-endian record image");
static_assert(sizeof(linkSpec) == 128);
static_assert(offsetof(linkSpec, type) == 0 && offsetof(linkSpec, serialNumber) == 4 &&
              offsetof(linkSpec, module) == 8 && offsetof(linkSpec, router) == 12 &&
              offsetof(linkSpec, routerSerialNumber) == 16 && offsetof(linkSpec, model) == 20);
static_assert(offsetof(linkSpec, usbId) == 24 && offsetof(linkSpec, ipAddress) == 24 &&
              offsetof(linkSpec, ipPort) == 28 && offsetof(linkSpec, baudRate) == 24 &&
              offsetof(linkSpec, portName) == 28);

// A new zeroed specifier of that kind, or null when memory runs out.
linkSpec* aLinkSpec_Create(linkType type);
// A new copy of the whole record, or null.
linkSpec* aLinkSpec_Copy(const linkSpec* specifier);
// Frees the specifier and nulls the pointer; aErrParam when there is none.
aErr aLinkSpec_Destroy(linkSpec** specifier);
