/*
 * Finds modules over three kinds of link and hands each one, as a linkSpec, to a caller's
 * callback, which decides whether the search goes on and whether the module counts as found.
 * Network enumeration multicasts a 16-byte request on each usable IPv4 interface and collects
 * 16-byte replies until no new module has answered for a quiet period or an overall cap passes.
 * Link-sharing servers are found either by probing local multicast ports or by a beacon search on
 * one interface. USB enumeration opens each matching device and reads its serial-number string.
 * aDiscovery_EnumerateModules picks the enumerator from the transport table, and the find
 * functions build on it with callbacks that copy the first match into a newly created specifier.
 */
#include "aDiscovery.h"

#include <arpa/inet.h>
#include <czmq.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

#include "aLinkDebug.h"
#include "aMulticast.h"
#include "aTransportInternal.h"
#include "aUSB.h"
#include "zBeaconInterface.h"

namespace {

// Network request enumeration.
constexpr uint16_t kRequestPort = 9888;
constexpr uint16_t kReplyPort = 9889;
constexpr const char* kRequestGroup = "232.2.2.2";
// Requests and replies are exactly this size; a reply of any other length is rejected when it is
// parsed.
constexpr size_t kRequestSize = 16;
constexpr size_t kReplySize = 16;
// At most as many modules as the 8-bit count can report.
constexpr size_t kMaxNetworkModules = 255;

// Link-sharing server search.
using namespace aTovnetDiscovery;
// Number of receive attempts in a beacon search; each waits at most the receive timeout, which
// bounds how long the search lasts.
constexpr int kBeaconRounds = 22;

// Network byte order, so it compares directly with addresses from inet_pton, ziflist and
// sockaddr_in.
uint32_t sLoopback() { return htonl(INADDR_LOOPBACK); }

uint32_t sAddress(const char* text) {
    in_addr address{};
    inet_pton(AF_INET, text, &address);
    return address.s_addr;
}

// Little-endian read: bytes 78 56 34 12 give 0x12345678.
uint32_t sLE32(const uint8_t* bytes) {
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

// Specifiers already accepted in one server search.
class SeenSpecs {
public:
    // True when no specifier with the same type, serial number, address and port was
    // accepted before; remembers this one.
    bool accept(const linkSpec& specifier) {
        for (const linkSpec& seen : mSeen)
            if (seen.type == specifier.type && seen.serialNumber == specifier.serialNumber &&
                seen.ipAddress == specifier.ipAddress && seen.ipPort == specifier.ipPort)
                return false;
        mSeen.push_back(specifier);
        return true;
    }

private:
    std::vector<linkSpec> mSeen;
};

// Calls the callback and counts the specifier if flagged; false when the callback stops.
bool sReport(const linkSpec& specifier, aDiscoveryModuleFoundProc callback, void* reference, uint8_t& count) {
    // found starts false, so a callback that never sets it leaves the count unchanged.
    bool found = false;
    bool goOn = callback(&specifier, &found, reference);
    if (found) ++count;
    return goOn;
}

}  // namespace

// Stores up to max interface addresses in network byte order and returns how many were stored. It
// returns 0 for a null list or when czmq cannot build its interface list, and skips entries whose
// address is not IPv4 text.
size_t aDiscovery_GetIPv4Interfaces(uint32_t* list, size_t max) {
    if (!list) return 0;
    size_t count = 0;
    ziflist_t* interfaces = ziflist_new();
    if (!interfaces) return 0;
    for (const char* name = ziflist_first(interfaces); name && count < max; name = ziflist_next(interfaces)) {
        in_addr address{};
        if (inet_pton(AF_INET, ziflist_address(interfaces), &address) == 1) list[count++] = address.s_addr;
    }
    ziflist_destroy(&interfaces);
    aDEBUG_PRINT(aDEBUG_DISCOVERY, "IPv4 interfaces found: %zu\n", count);
    return count;
}

size_t aDiscovery_ConvertIPv4Interface(uint32_t address, char* buffer, size_t size) {
    // INET_ADDRSTRLEN fits the longest dotted quad plus its terminator, so smaller buffers are
    // refused before conversion. The result is the text length, or 0 on failure.
    if (!buffer || size < INET_ADDRSTRLEN) return 0;
    in_addr in{};
    in.s_addr = address;
    if (!inet_ntop(AF_INET, &in, buffer, static_cast<socklen_t>(size))) return 0;
    return std::strlen(buffer);
}

// ---- network request enumeration -------------------------------------------------------

std::atomic<uint32_t> aDiscoveryReplyQuietMS{2000};
// Both are atomics so they can be changed between enumerations, and each enumeration loads them
// once at its start. The quiet time is how long the receive waits after the last new module; the
// cap bounds the whole receive.
std::atomic<uint32_t> aDiscoveryReplyCapMS{10000};

// Layout as read here: byte 1 is the module address, which is also stored as the router because
// the module routes for itself; bytes 2-3 hold the port and bytes 4-7 the serial number, both
// little-endian; byte 12 holds the model. For example, bytes 2-3 of 0x1A 0x27 give port 0x271A
// (10010). Fields not set here stay zero from the memset.
bool aDiscovery_ParseNetworkReply(const uint8_t* datagram, size_t size, uint32_t sender, linkSpec* specifier) {
    if (!datagram || !specifier || size != kReplySize) return false;
    std::memset(specifier, 0, sizeof *specifier);
    specifier->type = TCPIP;
    specifier->serialNumber = sLE32(datagram + 4);
    specifier->module = datagram[1];
    specifier->router = datagram[1];
    specifier->routerSerialNumber = specifier->serialNumber;
    specifier->model = datagram[12];
    specifier->ipAddress = sender;
    specifier->ipPort = uint32_t(datagram[2]) | uint32_t(datagram[3]) << 8;
    return true;
}

// Sends one request datagram with its outgoing multicast interface set (0: the default).
static bool sSendRequest(uint32_t interface) {
    // Each send uses a new socket, so the outgoing multicast interface chosen for one send does
    // not carry over to the next.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return false;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    if (interface != 0) {
        in_addr outgoing{};
        outgoing.s_addr = interface;
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &outgoing, sizeof outgoing);
    }
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_port = htons(kRequestPort);
    destination.sin_addr.s_addr = sAddress(kRequestGroup);
    // Aggregate initialisation sets the first byte to 1 and the other fifteen to 0.
    uint8_t request[kRequestSize] = {1};
    ssize_t sent =
        ::sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&destination), sizeof destination);
    if (sent != static_cast<ssize_t>(sizeof request))
        aDEBUG_PRINT(aDEBUG_DISCOVERY, "discovery request on %08X failed: %d\n", ntohl(interface), errno);
    ::close(fd);
    return sent == static_cast<ssize_t>(sizeof request);
}

