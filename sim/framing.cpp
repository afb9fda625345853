#include "framing.h"

namespace mvsim {
namespace {

// Index `which` counts from the start of the first `span` bytes, or from their end when negative.
int pick(size_t span, int which) {
    int at = which < 0 ? static_cast<int>(span) + which : which;
    return at >= 0 && static_cast<size_t>(at) < span ? at : -1;
}

}  // namespace

Framing::Result RawFraming::feed(uint8_t byte, Packet& packet) {
    auto r = assembler_.add(byte);
    if (r == Assembler::Complete) packet = assembler_.packet();
    return r == Assembler::Complete ? Complete : r == Assembler::Bad ? Bad : More;
}

int RawFraming::corrupt(std::vector<uint8_t>& bytes, int which) const {
    int at = pick(bytes.size(), which);
    if (at >= 0) bytes[at] ^= 0x55;
    return at;
}

Framing::Result CobsFraming::feed(uint8_t byte, Packet& packet) {
    auto r = frames_.feed(byte, packet);
    return r == FrameReader::Complete ? Complete : r == FrameReader::Bad ? Bad : More;
}

// A frame keeps its delimiter: the byte counts within the encoded bytes before it, and never
// becomes a zero.
int CobsFraming::corrupt(std::vector<uint8_t>& bytes, int which) const {
    int at = bytes.empty() ? -1 : pick(bytes.size() - 1, which);
    if (at < 0) return at;
    bytes[at] ^= 0x55;
    if (bytes[at] == 0) bytes[at] = 0xAA;
    return at;
}

}  // namespace mvsim
