// Discovery: enumerating modules on USB, on the local network (UDP request), and
// link-sharing servers (UDP beacons, or a multicast probe on this host), each found
// module handed to the caller's callback as a link specifier.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include "aLinkSpec.h"

// What link-sharing servers and the hosts looking for them say to each other.
namespace aTovnetDiscovery {
constexpr int kBeaconPort = 8585;                         // UDP beacons
constexpr char kBeaconPrefix[] = "Zarerader2-Uzovevoro";  // a search's beacon, sent without terminator
constexpr size_t kBeaconPrefixSize = sizeof kBeaconPrefix - 1;
constexpr int kBeaconIntervalMS = 100;
constexpr int kBeaconReceiveTimeoutMS = 100;
constexpr const char* kProbeGroup = "224.0.0.7";  // multicast probe, on 127.0.0.1
constexpr uint16_t kProbeRequestPort = 9850;      // + offset 0-49
constexpr uint16_t kProbeReplyPort = 9950;        // + the same offset
constexpr int kProbePorts = 50;
constexpr uint32_t kProbeRequest = 0xABCDDCBA;  // 4 bytes, least significant first
constexpr size_t kMaxInterfaces = 50;
}  // namespace aTovnetDiscovery

// Called for each specifier found; specifier is valid only during the call. Set *found to
// make it count towards the result; return true to go on, false to stop.
typedef bool (*aDiscoveryModuleFoundProc)(const linkSpec* specifier, bool* found, void* reference);

// Enumerates modules of one transport kind and returns how many the callback counted.
// interface is an IPv4 address in network byte order naming the local interface to use;
// 0 and 127.0.0.1 select none in particular.
uint8_t aDiscovery_EnumerateModules(linkType type, aDiscoveryModuleFoundProc callback, void* reference,
                                    uint32_t interface);
// Enumerates the modules attached by USB (any interface).
uint8_t aDiscovery_Enumerate_USBModules(aDiscoveryModuleFoundProc callback, void* reference, uint32_t interface);
// Enumerates the modules on the local network by a UDP request.
uint8_t aDiscovery_Enumerate_TCPIPModules(aDiscoveryModuleFoundProc callback, void* reference, uint32_t interface);
// Finds link-sharing servers: by beacon on a network interface, by the multicast probe on
// this host (interface 0 or 127.0.0.1, or a host without IPv4 interfaces).
uint8_t aDiscovery_Enumerate_TovnetModules(aDiscoveryModuleFoundProc callback, void* reference, uint32_t interface);

// A new specifier for the first module of that kind with the serial number, or null.
linkSpec* aDiscovery_FindModule(linkType type, uint32_t serialNumber, uint32_t interface);
// A new specifier for the first module of that kind with a non-zero serial number, or null.
linkSpec* aDiscovery_FindFirstModule(linkType type, uint32_t interface);

// Time limits of the network request enumeration: replies are awaited until
// aDiscoveryReplyQuietMS have passed without a new one, and never longer than
// aDiscoveryReplyCapMS after the request (2000 and 10000 ms). Repeated replies of one module
// and datagrams of the wrong size do not extend the wait. Process-wide; tests that cannot
// wait the full window narrow it with a ScopedSetting.
extern std::atomic<uint32_t> aDiscoveryReplyQuietMS;
extern std::atomic<uint32_t> aDiscoveryReplyCapMS;
// Reads a network discovery reply (16 bytes) received from sender (IPv4, network byte
// order) into a TCPIP specifier; false, leaving it untouched, for any other size.
bool aDiscovery_ParseNetworkReply(const uint8_t* datagram, size_t size, uint32_t sender, linkSpec* specifier);

// Fills list with the IPv4 addresses (network byte order) of up to max local interfaces,
// in the order the interface list gives them; returns how many (0 for a null list).
size_t aDiscovery_GetIPv4Interfaces(uint32_t* list, size_t max);
// Writes the dotted text of address into buffer; its length, or 0 for a buffer under
// 16 bytes or a failed conversion.
size_t aDiscovery_ConvertIPv4Interface(uint32_t address, char* buffer, size_t size);
