// Wire formats of the device protocol as the virtual module speaks them: packets, the byte
// assembler, big-endian values, the CRC-8 and COBS framing of serial links, packed versions.
// Written on its own, without the device library, so that the two sides are checked
// against each other rather than sharing a mistake.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mvsim {

constexpr uint8_t kMagicAddress = 0xAD;
constexpr uint8_t kForceRouteAddress = 0xAF;
constexpr size_t kMaxData = 28;

// Error codes carried in error replies; the numbers are fixed by the protocol.
enum Err : uint8_t {
    errNone = 0,
    errMemory = 1,
    errParam = 2,
    errNotFound = 3,
    errBusy = 5,
    errIO = 6,
    errMode = 7,
    errRange = 13,
    errSize = 14,
    errOverrun = 15,
    errPacket = 24,
    errIndexRange = 26,
    errShortCommand = 27,
    errInvalidEntity = 28,
    errInvalidOption = 29,
    errResource = 30,
};

struct Packet {
    uint8_t address = 0;
    std::vector<uint8_t> data;  // at most kMaxData bytes

    Packet() = default;
    Packet(uint8_t a, std::vector<uint8_t> d) : address(a), data(std::move(d)) {}
    size_t length() const { return data.size(); }
    std::vector<uint8_t> wire() const;  // address, length, data
    bool operator==(const Packet& o) const { return address == o.address && data == o.data; }
};

// Byte-by-byte packet assembly from a raw stream. A byte that cannot start or continue a
// packet (a zero address, a length above 28) is reported so the caller can resynchronise.
class Assembler {
public:
    enum Result { More, Complete, Bad };
    Result add(uint8_t byte);
    const Packet& packet() const { return packet_; }
    void reset();

private:
    Packet packet_;
    int stage_ = 0;  // 0 address, 1 length, 2 data
    size_t want_ = 0;
};

// Commands whose data do not follow the entity-request layout.
bool isSystemCommand(uint8_t command);

void putBE16(std::vector<uint8_t>& out, uint16_t v);
void putBE32(std::vector<uint8_t>& out, uint32_t v);
uint16_t getBE16(const uint8_t* p);
uint32_t getBE32(const uint8_t* p);

// CRC-8 with the reflected polynomial 0x8C, initial value 0 (the 1-Wire CRC).
uint8_t crc8(const uint8_t* bytes, size_t count);

// One serial frame: COBS(packet wire bytes + CRC-8), then a zero delimiter.
std::vector<uint8_t> encodeFrame(const Packet& p);

// Collects serial bytes into frames and decodes them. feed() returns Complete with a packet
// whose CRC and length check out, Bad for a frame that does not, More otherwise.
class FrameReader {
public:
    enum Result { More, Complete, Bad };
    Result feed(uint8_t byte, Packet& out);

private:
    std::vector<uint8_t> frame_;
    bool overflow_ = false;
};

// Version word: the current layout (0x2F, major, minor, patch) from 2.15 on, else the legacy
// layout (major and minor nibbles, 24-bit patch).
uint32_t packVersion(unsigned major, unsigned minor, unsigned patch);

std::string hexBytes(const std::vector<uint8_t>& bytes);
// A serial number as eight upper-case hexadecimal digits.
std::string serialText(uint32_t serial);

}  // namespace mvsim
