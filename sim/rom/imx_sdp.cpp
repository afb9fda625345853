/*
 * Simulates an i.MX ROM's Serial Download Protocol over either a raw serial byte stream or USB HID
 * reports. handle() frames the input into 16-byte commands, or passes it to an open transfer.
 * command() decodes each command and either answers at once or opens a WRITE_FILE or DCD_WRITE
 * phase, which takeData() then feeds. Written bytes go into a sparse map of 4 KiB pages, whose
 * size is capped by memoryLimit. reply() shapes each answer for the transport and suppresses it
 * when silent is set. restart() clears the protocol state but keeps the memory.
 */
#include "imx_sdp.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace rom {

namespace {

// Checked only once exactly four bytes have gathered in the serial command buffer; a match is
// echoed back and never reaches command().
constexpr uint8_t kAssociation[4] = {0x23, 0x45, 0x45, 0x23};  // "#EE#", serial only
// A READ_REGISTER answer is capped at 65536 bytes, which over HID takes 1024 reports of 64 bytes.
constexpr uint32_t kMaxRead = 0x10000;
// A pause after which a command left half-sent on the serial line is forgotten.
constexpr auto kCommandPause = std::chrono::milliseconds(100);

// Big-endian: the bytes 00 91 00 00 give 0x00910000.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

std::string hex32(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", v);
    return text;
}

}  // namespace

// error must be empty on entry, because success is reported as error.empty(); each branch only
// ever sets it.
bool setSdpOption(SdpConfig& c, const std::string& key, const std::string& value, std::string& error) {
    uint32_t n = 0;
    if (key == "hab") {
        if (value == "open")
            c.hab = 0x56787856;
        else if (value == "closed")
            c.hab = 0x12343412;
        else if (!parseUnsigned(value, c.hab))
            error = "hab: open, closed or a word";
    } else if (key == "status" || key == "completion") {
        if (!parseUnsigned(value, n)) error = key + ": a 32-bit word";
        (key == "status" ? c.status : c.completion) = n;
    } else if (key == "silent") {
        if (!parseOnOff(value, c.silent)) error = "silent: on or off";
    } else if (key == "early_reply") {
        if (!parseUnsigned(value, n)) error = "early_reply: a byte count";
        // Any parsed count turns the early-reply switch on; the default of -1 keeps it off, since
        // takeData tests earlyReply >= 0.
        c.earlyReply = long(n);
    } else if (key == "after_jump") {
        // Without '@', substr(0, npos) is the whole value and the delay stays 0; "W@250" gives a
        // delay of 250 ms.
        size_t at = value.find('@');
        uint32_t ms = 0;
        if (!parseUnsigned(value.substr(0, at), c.afterJumpWord) ||
            (at != std::string::npos && !parseUnsigned(value.substr(at + 1), ms)))
            error = "after_jump: WORD or WORD@MS";
        c.afterJump = true;
        c.afterJumpDelay = std::chrono::milliseconds(ms);
    } else {
        error = "unknown setting " + key;
    }
    return error.empty();
}

SdpEngine::SdpEngine(Transport transport, const SdpConfig& config) : transport_(transport), config_(config) {}

void SdpEngine::restart() {
    pending_.clear();
    phase_ = 0;
    remaining_ = 0;
    received_ = 0;
    jumped_ = false;
    jumpAddress_ = 0;
}