uint8_t aDiscovery_Enumerate_TCPIPModules(aDiscoveryModuleFoundProc callback, void* reference, uint32_t interface) {
    // Loopback is treated like 0: the listener binds to any address and the request goes out on
    // every interface.
    if (interface == sLoopback()) interface = 0;

    // The listener is bound to the reply port before any request goes out, so replies that come
    // back quickly are not lost.
    int listener = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (listener < 0) return 0;
    int on = 1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(kReplyPort);
    local.sin_addr.s_addr = interface;
    bool listening = setsockopt(listener, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == 0 &&
                     ::bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    if (!listening) aDEBUG_PRINT(aDEBUG_DISCOVERY, "discovery listener on port %u failed: %d\n", kReplyPort, errno);

    bool requested = false;
    if (listening) {
        if (interface != 0) {
            requested = sSendRequest(interface);
        } else {
            uint32_t interfaces[kMaxInterfaces];
            size_t count = aDiscovery_GetIPv4Interfaces(interfaces, kMaxInterfaces);
            // When no interface can be listed, a single request goes out on the system's default
            // route.
            if (count == 0) {
                requested = sSendRequest(0);
            } else {
                for (size_t i = 0; i < count; ++i)
                    if (interfaces[i] != 0 && interfaces[i] != sLoopback())
                        requested = sSendRequest(interfaces[i]) || requested;
            }
        }
    }

    // One deadline for the whole receive: only a new well-formed reply moves it on, so
    // stray or repeated datagrams cannot keep the enumeration going.
    using Clock = std::chrono::steady_clock;
    const auto quiet = std::chrono::milliseconds(aDiscoveryReplyQuietMS.load());
    const auto cap = Clock::now() + std::chrono::milliseconds(aDiscoveryReplyCapMS.load());
    // Example: with a quiet time of 2000 and a cap of 10000, a new reply every 1.5 s keeps moving
    // the deadline, but never past 10 s after the start.
    auto deadline = std::min(Clock::now() + quiet, cap);
    std::vector<std::pair<uint32_t, uint32_t>> seen;  // serial number and address
    uint8_t found = 0;
    // Stops at 255 distinct modules, which also keeps the 8-bit found count from wrapping.
    while (listening && requested && seen.size() < kMaxNetworkModules) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd ready{listener, POLLIN, 0};
        int polled = ::poll(&ready, 1, int(left));
        // An interrupted poll is retried with the time left recomputed from the same deadline.
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) break;  // quiet for long enough, or a failure
        // One byte larger than a reply: a longer datagram then reads as 17 bytes and fails the
        // exact-size check, instead of being cut to 16 bytes and accepted.
        uint8_t reply[kReplySize + 1];
        sockaddr_in sender{};
        socklen_t senderSize = sizeof sender;
        ssize_t received =
            ::recvfrom(listener, reply, sizeof reply, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sender), &senderSize);
        if (received < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            break;
        }
        linkSpec specifier;
        if (!aDiscovery_ParseNetworkReply(reply, size_t(received), sender.sin_addr.s_addr, &specifier)) continue;
        std::pair<uint32_t, uint32_t> module{specifier.serialNumber, specifier.ipAddress};
        if (std::find(seen.begin(), seen.end(), module) != seen.end())
            continue;  // the same module answering again, or on another interface
        seen.push_back(module);
        // Only a new, well-formed module extends the deadline.
        deadline = std::min(Clock::now() + quiet, cap);
        aDEBUG_PRINT(aDEBUG_DISCOVERY, "discovery reply: serial %08X port %u\n", specifier.serialNumber,
                     specifier.ipPort);
        if (!sReport(specifier, callback, reference, found)) break;
    }
    ::close(listener);
    return found;
}

