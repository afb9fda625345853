/*
 * Simulates the serial ISP boot loader of an LPC17xx ROM as a byte-driven state machine. handle()
 * feeds bytes one at a time to onByte(), and stops early while the engine is busy. onByte() waits
 * in AutoBaud for '?', then echoes bytes and assembles lines, which onLine() routes by state: the
 * synchronisation reply, the crystal frequency, then commands. W and R open transfers of uuencoded
 * lines in groups of 20, each followed by a checksum line. The P flags gate E and C and are
 * cleared by them. Every reply line passes through reply(), where the silence and dropped-line
 * fault switches act.
 */
#include "lpc_isp.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace rom {

namespace {

constexpr uint32_t kLocalRam = 0x10000000;
constexpr uint32_t kAhbRam = 0x2007C000;
constexpr uint32_t kRamSize = 0x8000;
// 45 bytes per data line encode to a length character plus 60 characters.
constexpr size_t kBytesPerLine = 45;
// A checksum follows every 20 data lines, or follows sooner when the transfer's bytes run out.
constexpr int kLinesPerGroup = 20;
// Longer lines are truncated and marked overlong instead of growing without bound.
constexpr size_t kMaxLine = 512;

// A decimal number filling the whole token, within 32 bits.
bool parseNumber(const std::string& text, uint32_t& value) {
    // The 10-digit limit keeps v far below 2^64, so the 32-bit check that follows is exact:
    // "4294967296" has 10 digits and is rejected there. Signs, hex and spaces are never accepted.
    if (text.empty() || text.size() > 10) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + uint64_t(c - '0');
    }
    if (v > 0xFFFFFFFFu) return false;
    value = uint32_t(v);
    return true;
}

std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    std::string w;
    while (in >> w) words.push_back(w);
    return words;
}

// Zero maps to '`' rather than a space, so encoded lines contain no spaces.
char uuChar(uint32_t v) { return v ? char(v + 32) : '`'; }

// The first character holds the byte count (45 gives 'M'), followed by 4 characters per 3 bytes; a
// short final group is padded with zeros.
std::string uuencode(const uint8_t* data, size_t count) {
    std::string out(1, uuChar(uint32_t(count)));
    for (size_t i = 0; i < count; i += 3) {
        uint32_t b0 = data[i], b1 = i + 1 < count ? data[i + 1] : 0, b2 = i + 2 < count ? data[i + 2] : 0;
        uint32_t group = (b0 << 16) | (b1 << 8) | b2;
        for (int shift = 18; shift >= 0; shift -= 6) out += uuChar((group >> shift) & 0x3F);
    }
    return out;
}

// Decodes one data line; false when it is malformed.
bool uudecode(const std::string& line, Bytes& out) {
    if (line.empty()) return false;
    // '`' gives (96-32)&0x3F = 0, so an empty count is rejected; groups rounds up, so 2 bytes
    // still need 4 characters. out must be empty on entry, since decoding stops once out.size()
    // reaches count.
    size_t count = size_t(uint8_t(line[0]) - 32) & 0x3F;
    size_t groups = (count + 2) / 3;
    if (count == 0 || line.size() < 1 + groups * 4) return false;
    for (size_t g = 0; g < groups; g++) {
        uint32_t group = 0;
        for (size_t k = 0; k < 4; k++) {
            uint8_t c = uint8_t(line[1 + g * 4 + k]);
            if (c < 32 || c > 96) return false;
            group = (group << 6) | ((c - 32u) & 0x3F);
        }
        for (int k = 0; k < 3 && out.size() < count; k++) out.push_back(uint8_t(group >> (16 - 8 * k)));
    }
    return true;
}

}  // namespace