size_t SdpEngine::handle(const uint8_t* data, size_t count) {
    if (transport_ == Transport::Hid) {
        // One report per call: 1 carries a command, 2 a piece of data.
        if (jumped_) return count;
        // 17 bytes are the report ID plus a 16-byte command; a new command ends any open transfer
        // without a completion reply.
        if (count >= 17 && data[0] == 1) {
            if (phase_) event("command during a transfer: the transfer ends");
            phase_ = 0;
            command(data + 1);
        } else if (count >= 1 && data[0] == 2 && phase_) {
            takeData(data + 1, count - 1);
        } else {
            event("report ignored: id " + std::to_string(count ? data[0] : 0) + ", " + std::to_string(count) +
                  " bytes");
        }
        return count;
    }
    if (jumped_) return count;
    // An open transfer gets the bytes first; only a zero return falls through and treats the first
    // byte as part of a command.
    if (phase_) {
        if (size_t used = takeData(data, count)) return used;
    }
    // The receiver starts over after a pause, so that bytes a host sent to probe the line for
    // another boot loader do not shift every later command.
    if (!pending_.empty() && now() - lastByte_ > kCommandPause) {
        event("partial command of " + std::to_string(pending_.size()) + " bytes dropped after a pause");
        pending_.clear();
    }
    lastByte_ = now();
    // Exactly one byte is consumed per call on this path, so the association and the 16-byte
    // framing are checked after every byte.
    pending_.push_back(data[0]);
    if (pending_.size() == sizeof kAssociation && std::equal(pending_.begin(), pending_.end(), kAssociation)) {
        event("association");
        if (!config_.silent) send(pending_);
        pending_.clear();
    } else if (pending_.size() == 16) {
        Bytes c;
        c.swap(pending_);
        command(c.data());
    }
    return 1;
}