// ---- link-sharing servers ------------------------------------------------------------

static uint8_t sBeaconSearch(aDiscoveryModuleFoundProc callback, void* reference, uint32_t interface) {
    char text[INET_ADDRSTRLEN];
    if (aDiscovery_ConvertIPv4Interface(interface, text, sizeof text) == 0) return 0;
    // From here on every path reaches the restore at the end of the function, so the lock taken
    // here is always released.
    if (!zBeaconInterface_backupSetAndLock(text)) return 0;

    uint8_t found = 0;
    zactor_t* beacon = zactor_new(zbeacon, nullptr);
    if (beacon) {
        zsock_send(beacon, "si", "CONFIGURE", kBeaconPort);
        // CONFIGURE answers with the host text; when it is empty or missing, nothing is published
        // or received.
        char* host = zstr_recv(beacon);
        aDEBUG_PRINT(aDEBUG_DISCOVERY, "beacon host: %s\n", host ? host : "(none)");
        if (host && *host) {
            zsock_send(beacon, "sbi", "PUBLISH", kBeaconPrefix, kBeaconPrefixSize, kBeaconIntervalMS);
            // An empty subscription filter receives every beacon, whatever its prefix.
            zsock_send(beacon, "sb", "SUBSCRIBE", "", size_t(0));
            zsock_set_rcvtimeo(beacon, kBeaconReceiveTimeoutMS);

            SeenSpecs seen;
            for (int round = 0; round < kBeaconRounds; ++round) {
                char* sender = zstr_recv(beacon);
                if (!sender) continue;  // nothing within the receive timeout
                zframe_t* content = zframe_recv(beacon);
                bool goOn = true;
                // A beacon counts only when its payload is exactly one linkSpec. Servers announce
                // themselves repeatedly, so seen drops repeats within this search.
                if (content && zframe_size(content) == sizeof(linkSpec)) {
                    linkSpec specifier;
                    std::memcpy(&specifier, zframe_data(content), sizeof specifier);
                    if (seen.accept(specifier)) goOn = sReport(specifier, callback, reference, found);
                }
                zframe_destroy(&content);
                zstr_free(&sender);
                if (!goOn) break;
            }
            // Publishing and subscribing are stopped before the actor is destroyed.
            zstr_sendx(beacon, "SILENCE", nullptr);
            zstr_sendx(beacon, "UNSUBSCRIBE", nullptr);
        }
        zstr_free(&host);
        zactor_destroy(&beacon);
    }
    zBeaconInterface_restoreAndUnlock();
    return found;
}

