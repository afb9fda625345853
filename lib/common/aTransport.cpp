/*
 * Holds one row per transport and answers every lookup from that table. Each row gives a kind, how
 * its byte stream is opened from a link specifier, and its discovery, fallback and reset
 * behaviour. A kind that appears only as some row's servedAs value resolves to the link-sharing
 * client's row, so a served module is reached through the sharing server. The list of discoverable
 * kinds is built once, on first use, from the rows that are served and can enumerate.
 */
#include "aTransport.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

#include "aTransportInternal.h"

namespace {

// The serial port's rate index (aStream_CreateSerial) for bits per second; false for a rate
// outside the list.
bool sRateIndex(uint32_t baudRate, uint32_t* index) {
    // The position in this list is the index, e.g. 9600 gives 2 and 115200 gives 6.
    static const uint32_t kRates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
    const uint32_t* rate = std::find(std::begin(kRates), std::end(kRates), baudRate);
    if (rate == std::end(kRates)) return false;
    // With a null index the call only checks that the rate is listed.
    if (index) *index = uint32_t(rate - kRates);
    return true;
}

aErr sOpenUSB(const linkSpec& specifier, aStream** stream) { return aStream_CreateUSB(specifier.serialNumber, stream); }

aErr sOpenSocket(const linkSpec& specifier, aStream** stream) {
    return aStream_CreateSocket(specifier.ipAddress, uint16_t(specifier.ipPort), stream);
}

bool sSerialAccepts(const linkSpec& specifier) {
    return sRateIndex(specifier.baudRate, nullptr) && specifier.portName[0] != '\0';
}

// No parity, 8 data bits, 1 stop bit, in the packet framing.
aErr sOpenSerial(const linkSpec& specifier, aStream** stream) {
    uint32_t index = 0;
    if (!sRateIndex(specifier.baudRate, &index)) return aErrParam;
    // The port name may fill its whole array with no terminator; copying it into a buffer one byte
    // longer and ending that with a zero always yields a string.
    char path[sizeof specifier.portName + 1];
    std::memcpy(path, specifier.portName, sizeof specifier.portName);
    path[sizeof specifier.portName] = '\0';
    return aStream_CreateSerial_Packetized(path, index, 0, 0, 0, stream);
}

aErr sOpenClient(const linkSpec& specifier, aStream** stream) {
    return aStream_CreateClient(specifier.ipAddress, uint16_t(specifier.ipPort), stream);
}

// One row per transport; a kind a row is served as has the link-sharing client's row.
constexpr aTransportRow kRows[] = {
    {.type = USB,
     .name = "USB",
     .word = "USB",
     .servedAs = TOVNET_USB,
     .fallback = TOVNET,
     .syncAtStart = true,
     .refusedWhenServed = true,
     .reopenedByReset = true,
     .open = sOpenUSB,
     .enumerate = aDiscovery_Enumerate_USBModules},
    {.type = TCPIP,
     .name = "TCP/IP",
     .word = "TCP",
     .servedAs = TOVNET_TCPIP,
     .fallback = TOVNET,
     .refusedWhenServed = true,
     .reopenedByReset = true,
     .open = sOpenSocket,
     .enumerate = aDiscovery_Enumerate_TCPIPModules},
    {.type = SERIAL, .name = "serial", .servedAs = TOVNET_SERIAL, .accepts = sSerialAccepts, .open = sOpenSerial},
    {.type = TOVNET,
     .name = "link-sharing client",
     .fallback = USB,
     .reopenedByReset = true,
     .open = sOpenClient,
     .enumerate = aDiscovery_Enumerate_TovnetModules},
};

}  // namespace

const aTransportRow* aTransport_Row(linkType type) {
    // Kind 0 has no row, so it is never known.
    if (type == 0) return nullptr;
    for (const aTransportRow& row : kRows)
        if (row.type == type) return &row;
    // For example TOVNET_USB has no row of its own but is USB's servedAs, so it resolves to
    // TOVNET's row; that row exists, so the recursion stops after one step.
    for (const aTransportRow& row : kRows)
        if (row.servedAs == type) return aTransport_Row(TOVNET);
    return nullptr;
}

bool aTransport_IsKnown(linkType type) { return aTransport_Row(type) != nullptr; }

linkType aTransport_Fallback(linkType type) {
    const aTransportRow* row = aTransport_Row(type);
    return row ? row->fallback : 0;
}

linkType aTransport_FromWord(const char* text) {
    if (!text) return 0;
    for (const aTransportRow& row : kRows)
        if (row.word && std::strncmp(text, row.word, std::strlen(row.word)) == 0) return row.type;
    return 0;
}

std::span<const linkType> aTransport_Discoverable() {
    // The static is initialised once, safely across threads, and lives for the whole program, so
    // the returned span stays valid; here it holds USB then TCP/IP.
    static const std::vector<linkType> kinds = [] {
        std::vector<linkType> found;
        for (const aTransportRow& row : kRows)
            if (row.servedAs != 0 && row.enumerate) found.push_back(row.type);
        return found;
    }();
    return kinds;
}