// c is 16 bytes: the type twice at 0 and 1, the address at 2–5, the format at 6, the count at 7–10
// and the data at 11–14, all multi-byte fields big-endian.
void SdpEngine::command(const uint8_t* c) {
    uint8_t type = c[0];
    uint32_t address = be32(c + 2), count = be32(c + 7), value = be32(c + 11);
    uint8_t format = c[6];
    char text[120];
    std::snprintf(text, sizeof text, "command %02X%02X address 0x%08X format 0x%02X count %u data 0x%08X", c[0], c[1],
                  address, format, count, value);
    event(text);
    if (c[1] != type) {
        event("unknown command");
        return;
    }
    switch (type) {
        case ERROR_STATUS:
            replyWord(3, config_.hab);
            replyWord(4, config_.status);
            break;
        case WRITE_FILE:
        case DCD_WRITE:
            phase_ = type;
            address_ = address;
            remaining_ = count;
            received_ = 0;
            // With earlyReply 0, takeData may take nothing: received_ already equals 0, so the
            // early reply goes out at once and the phase closes.
            if (type == WRITE_FILE && config_.earlyReply == 0) takeData(nullptr, 0);
            if (count == 0 && phase_) takeData(nullptr, 0);
            break;
        case WRITE_REGISTER: {
            // Any format other than 8 or 16 writes 4 bytes, least significant first: value
            // 0x11223344 with format 16 stores 44 33.
            size_t width = format == 8 ? 1 : format == 16 ? 2 : 4;
            uint8_t bytes[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
            store(address, bytes, width);
            replyWord(3, config_.hab);
            replyWord(4, kWriteComplete);
            break;
        }
        case READ_REGISTER:
            replyWord(3, config_.hab);
            reply(4, read(address, std::min(count, kMaxRead)));
            break;
        case JUMP_ADDRESS:
            replyWord(3, config_.hab);
            // Once jumped_ is set, handle() swallows all input until restart().
            jumped_ = true;
            jumpAddress_ = address;
            event("jump " + hex32(address));
            if (config_.afterJump) {
                busy(config_.afterJumpDelay);
                replyWord(4, config_.afterJumpWord);
            }
            break;
        default:
            event("unknown command");
            break;
    }
}

// Takes at most what the transfer still expects and, for a write-file with earlyReply set, no more
// than earlyReply in total. With earlyReply 100, count 1000 and 64-byte chunks, the second chunk
// yields only 36 bytes; received_ then reaches 100 with 900 still remaining, so the early reply
// fires. The return value tells handle() how much of the chunk was used.
size_t SdpEngine::takeData(const uint8_t* bytes, size_t count) {
    size_t take = std::min<size_t>(count, remaining_);
    if (config_.earlyReply >= 0 && phase_ == WRITE_FILE)
        take =
            std::min<uint64_t>(take, uint64_t(config_.earlyReply) - std::min<uint64_t>(received_, config_.earlyReply));
    // DCD data is counted toward the transfer but never stored.
    if (phase_ == WRITE_FILE && take) store(address_ + uint32_t(received_), bytes, take);
    received_ += take;
    remaining_ -= uint32_t(take);
    if (phase_ == WRITE_FILE && config_.earlyReply >= 0 && received_ == uint64_t(config_.earlyReply) && remaining_) {
        event("early reply after " + std::to_string(received_) + " bytes: the transfer ends");
        phase_ = 0;
        replyWord(3, config_.hab);
        replyWord(4, config_.status);
        return take;
    }
    if (remaining_ == 0) {
        event(std::string(phase_ == WRITE_FILE ? "write-file " : "DCD ") + std::to_string(received_) + " bytes at " +
              hex32(address_));
        replyWord(3, config_.hab);
        replyWord(4, phase_ == WRITE_FILE ? config_.completion : kWriteComplete);
        phase_ = 0;
    }
    return take;
}

// Over HID, report 3 is 4 bytes and report 4 is always 64 bytes, zero-padded. A 100-byte read goes
// out as two reports: 64 bytes, then 36 bytes plus 28 zeros. The do-while sends one all-zero
// report even for an empty payload.
void SdpEngine::reply(uint8_t report, const Bytes& payload) {
    if (config_.silent) return;
    if (transport_ == Transport::Serial) {
        send(payload);
        return;
    }
    // HID: report 3 carries 4 bytes; report 4 always its full 64, several for longer data.
    size_t size = report == 3 ? 4 : kHidStatusBytes;
    size_t offset = 0;
    do {
        Bytes r(1 + size, 0);
        r[0] = report;
        size_t n = std::min(size, payload.size() - offset);
        std::copy_n(payload.begin() + long(offset), n, r.begin() + 1);
        send(r, true);
        offset += n;
    } while (offset < payload.size());
}

void SdpEngine::replyWord(uint8_t report, uint32_t word) {
    // The word is sent least significant byte first.
    reply(report, Bytes{uint8_t(word), uint8_t(word >> 8), uint8_t(word >> 16), uint8_t(word >> 24)});
}

// Pages are created on demand; if adding one would push the total past memoryLimit, the rest of
// this call is dropped and full_ keeps the event from repeating.
void SdpEngine::store(uint32_t address, const uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count; i++) {
        uint32_t a = address + uint32_t(i);
        auto page = memory_.find(a / kPage);
        if (page == memory_.end()) {
            if ((memory_.size() + 1) * kPage > config_.memoryLimit) {
                if (!full_) event("memory limit reached: further data is dropped");
                full_ = true;
                return;
            }
            page = memory_.emplace(a / kPage, std::array<uint8_t, kPage>{}).first;
        }
        page->second[a % kPage] = bytes[i];
        low_ = std::min(low_, a);
        // high_ is 64-bit, so a byte at 0xFFFFFFFF yields 0x100000000 rather than wrapping to 0.
        high_ = std::max(high_, uint64_t(a) + 1);
    }
}

Bytes SdpEngine::read(uint32_t address, size_t count) const {
    Bytes out(count, 0);
    for (size_t i = 0; i < count; i++) {
        uint32_t a = address + uint32_t(i);
        auto page = memory_.find(a / kPage);
        if (page != memory_.end()) out[i] = page->second[a % kPage];
    }
    return out;
}

// low_ starts above high_, so until some byte has been stored the result is empty and base is 0.
Bytes SdpEngine::image(uint32_t& base) const {
    base = low_ < high_ ? low_ : 0;
    return low_ < high_ ? read(low_, size_t(high_ - low_)) : Bytes();
}

}  // namespace rom