// As with the SDP settings, error must be empty on entry because the result is error.empty().
bool setLpcOption(LpcConfig& c, const std::string& key, const std::string& value, std::string& error) {
    uint32_t n = 0;
    if (key == "part_id") {
        if (!parseUnsigned(value, c.partId)) error = "part_id: a number";
    } else if (key == "uid") {
        std::istringstream in(value);
        std::string word;
        size_t i = 0;
        while (std::getline(in, word, ',') && i < 4 && parseUnsigned(word, c.uid[i])) i++;
        if (i != 4 || !in.eof()) error = "uid: four numbers separated by commas";
    } else if (key == "boot") {
        size_t dot = value.find('.');
        if (dot == std::string::npos || !parseUnsigned(value.substr(0, dot), c.bootMajor) ||
            !parseUnsigned(value.substr(dot + 1), c.bootMinor))
            error = "boot: MAJOR.MINOR";
    } else if (key == "echo") {
        if (!parseOnOff(value, c.echo)) error = "echo: on or off";
    } else if (key == "erase_ms" || key == "copy_ms" || key == "sync_ms") {
        if (!parseUnsigned(value, n)) error = key + ": milliseconds";
        (key == "erase_ms" ? c.eraseTime : key == "copy_ms" ? c.copyTime : c.syncTime) = std::chrono::milliseconds(n);
    } else if (key == "resend") {
        // -1 means every checksum is answered with RESEND; larger counts are capped below 1000000.
        if (value == "always")
            c.resend = -1;
        else if (parseUnsigned(value, n) && n < 1000000)
            c.resend = int(n);
        else
            error = "resend: a count or always";
    } else if (key == "wrong_code") {
        std::istringstream in(value);
        std::string item;
        // Each comma-separated item is a letter, a colon and a code: "E:9" makes E answer 9 and do
        // nothing.
        while (error.empty() && std::getline(in, item, ',')) {
            if (item.size() < 3 || item[1] != ':' || !parseUnsigned(item.substr(2), n))
                error = "wrong_code: LETTER:CODE[,LETTER:CODE...]";
            else
                c.wrongCode[item[0]] = int(n);
        }
    } else if (key == "silent") {
        // on/off sets total silence; any other single character becomes the letter that turns
        // silence on later.
        bool all = false;
        if (parseOnOff(value, all))
            c.silent = all;
        else if (value.size() == 1)
            c.silentFrom = value[0];
        else
            error = "silent: on, off or a command letter";
    } else if (key == "drop_line") {
        if (!parseUnsigned(value, n) || n > 1000000000) error = "drop_line: a line number";
        c.dropLine = int(n);
    } else {
        error = "unknown setting " + key;
    }
    return error.empty();
}

// Sectors 0–15 are 4 KiB from address 0; sectors 16–29 are 32 KiB from 0x10000. Sector 29 starts
// at 0x78000 and ends at 0x80000, which equals kFlashSize.
uint32_t LpcIsp::sectorStart(int k) { return k < 16 ? uint32_t(k) * 0x1000 : 0x10000 + uint32_t(k - 16) * 0x8000; }
uint32_t LpcIsp::sectorSize(int k) { return k < 16 ? 0x1000 : 0x8000; }

// The flash starts erased (all 0xFF) and the RAM starts at zero.
LpcIsp::LpcIsp(const LpcConfig& config)
    : config_(config),
      echo_(config.echo),
      silenced_(config.silent),
      resendsLeft_(config.resend),
      flash_(kFlashSize, 0xFF),
      localRam_(kRamSize, 0),
      ahbRam_(kRamSize, 0) {}

// Returning i+1 leaves the bytes after the one that made the engine busy unconsumed.
size_t LpcIsp::handle(const uint8_t* data, size_t count) {
    for (size_t i = 0; i < count; i++) {
        onByte(data[i]);
        if (isBusy()) return i + 1;
    }
    return count;
}