static uint8_t sMulticastProbe(aDiscoveryModuleFoundProc callback, void* reference) {
    const uint32_t group = sAddress(kProbeGroup);
    uint8_t request[4];
    // The request is kProbeRequest's four bytes, least significant first.
    for (int i = 0; i < 4; ++i) request[i] = uint8_t(kProbeRequest >> (8 * i));

    SeenSpecs seen;
    uint8_t found = 0;
    bool goOn = true;
    for (int i = 0; i < kProbePorts && goOn; ++i) {
        // A receiver that can take the request port means no server holds it.
        aMulticast* free = aMulticast_Create(sLoopback(), group, uint16_t(kProbeRequestPort + i), false);
        if (free) {
            // The trial receiver is released at once so that it does not hold the port itself.
            aMulticast_Destroy(&free);
            continue;
        }
        // The reply receiver is opened before the request is sent, so that an early reply is not
        // missed.
        aMulticast* replies = aMulticast_Create(sLoopback(), group, uint16_t(kProbeReplyPort + i), false);
        aMulticast* requests = aMulticast_Create(sLoopback(), group, uint16_t(kProbeRequestPort + i), true);
        if (replies && requests && aMulticast_Send(requests, request, sizeof request) == int(sizeof request)) {
            uint8_t reply[sizeof(linkSpec)];
            if (aMulticast_Receive(replies, reply, sizeof reply) == int(sizeof reply)) {
                linkSpec specifier;
                std::memcpy(&specifier, reply, sizeof specifier);
                aDEBUG_PRINT(aDEBUG_DISCOVERY, "server on port %d: serial %08X\n", kProbeRequestPort + i,
                             specifier.serialNumber);
                // Only servers that report the loopback address are accepted, because this probe
                // runs only on loopback.
                if (specifier.ipAddress == sLoopback() && seen.accept(specifier))
                    goOn = sReport(specifier, callback, reference, found);
            }
        }
        aMulticast_Destroy(&requests);
        aMulticast_Destroy(&replies);
    }
    return found;
}

uint8_t aDiscovery_Enumerate_TovnetModules(aDiscoveryModuleFoundProc callback, void* reference, uint32_t interface) {
    if (!callback) return 0;
    bool localOnly = interface == 0 || interface == sLoopback();
    uint32_t interfaces[kMaxInterfaces];
    size_t count = aDiscovery_GetIPv4Interfaces(interfaces, kMaxInterfaces);
    // The interface list serves only to tell whether any interface exists. Without one, or with no
    // interface named, only local servers are probed.
    if (localOnly || count == 0) return sMulticastProbe(callback, reference);
    return sBeaconSearch(callback, reference, interface);
}

// ---- USB ---------------------------------------------------------------------------------

// A serial-number string of exactly eight hexadecimal digits, as modules report it.
static bool sParseSerial(const unsigned char* text, int length, uint32_t* serialNumber) {
    // Example: "0012ABCD" gives 0x0012ABCD. A negative length (a failed read) also fails this
    // check.
    if (length != 8) return false;
    uint32_t value = 0;
    for (int i = 0; i < length; ++i) {
        unsigned char c = text[i];
        uint32_t digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else
            return false;
        value = value << 4 | digit;
    }
    *serialNumber = value;
    return true;
}

