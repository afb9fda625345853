// How packets of the device protocol travel on a byte channel: raw (address, length, data, as
// over TCP and USB) or framed (COBS with CRC-8 and a zero delimiter, as on a serial line).
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "wire.h"

namespace mvsim {

class Framing {
public:
    enum Result { More, Complete, Bad };
    virtual ~Framing() = default;
    // Takes one received byte; Complete fills `packet`, Bad reports bytes that were dropped.
    virtual Result feed(uint8_t byte, Packet& packet) = 0;
    virtual std::vector<uint8_t> encode(const Packet& packet) const = 0;
    // The traffic-log event for dropped bytes.
    virtual const char* badEvent() const = 0;
    // The corrupt fault: alters byte `which` of encoded bytes (negative counts from the end)
    // so that the frame still ends where it did. Returns the index altered, or -1.
    virtual int corrupt(std::vector<uint8_t>& bytes, int which) const = 0;
};

class RawFraming : public Framing {
public:
    Result feed(uint8_t byte, Packet& packet) override;
    std::vector<uint8_t> encode(const Packet& packet) const override { return packet.wire(); }
    const char* badEvent() const override { return "resync"; }
    int corrupt(std::vector<uint8_t>& bytes, int which) const override;

private:
    Assembler assembler_;
};

class CobsFraming : public Framing {
public:
    Result feed(uint8_t byte, Packet& packet) override;
    std::vector<uint8_t> encode(const Packet& packet) const override { return encodeFrame(packet); }
    const char* badEvent() const override { return "bad-frame"; }
    int corrupt(std::vector<uint8_t>& bytes, int which) const override;

private:
    FrameReader frames_;
};

}  // namespace mvsim