void LpcIsp::onByte(uint8_t c) {
    // After G, or once silenced, every byte is ignored.
    if (silenced_ || state_ == State::Running) return;
    if (state_ == State::AutoBaud) {
        // Only the synchronisation character gets through the baud-rate detection.
        if (c == '?') {
            busy(config_.syncTime);
            reply("Synchronized");
            state_ = State::SyncLine;
        }
        return;
    }
    // The echo comes before line handling, so every byte, newline included, is echoed even when
    // the line is later rejected.
    if (echo_) send(Bytes{c});
    if (c != '\n') {
        if (line_.size() < kMaxLine)
            line_ += char(c);
        else
            overlong_ = true;
        return;
    }
    std::string line = line_;
    bool overlong = overlong_;
    line_.clear();
    overlong_ = false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A truncated line never reaches onLine as text. In Command it answers INVALID_COMMAND, as a
    // data line it counts as a bad line, and elsewhere it acts as an empty line: synchronisation
    // fails, a checksum gets RESEND, and a read ends.
    if (overlong) {
        event("line too long");
        if (state_ == State::Command)
            code(INVALID_COMMAND);
        else if (state_ == State::WriteData && !awaitChecksum_)
            dataLine("");
        else
            onLine("");
        return;
    }
    onLine(line);
}

void LpcIsp::onLine(const std::string& line) {
    switch (state_) {
        case State::SyncLine:
            if (line == "Synchronized") {
                reply("OK");
                state_ = State::Crystal;
            } else {
                event("synchronisation failed, back to baud-rate detection");
                state_ = State::AutoBaud;
            }
            break;
        case State::Crystal: {
            uint32_t khz = 0;
            // The frequency is only checked for being a decimal 32-bit number; its value is used
            // only in the event text.
            if (parseNumber(line, khz)) {
                reply("OK");
                state_ = State::Command;
                event("crystal " + line + " kHz");
            } else {
                event("bad crystal frequency, back to baud-rate detection");
                state_ = State::AutoBaud;
            }
            break;
        }
        case State::Command:
            command(line);
            break;
        case State::WriteData:
            if (awaitChecksum_)
                checksumLine(line);
            else
                dataLine(line);
            break;
        case State::ReadData:
            readAck(line);
            break;
        default:
            break;
    }
}

// CMD_SUCCESS is 0, so callers can test the result directly, as `if (int c = ...)` does.
int LpcIsp::checkSectors(long first, long last) const {
    if (first < 0 || last >= kSectors || last < first) return INVALID_SECTOR;
    return CMD_SUCCESS;
}

uint8_t* LpcIsp::ram(uint32_t address, uint32_t count) {
    // The 64-bit end means a range that runs past the top of the address space cannot wrap. The
    // whole range must lie inside one block: kLocalRam+0x7FFC with count 4 maps, with count 8 it
    // does not.
    uint64_t end = uint64_t(address) + count;
    if (address >= kLocalRam && end <= kLocalRam + kRamSize) return localRam_.data() + (address - kLocalRam);
    if (address >= kAhbRam && end <= kAhbRam + kRamSize) return ahbRam_.data() + (address - kAhbRam);
    return nullptr;
}

// Flash is tried first; otherwise the writable RAM lookup is reused through a const_cast.
const uint8_t* LpcIsp::memory(uint32_t address, uint32_t count) const {
    if (uint64_t(address) + count <= kFlashSize) return flash_.data() + address;
    return const_cast<LpcIsp*>(this)->ram(address, count);
}