// The interface argument is not used for USB.
uint8_t aDiscovery_Enumerate_USBModules(aDiscoveryModuleFoundProc callback, void* reference, uint32_t) {
    libusb_context* context = Moravenix_libusb_context();
    if (!context) return 0;
    const mvusbLibusb* usb = mvusbCalls;
    libusb_device** devices = nullptr;
    ssize_t count = usb->get_device_list(context, &devices);
    if (count < 0) return 0;

    uint8_t found = 0;
    bool goOn = true;
    for (ssize_t i = 0; i < count && goOn; ++i) {
        libusb_device_descriptor descriptor{};
        // Devices that are not modules are skipped before any attempt to open them.
        if (usb->get_device_descriptor(devices[i], &descriptor) != 0 ||
            !mvusb_is_module(descriptor.idVendor, descriptor.idProduct))
            continue;
        libusb_device_handle* handle = nullptr;
        if (usb->open(devices[i], &handle) != 0) continue;
        // Zeroed and one byte longer than the 32 bytes requested, so the text always stays
        // terminated.
        unsigned char text[33] = {};
        int length = usb->get_string_descriptor_ascii(handle, descriptor.iSerialNumber, text, 32);
        uint32_t serialNumber = 0;
        if (sParseSerial(text, length, &serialNumber)) {
            linkSpec* specifier = aLinkSpec_Create(USB);
            if (specifier) {
                specifier->serialNumber = serialNumber;
                specifier->usbId = serialNumber;
                specifier->model = mvusb_module_model(descriptor.idProduct);
                aDEBUG_PRINT(aDEBUG_DISCOVERY, "USB module %08X, model %u\n", serialNumber, specifier->model);
                // The callback gets a pointer to a specifier that is destroyed right after the
                // call, so a callback that needs it later must copy it.
                goOn = sReport(*specifier, callback, reference, found);
                aLinkSpec_Destroy(&specifier);
            }
        }
        usb->close(handle);
    }
    // Passing 1 also releases the library's reference to each listed device.
    usb->free_device_list(devices, 1);
    return found;
}

// ---- entry points ------------------------------------------------------------------------

uint8_t aDiscovery_EnumerateModules(linkType type, aDiscoveryModuleFoundProc callback, void* reference,
                                    uint32_t interface) {
    const aTransportRow* row = aTransport_Row(type);
    // An unknown type, or a transport row without an enumerator, gives 0 without calling back.
    if (!callback || !row || !row->enumerate) return 0;
    return row->enumerate(callback, reference, interface);
}

namespace {
struct FindRequest {
    linkSpec* result;
    uint32_t serialNumber;
};

// Passes over other modules and stops the enumeration at the first one with the requested serial
// number, copying it into the result.
bool sMatchSerial(const linkSpec* specifier, bool* found, void* reference) {
    auto* request = static_cast<FindRequest*>(reference);
    if (specifier->serialNumber != request->serialNumber) return true;
    std::memcpy(request->result, specifier, sizeof(linkSpec));
    *found = true;
    return false;
}

bool sMatchFirst(const linkSpec* specifier, bool* found, void* reference) {
    auto* request = static_cast<FindRequest*>(reference);
    // A serial number of 0 is passed over; the first module with any other serial number is taken.
    if (specifier->serialNumber == 0) return true;
    std::memcpy(request->result, specifier, sizeof(linkSpec));
    *found = true;
    return false;
}

linkSpec* sFind(linkType type, uint32_t serialNumber, uint32_t interface, aDiscoveryModuleFoundProc match) {
    FindRequest request{aLinkSpec_Create(type), serialNumber};
    if (!request.result) return nullptr;
    // Callbacks flag only a match, so a count of 0 means nothing matched. The empty specifier is
    // then destroyed and null returned; otherwise the caller owns the specifier that is returned.
    if (aDiscovery_EnumerateModules(type, match, &request, interface) == 0) aLinkSpec_Destroy(&request.result);
    return request.result;
}
}  // namespace

linkSpec* aDiscovery_FindModule(linkType type, uint32_t serialNumber, uint32_t interface) {
    return sFind(type, serialNumber, interface, sMatchSerial);
}

linkSpec* aDiscovery_FindFirstModule(linkType type, uint32_t interface) {
    return sFind(type, 0, interface, sMatchFirst);
}
