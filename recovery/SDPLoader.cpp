/*
 * Drives the SDP exchange with the ROM boot loader through the transport installed by setLoader;
 * init, writeLoader and startLoader return early without one. writeLoader polls with status
 * packets until a reply carries a value word. It then sends the write-file command and streams the
 * image in data packets, checking before each one that the device has stayed silent. At the end it
 * expects the transfer-complete value. Command packets share one layout: report ID, the type
 * twice, fields big-endian, zero-filled to 17 bytes.
 */
#include "SDPLoader.h"

#include <cstdio>
#include <string>

#include "Log.h"
#include "aError.h"

namespace {

constexpr size_t kPacketSize = 17;  // report ID and the 16-byte command
constexpr int kAliveAttempts = 5;
constexpr int kReplyTimeoutMs = 100;

// Most significant byte first: 0x10001000 at index 3 fills indices 3 to 6 with 10 00 10 00. The
// packet must already hold at + 4 bytes, which _fillCommand guarantees for the offsets used here.
void sPut32(std::vector<uint8_t>& packet, size_t at, uint32_t value) {
    packet[at] = uint8_t(value >> 24);
    packet[at + 1] = uint8_t(value >> 16);
    packet[at + 2] = uint8_t(value >> 8);
    packet[at + 3] = uint8_t(value);
}

}  // namespace

bool SDPLoader::setLoader(std::unique_ptr<SDPLoader_Interface> transport) {
    // A refused transport was moved in by value, so it is destroyed when this returns.
    if (!transport || loader) return false;
    loader = std::move(transport);
    return true;
}

int SDPLoader::init() {
    if (!loader) return 1;
    return loader->init() ? int(aErrNone) : int(aErrIO);
}

// resize keeps the report ID and type bytes and zero-fills the rest, so any field a builder does
// not set stays zero.
void SDPLoader::_fillCommand(std::vector<uint8_t>& packet) { packet.resize(kPacketSize, 0); }

// Packets: report ID 1, the command type twice, then address, format and count, big-endian.
std::vector<uint8_t> SDPLoader::_createStatusPacket() {
    std::vector<uint8_t> packet{1, 0x05, 0x05};
    _fillCommand(packet);
    return packet;
}

std::vector<uint8_t> SDPLoader::_createWriteFilePacket(uint32_t address, uint32_t count) {
    std::vector<uint8_t> packet{1, 0x04, 0x04};
    _fillCommand(packet);
    sPut32(packet, 3, address);
    // Layout after the header: address at indices 3 to 6, format at 7, count at 8 to 11.
    packet[7] = 0x20;  // 32-bit access
    sPut32(packet, 8, count);
    return packet;
}

std::vector<uint8_t> SDPLoader::_createJumpPacket(uint32_t address) {
    std::vector<uint8_t> packet{1, 0x0B, 0x0B};
    _fillCommand(packet);
    sPut32(packet, 3, address);
    return packet;
}

// The transport ORs into value, so every caller starts it at zero.
bool SDPLoader::_expectResponse(const std::vector<uint8_t>& reply, uint32_t& value) {
    return loader->getDataFromBuffer(reply, 0, value);
}

bool SDPLoader::_expectSuccess(const std::vector<uint8_t>& reply) {
    uint32_t value = 0;
    // A reply too short to carry a value word fails here as well.
    return _expectResponse(reply, value) && value == TRANSFER_COMPLETE;
}

void SDPLoader::_printBuffer(const std::vector<uint8_t>& bytes) {
    if (!(Log::package_bitmask & DEBUG_iMXSerial)) return;
    // In pieces: one log line holds at most 2047 characters.
    std::string text;
    char hex[8];
    for (uint8_t b : bytes) {
        std::snprintf(hex, sizeof hex, "%X ", b);
        text += hex;
        // Each byte adds at most three characters ("FF "), so a logged piece stays below 1903
        // characters.
        if (text.size() > 1900) {
            Log::log(DEBUG_iMXSerial, "%s", text.c_str());
            text.clear();
        }
    }
    Log::log(DEBUG_iMXSerial, "%s\n", text.c_str());
}

bool SDPLoader::_isConnectionAlive() {
    // Any reply long enough to carry a value word counts as an answer; the value itself is not
    // checked. Each attempt waits up to 100 ms in readData.
    for (int attempt = 0; attempt < kAliveAttempts; attempt++) {
        std::vector<uint8_t> packet = _createStatusPacket();
        ssize_t written = loader->writeData(packet);
        Log::log(DEBUG_iMXSerial, "bytesWritten: %zu\n", size_t(written));
        _printBuffer(packet);
        std::vector<uint8_t> reply;
        ssize_t read = loader->readData(reply, kReplyTimeoutMs);
        Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", read);
        _printBuffer(reply);
        uint32_t value = 0;
        if (_expectResponse(reply, value)) return true;
    }
    Log::log(DEBUG_iMXSerial, "Error: No ack from iMX device\n");
    return false;
}

int SDPLoader::writeLoader(const uint8_t* bytes, size_t count, uint32_t address) {
    // A null image is accepted only with a count of zero.
    if (!loader || (!bytes && count)) return LOADER_NO_ANSWER;
    if (!_isConnectionAlive()) return LOADER_NO_ANSWER;

    std::vector<uint8_t> packet = _createWriteFilePacket(address, uint32_t(count));
    ssize_t written = loader->writeData(packet);
    Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", written);
    _printBuffer(packet);

    int total = 0;
    size_t offset = 0;
    for (int chunk = 0; offset < count; chunk++) {
        std::vector<uint8_t> early;
        // The device should stay silent during the transfer. Any bytes read here mean it answered
        // early, so the transfer stops before sending more data.
        ssize_t read = loader->readData(early, 0);
        Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", read);
        _printBuffer(early);
        if (!early.empty()) {
            Log::log(DEBUG_iMXSerial, "Error while transfering loader. Aborting\n");
            return LOADER_EARLY_REPLY;
        }
        // For example, a count of 2500 is sent in chunks of 1024, 1024 and 452 bytes.
        size_t n = count - offset < MAX_CHUNK ? count - offset : MAX_CHUNK;
        std::vector<uint8_t> data;
        data.reserve(n + 1);
        data.push_back(2);
        data.insert(data.end(), bytes + offset, bytes + offset + n);
        written = loader->writeData(data);
        // total only feeds the log; offset advances by n whatever writeData returned.
        total += int(written);
        offset += n;
        Log::log(DEBUG_iMXSerial, "Write Res: %zd , Total: %d, Loop: %d, tell: %ld, size: %zd\n", written, total, chunk,
                 long(offset), ssize_t(data.size()));
    }
    Log::log(DEBUG_iMXSerial, "Written Bytes: %d\n", total);

    std::vector<uint8_t> reply;
    // The count read is ignored; only the reply's value word decides the result.
    loader->readData(reply, kReplyTimeoutMs);
    Log::log(DEBUG_iMXSerial, "Data Read: \n");
    _printBuffer(reply);
    if (_expectSuccess(reply)) {
        Log::log(DEBUG_iMXSerial, "Loader Transfer Successful\n");
        return LOADER_OK;
    }
    Log::log(DEBUG_iMXSerial, "Loader Transfer Unsuccessful\n");
    return LOADER_NOT_COMPLETED;
}

void SDPLoader::startLoader(uint32_t address) {
    if (!loader) return;
    std::vector<uint8_t> packet = _createJumpPacket(address);
    ssize_t written = loader->writeData(packet);
    Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", written);
    _printBuffer(packet);
    std::vector<uint8_t> reply;
    loader->readData(reply, kReplyTimeoutMs);
}