void LpcIsp::command(const std::string& line) {
    std::vector<std::string> words = split(line);
    // Blank lines get no reply at all.
    if (words.empty()) return;
    char letter = words[0].size() == 1 ? words[0][0] : 0;
    event("command " + line);
    if (!letter || !std::strchr("UBAWRPEICMJKNG", letter)) return code(INVALID_COMMAND);
    // The silence switch is checked before wrongCode, so a letter named in both goes silent.
    if (config_.silentFrom && letter == config_.silentFrom) {
        silenced_ = true;
        event("silent from now on");
        return;
    }
    auto wrong = config_.wrongCode.find(letter);
    if (wrong != config_.wrongCode.end()) {
        event("wrong code " + std::to_string(wrong->second) + " instead");
        code(wrong->second);
        return;
    }
    // Every argument is a decimal number, except the mode letter of G.
    std::vector<uint32_t> n;
    // Only G with exactly three words leaves out its last word, the mode. "G 0 T" yields n = {0},
    // and "G 0" is rejected at the G case.
    size_t numeric = words.size() - (letter == 'G' && words.size() == 3 ? 1 : 0);
    for (size_t i = 1; i < numeric; i++) {
        uint32_t v = 0;
        if (!parseNumber(words[i], v)) return code(PARAM_ERROR);
        n.push_back(v);
    }
    auto need = [&](size_t args) { return n.size() == args; };

    switch (letter) {
        case 'U':
            if (!need(1)) return code(PARAM_ERROR);
            if (n[0] != kUnlockCode) return code(INVALID_CODE);
            unlocked_ = true;
            return code(CMD_SUCCESS);
        case 'B': {
            static const uint32_t rates[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
            if (!need(2)) return code(PARAM_ERROR);
            if (std::find(std::begin(rates), std::end(rates), n[0]) == std::end(rates)) return code(INVALID_BAUD_RATE);
            if (n[1] != 1 && n[1] != 2) return code(INVALID_STOP_BIT);
            // The success code is sent before baud_ changes, and baudRate() reports the new rate
            // only afterward.
            code(CMD_SUCCESS);
            baud_ = n[0];
            event("baud " + std::to_string(baud_));
            return;
        }
        case 'A':
            if (!need(1) || n[0] > 1) return code(PARAM_ERROR);
            echo_ = n[0] == 1;
            return code(CMD_SUCCESS);
        case 'W':
        case 'R': {
            if (!need(2)) return code(PARAM_ERROR);
            if (n[0] % 4) return code(ADDR_ERROR);
            if (n[1] % 4 || n[1] == 0) return code(COUNT_ERROR);
            // W needs its whole range in one RAM block; R can read flash or RAM.
            if (letter == 'W' ? !ram(n[0], n[1]) : !memory(n[0], n[1])) return code(ADDR_NOT_MAPPED);
            code(CMD_SUCCESS);
            address_ = n[0];
            count_ = n[1];
            done_ = 0;
            group_.clear();
            groupLines_ = 0;
            groupBad_ = awaitChecksum_ = false;
            // R sends its first group immediately after the success code; W waits for data lines.
            if (letter == 'W') {
                state_ = State::WriteData;
            } else {
                state_ = State::ReadData;
                sendReadGroup();
            }
            return;
        }
        case 'P':
        case 'E':
        case 'I': {
            if (!need(2)) return code(PARAM_ERROR);
            if (letter == 'E' && !unlocked_) return code(CMD_LOCKED);
            if (int c = checkSectors(n[0], n[1])) return code(c);
            int first = int(n[0]), last = int(n[1]);
            if (letter == 'P') {
                for (int k = first; k <= last; k++) prepared_[size_t(k)] = true;
                return code(CMD_SUCCESS);
            }
            // E 0 15 covers 0 to 0x10000; end is exclusive.
            uint32_t start = sectorStart(first), end = sectorStart(last) + sectorSize(last);
            if (letter == 'I') {
                // The first word that is not all ones is reported as its offset from start and its
                // value, both in decimal.
                for (uint32_t a = start; a < end; a += 4) {
                    uint32_t word = uint32_t(flash_[a]) | uint32_t(flash_[a + 1]) << 8 | uint32_t(flash_[a + 2]) << 16 |
                                    uint32_t(flash_[a + 3]) << 24;
                    if (word != 0xFFFFFFFF) {
                        code(SECTOR_NOT_BLANK);
                        reply(std::to_string(a - start));
                        reply(std::to_string(word));
                        return;
                    }
                }
                return code(CMD_SUCCESS);
            }
            // Every sector in the range must be prepared, or nothing is erased; the erase then
            // uses up the preparation.
            for (int k = first; k <= last; k++)
                if (!prepared_[size_t(k)]) return code(SECTOR_NOT_PREPARED);
            std::fill(flash_.begin() + start, flash_.begin() + end, 0xFF);
            for (int k = first; k <= last; k++) prepared_[size_t(k)] = false;
            event("erase sectors " + std::to_string(first) + "-" + std::to_string(last));
            // The busy time grows with the number of sectors: erasing 0–15 takes 16 × eraseTime.
            busy(config_.eraseTime * (last - first + 1));
            return code(CMD_SUCCESS);
        }
        case 'C': {
            if (!need(3)) return code(PARAM_ERROR);
            if (!unlocked_) return code(CMD_LOCKED);
            uint32_t dst = n[0], src = n[1], count = n[2];
            // The checks run in this order, so a request with several faults reports the first one
            // only.
            if (src % 4) return code(SRC_ADDR_ERROR);
            if (dst % 256) return code(DST_ADDR_ERROR);
            if (count != 256 && count != 512 && count != 1024 && count != 4096) return code(COUNT_ERROR);
            const uint8_t* from = ram(src, count);
            if (!from) return code(SRC_ADDR_NOT_MAPPED);
            if (uint64_t(dst) + count > kFlashSize) return code(DST_ADDR_NOT_MAPPED);
            // first is the sector containing dst and last is the sector containing the final byte:
            // dst 0x10000 with count 4096 gives 16 and 16.
            int first = 0, last = 0;
            while (first + 1 < kSectors && sectorStart(first + 1) <= dst) first++;
            while (last + 1 < kSectors && sectorStart(last + 1) < dst + count) last++;
            for (int k = first; k <= last; k++)
                if (!prepared_[size_t(k)]) return code(SECTOR_NOT_PREPARED);
            // Programming only clears bits: flash that was not erased keeps its zeros.
            bool blank =
                std::all_of(flash_.begin() + dst, flash_.begin() + dst + count, [](uint8_t b) { return b == 0xFF; });
            for (uint32_t i = 0; i < count; i++) flash_[dst + i] &= from[i];
            for (int k = first; k <= last; k++) prepared_[size_t(k)] = false;
            char text[80];
            std::snprintf(text, sizeof text, "copy 0x%08X <- 0x%08X %u%s", dst, src, count,
                          blank ? "" : " (not erased)");
            event(text);
            busy(config_.copyTime);
            return code(CMD_SUCCESS);
        }
        case 'M': {
            if (!need(3)) return code(PARAM_ERROR);
            if (n[0] % 4 || n[1] % 4) return code(ADDR_ERROR);
            if (n[2] % 4) return code(COUNT_ERROR);
            const uint8_t* a = memory(n[0], n[2]);
            const uint8_t* b = memory(n[1], n[2]);
            if (!a || !b) return code(ADDR_NOT_MAPPED);
            for (uint32_t i = 0; i < n[2]; i++) {
                if (a[i] != b[i]) {
                    code(COMPARE_ERROR);
                    // The offset of the first differing byte, rounded down to a word: a difference
                    // at byte 6 reports 4.
                    reply(std::to_string(i & ~3u));
                    return;
                }
            }
            return code(CMD_SUCCESS);
        }
        case 'J':
            if (!need(0)) return code(PARAM_ERROR);
            code(CMD_SUCCESS);
            return reply(std::to_string(config_.partId));
        case 'K':
            if (!need(0)) return code(PARAM_ERROR);
            code(CMD_SUCCESS);
            // The minor number goes out first, then the major.
            reply(std::to_string(config_.bootMinor));
            return reply(std::to_string(config_.bootMajor));
        case 'N':
            if (!need(0)) return code(PARAM_ERROR);
            code(CMD_SUCCESS);
            for (uint32_t w : config_.uid) reply(std::to_string(w));
            return;
        case 'G': {
            // The argument count is checked before the lock and the mode; only the mode "T" is
            // accepted.
            if (words.size() != 3 || n.size() != 1) return code(PARAM_ERROR);
            if (!unlocked_) return code(CMD_LOCKED);
            if (words[2] != "T") return code(PARAM_ERROR);
            if (!memory(n[0], 4)) return code(ADDR_NOT_MAPPED);
            code(CMD_SUCCESS);
            goAddress_ = n[0];
            // Running makes onByte ignore everything, until a new engine is created.
            state_ = State::Running;
            char text[40];
            std::snprintf(text, sizeof text, "go 0x%08X thumb", goAddress_);
            event(text);
            return;
        }
    }
}

void LpcIsp::reply(const std::string& line) {
    if (silenced_) return;
    // Every reply line counts, codes included, but the echo does not since it bypasses reply();
    // dropLine 0 never matches because the count is at least 1 here.
    if (++repliesSent_ == config_.dropLine) {
        event("dropped reply line " + line);
        return;
    }
    send(line + "\r\n");
}

// A line is bad if it fails to decode or would overrun count_. Once 20 lines have arrived, or the
// group has reached count_, the next line is read as the checksum: a W of 1000 bytes uses 20 lines
// (900 bytes), then 3 lines (45, 45, 10).
void LpcIsp::dataLine(const std::string& line) {
    Bytes decoded;
    if (!uudecode(line, decoded) || done_ + group_.size() + decoded.size() > count_) {
        // Counted as long as its length character says, so the group still ends where the
        // host's does; its checksum then fails.
        if (!line.empty()) decoded.resize(size_t(uint8_t(line[0]) - 32) & 0x3F);
        groupBad_ = true;
        event("bad data line");
    }
    group_.insert(group_.end(), decoded.begin(), decoded.end());
    groupLines_++;
    if (groupLines_ == kLinesPerGroup || done_ + group_.size() >= count_) awaitChecksum_ = true;
}

// The checksum is the 32-bit sum of the group's bytes. RESEND discards the group, so the host
// sends the same lines again. While resendsLeft_ is nonzero, even a matching checksum gets RESEND;
// -1 is never decremented, so it resends forever.
void LpcIsp::checksumLine(const std::string& line) {
    uint32_t sum = 0, given = 0;
    for (uint8_t b : group_) sum += b;
    bool match = parseNumber(line, given) && given == sum && !groupBad_;
    std::string what = "checksum " + std::to_string(group_.size()) + " bytes";
    if (resendsLeft_ != 0 || !match) {
        if (resendsLeft_ > 0) resendsLeft_--;
        event(what + (match ? " ok, RESEND (fault switch)" : " wrong, RESEND"));
        reply("RESEND");
    } else {
        // The address range was checked at W and the group never exceeds count_, so the copy stays
        // inside the RAM block.
        std::copy(group_.begin(), group_.end(), ram(address_ + done_, uint32_t(group_.size())));
        done_ += uint32_t(group_.size());
        event(what + " ok");
        reply("OK");
    }
    group_.clear();
    groupLines_ = 0;
    groupBad_ = awaitChecksum_ = false;
    if (done_ >= count_) state_ = State::Command;
}

// Sends up to 20 lines starting at done_, then their sum. group_ keeps this group's bytes so that
// OK can advance done_ by its size, while RESEND repeats it from the same done_. A read of 1000
// bytes goes out as 900 bytes, then 100.
void LpcIsp::sendReadGroup() {
    const uint8_t* from = memory(address_, count_);
    uint32_t at = done_, sum = 0;
    for (int line = 0; line < kLinesPerGroup && at < count_; line++) {
        size_t n = std::min<size_t>(kBytesPerLine, count_ - at);
        for (size_t i = 0; i < n; i++) sum += from[at + i];
        reply(uuencode(from + at, n));
        at += uint32_t(n);
    }
    group_.assign(from + done_, from + at);
    reply(std::to_string(sum));
}

void LpcIsp::readAck(const std::string& line) {
    if (line == "OK") {
        done_ += uint32_t(group_.size());
        if (done_ >= count_)
            state_ = State::Command;
        else
            sendReadGroup();
    } else if (line == "RESEND") {
        sendReadGroup();
    } else {
        event("read ended by " + line);
        state_ = State::Command;
    }
}

}  // namespace rom
