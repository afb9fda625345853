#include "NXPSerialClass.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Log.h"
#include "aTime.h"

const float NXPSerialClass::CRYSTAL_DEFAULT = 14.7456f;

const char* const NXPSerialClass::ERROR_TEXT[MAX_ERROR + 1] = {
    "CMD_SUCCESS",         "INVALID_COMMAND",
    "SRC_ADDR_ERROR",      "DST_ADDR_ERROR",
    "SRC_ADDR_NOT_MAPPED", "DST_ADDR_NOT_MAPPED",
    "COUNT_ERROR",         "INVALID_SECTOR",
    "SECTOR_NOT_BLANK",    "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION",
    "COMPARE_ERROR",       "BUSY",
    "PARAM_ERROR",         "ADDR_ERROR",
    "ADDR_NOT_MAPPED",     "CMD_LOCKED",
    "INVALID_CODE",        "INVALID_BAUD_RATE",
    "INVALID_STOP_BIT",    "CODE_READ_PROTECTION_ENABLED",
    "Unknown error",
};

const uint32_t NXPSerialClass::NXP_LPC17XX_sectors[SECTOR_COUNT] = {
    0x00000, 0x01000, 0x02000, 0x03000, 0x04000, 0x05000, 0x06000, 0x07000, 0x08000, 0x09000,
    0x0A000, 0x0B000, 0x0C000, 0x0D000, 0x0E000, 0x0F000, 0x10000, 0x18000, 0x20000, 0x28000,
    0x30000, 0x38000, 0x40000, 0x48000, 0x50000, 0x58000, 0x60000, 0x68000, 0x70000, 0x78000,
};

namespace {

constexpr uint32_t kFlashEnd = 0x80000;
constexpr uint32_t kRates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
constexpr uint32_t kCommandBudget = 100;    // ms of silence before a reply line counts as missing
constexpr uint32_t kChecksumBudget = 2000;  // the same for the reply to a checksum
constexpr uint32_t kEchoBudget = 100;
// A sector erase takes the ROM about 100 ms; the reply to an erase waits that long per sector
// on top of the usual budget.
constexpr uint32_t kEraseBudgetPerSector = 150;
// Synchronisation: attempts, each waiting twice as long for "Synchronized" as the one before
// (the first as long as the answer takes on the line, plus 20 ms), and the bytes one read
// takes from a peer that sends something else.
constexpr int kSyncAttempts = 7;
constexpr size_t kSyncReadLimit = 256;
// ms of silence before an "OK" of the synchronisation counts as missing.
constexpr uint32_t kSyncReplyBudget = 1000;
// Bytes that a read may throw away (stray line ends, wrong echo) before it gives up on a
// peer that only sends garbage.
constexpr size_t kMaxDropped = 64;

using Clock = std::chrono::steady_clock;

// The pause after an empty read, charged as the time the read and the pause really took
// (at least 1 ms): budgets are milliseconds of silence whatever the stream's own wait.
uint32_t sCharge(Clock::time_point start) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    return ms < 1 ? 1 : uint32_t(ms);
}

// Printable form for the dumps: \r and \n as two characters, other control bytes as a blank.
std::string sPrintable(const char* text, size_t length) {
    std::string out;
    for (size_t i = 0; i < length; i++) {
        char c = text[i];
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (uint8_t(c) < 0x20 || uint8_t(c) >= 0x7F)
            out += ' ';
        else
            out += c;
    }
    return out;
}

std::string sHex(const char* text, size_t length) {
    std::string out;
    char hex[4];
    for (size_t i = 0; i < length; i++) {
        std::snprintf(hex, sizeof hex, i ? " %02X" : "%02X", uint8_t(text[i]));
        out += hex;
    }
    return out;
}

void sDumpSent(const char* text, size_t length) {
    Log::log(DEBUG_NXPSerial_SR, "Sending:[%s] [%s]\n", sHex(text, length).c_str(), sPrintable(text, length).c_str());
}

// Whether the boot loader echoed a "?" into a line it has not ended: it takes the next line
// as its synchronisation (or crystal) line, and a line end is due first.
bool sInLine(const std::string& echoed) {
    size_t question = echoed.rfind('?');
    return question != std::string::npos && echoed.find('\n', question) == std::string::npos;
}

// Whether text ends with the beginning of an answer still on its way.
bool sEndsWithPartOf(const std::string& text, const char* answer) {
    for (size_t n = std::min(text.size(), std::strlen(answer) - 1); n > 0; n--)
        if (text.compare(text.size() - n, n, answer, n) == 0) return true;
    return false;
}

// Whether the line says OK, after any line ends and zero bytes a boot loader sent before it.
bool sIsOk(const char* line, size_t length) {
    size_t at = 0;
    while (at < length && (line[at] == '\r' || line[at] == '\n' || line[at] == 0)) at++;
    return length - at >= 2 && line[at] == 'O' && line[at + 1] == 'K';
}

// A whole decimal number on the line, with blanks and line ends allowed around it.
bool sParseCode(const char* line, long* code) {
    while (*line == ' ' || *line == '\r' || *line == '\n') line++;
    if (*line < '0' || *line > '9') return false;
    char* end = nullptr;
    long value = std::strtol(line, &end, 10);
    while (*end == ' ' || *end == '\r' || *end == '\n') end++;
    if (*end) return false;
    *code = value;
    return true;
}

}  // namespace

NXPSerialClass::NXPSerialClass() = default;

NXPSerialClass::~NXPSerialClass() { Disconnect(); }

void NXPSerialClass::Sleep(uint32_t milliseconds) { aTime_MSSleep(milliseconds); }

uint32_t NXPSerialClass::WAIT_TIME_MS(uint32_t count, uint32_t baud) {
    if (baud == 0) return 1;
    return uint32_t((uint64_t(count) * 9000 + 18000) / baud) + 1;
}

int NXPSerialClass::SectorFromAddress(uint32_t address) {
    if (address >= kFlashEnd) return SECTOR_COUNT;
    for (int k = SECTOR_COUNT - 1; k > 0; k--)
        if (address >= NXP_LPC17XX_sectors[k]) return k;
    return 0;
}

const char* NXPSerialClass::GetErrorText(const char* line) {
    long code = line ? std::strtol(line, nullptr, 0) : -1;
    if (code < 0 || code > MAX_ERROR) code = MAX_ERROR;
    return ERROR_TEXT[code];
}

uint32_t NXPSerialClass::CopyLength(uint32_t count) {
    for (uint32_t size : {256u, 512u, 1024u, 4096u})
        if (count <= size) return size;
    Log::log(DEBUG_NXPSerial, "Copy length is too large. %d > 4096.\n", int(count));
    return count;
}

void NXPSerialClass::uuencode(char* out, const uint8_t* bytes, size_t count) {
    // A 6-bit value v is the character v + 32, except 0, which is the grave accent.
    auto put = [](uint32_t v) { return char(v ? v + 32 : 96); };
    char* p = out;
    *p++ = put(uint32_t(count) & 0x3F);
    for (size_t i = 0; i < count; i += 3) {
        uint32_t group = uint32_t(bytes[i]) << 16;
        if (i + 1 < count) group |= uint32_t(bytes[i + 1]) << 8;
        if (i + 2 < count) group |= bytes[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) *p++ = put((group >> shift) & 0x3F);
    }
    *p = 0;
}

int NXPSerialClass::sum(const uint8_t* bytes, size_t count) {
    int total = 0;
    for (size_t i = 0; i < count; i++) total += bytes[i];
    return total;
}

aErr NXPSerialClass::Connect(const char* port, uint32_t baud) {
    Disconnect();
    if (!port) return aErrParam;
    uint32_t index = 0;
    while (index < 7 && kRates[index] < baud) index++;
    if (baud > kRates[7]) index = 2;
    baudRate = kRates[index];
    portName.assign(port, strnlen(port, 2047));
    Log::log(DEBUG_NXPSerial, "Creating serial connection: [%s] stream baud:%d(%d)\n", portName.c_str(), int(index),
             int(baudRate));
    aErr err = aStream_CreateSerial(port, index, 0, 0, 0, &stream);
    if (err != aErrNone)
        Log::log(DEBUG_NXPSerial, "Error Creating Serial [%s] ==> %s", portName.c_str(), aError_GetErrorText(err));
    return err;
}

aErr NXPSerialClass::Disconnect() {
    if (stream) aStream_Destroy(&stream);
    return aErrNone;
}

aErr NXPSerialClass::Send(const char* text, size_t length, bool expectEcho) {
    sDumpSent(text, length);
    if (!stream) return aErrParam;
    aErr err = aStream_Write(stream, reinterpret_cast<const uint8_t*>(text), length);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(err));
    } else if (expectEcho && length > 1) {
        size_t matched = 0;
        GetEcho(text, length - 1, &matched);
    }
    return err;
}

aErr NXPSerialClass::SendCommand(const char* text, int waitMs) {
    size_t length = std::strlen(text);
    sDumpSent(text, length);
    if (!stream) return aErrParam;
    aErr err = aStream_Write(stream, reinterpret_cast<const uint8_t*>(text), length);
    if (waitMs > 0) {
        Log::log(DEBUG_NXPSerial_E, "SendCommand() wait for command completion [%d ms]\n", waitMs);
        Sleep(uint32_t(waitMs));
    }
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(err));
        Log::log(DEBUG_NXPSerial, "Error Write Serial [%s]\n", aError_GetErrorText(err));
        return err;
    }
    if (echo && length > 0) {
        size_t matched = 0;
        GetEcho(text, length - 1, &matched);
        if (matched + 1 != length)
            Log::log(DEBUG_NXPSerial, "Error SendCommand() bad echo [%d!=%d]\n", int(matched), int(length));
    }
    return err;
}

aErr NXPSerialClass::GetEcho(const char* expected, size_t count, size_t* matched) {
    *matched = 0;
    aErr err = aErrNone;
    uint32_t spent = 0;
    size_t dropped = 0;
    while (*matched < count) {
        Clock::time_point start = Clock::now();
        uint8_t byte = 0;
        err = aStream_Read(stream, &byte, 1);
        if (err == aErrNone) {
            if (byte == uint8_t(expected[*matched])) {
                (*matched)++;
            } else {
                Log::log(DEBUG_NXPSerial_E, " %.2X!=%.2X", byte, uint8_t(expected[*matched]));
                // Wrong bytes cost no budget, but a peer that sends nothing else must not hold us.
                if (++dropped > count + kMaxDropped) return aErrIO;
            }
            continue;
        }
        if (err != aErrNotReady) break;
        Sleep(1);
        spent += sCharge(start);
        if (spent >= kEchoBudget) break;
    }
    return err;
}

aErr NXPSerialClass::GetLine(char* buffer, size_t size, size_t* length, uint32_t budget) {
    *length = 0;
    if (!buffer || size == 0) return aErrParam;
    aErr err = aErrNone;
    uint32_t spent = 0;
    while (*length + 1 < size) {
        Clock::time_point start = Clock::now();
        uint8_t byte = 0;
        err = stream ? aStream_Read(stream, &byte, 1) : aErrParam;
        if (err == aErrNone && !(byte == '\n' && *length == 0)) {
            buffer[(*length)++] = char(byte);
            if (*length >= 2 && buffer[*length - 2] == '\r' && buffer[*length - 1] == '\n') break;
            continue;
        }
        // A port that fails ends the line at once; silence and a leading line feed cost budget.
        if (err != aErrNone && err != aErrNotReady) break;
        Sleep(1);
        spent += sCharge(start);
        if (spent >= budget) break;
    }
    buffer[*length] = 0;
    bool term = *length >= 2 && buffer[*length - 2] == '\r' && buffer[*length - 1] == '\n';
    Log::log(DEBUG_NXPSerial_SR, "GetLine() Received: [%s] %d %s [%s]\n", sPrintable(buffer, *length).c_str(),
             int(*length), term ? "term" : "non-term", aError_GetErrorText(err));
    return err;
}

aErr NXPSerialClass::ReadAvailable(std::string& seen, size_t limit) {
    aErr err = aErrNone;
    while (seen.size() < limit) {
        uint8_t byte = 0;
        err = stream ? aStream_Read(stream, &byte, 1) : aErrParam;
        if (err != aErrNone) break;
        seen += char(byte);
    }
    return err == aErrNotReady ? aErrNone : err;
}

aErr NXPSerialClass::AwaitText(std::string& seen, const char* text, uint32_t budget, size_t limit) {
    aErr err = aErrNone;
    uint32_t spent = 0;
    while (seen.find(text) == std::string::npos && seen.size() < limit) {
        Clock::time_point start = Clock::now();
        uint8_t byte = 0;
        err = stream ? aStream_Read(stream, &byte, 1) : aErrParam;
        if (err == aErrNone) {
            seen += char(byte);
            continue;
        }
        if (err != aErrNotReady) break;
        Sleep(1);
        spent += sCharge(start);
        if (spent >= budget) break;
    }
    Log::log(DEBUG_NXPSerial_SR, "Response: [%s]\n", sPrintable(seen.data(), seen.size()).c_str());
    return err;
}

// The boot loader answers "?" with "Synchronized", takes the same line back and then the
// crystal frequency, each answered "OK"; a line it does not expect sends it back to waiting
// for "?". An answer may come later than the wait for it (a slow adapter, a loaded machine):
// "?" goes out again, over longer waits each time, and an answer that arrived meanwhile, or
// is still arriving, is taken. A "?" that reaches the boot loader after it has answered is
// echoed and starts its synchronisation line; a line end sends it back to waiting for "?".
aErr NXPSerialClass::Sync() {
    static const char kSynchronized[] = "Synchronized\r\n";
    const size_t kLength = sizeof kSynchronized - 1;
    aErr result = aErrNotReady;
    uint32_t window = WAIT_TIME_MS(uint32_t(kLength), baudRate) + 20;
    // What arrived since the last "?".
    std::string seen;
    for (int attempt = 0; attempt < kSyncAttempts; attempt++, window *= 2) {
        aErr err = ReadAvailable(seen, seen.size() + kSyncReadLimit);
        if (err != aErrNone) return err;
        size_t found = seen.find(kSynchronized);
        if (found == std::string::npos) {
            if (!sEndsWithPartOf(seen, kSynchronized)) {
                if (sInLine(seen)) err = Send("\r\n", 2, false);
                if (attempt > 0) Log::log(DEBUG_NXPSerial_E, "Sync() sending ? again, waiting %d ms\n", int(window));
                seen.clear();
                if (err == aErrNone) err = Send("?", 1, false);
            }
            if (err == aErrNone) err = AwaitText(seen, kSynchronized, window, seen.size() + kSyncReadLimit);
            if (err != aErrNone && err != aErrNotReady) return err;  // the port failed
            found = seen.find(kSynchronized);
        }
        if (found == std::string::npos) {
            Log::log(DEBUG_NXPSerial,
                     "Did not receive correct response to opening sync command: [%s]. Response: [%s]\n",
                     aError_GetErrorText(err), sPrintable(seen.data(), seen.size()).c_str());
            continue;
        }
        std::string after = seen.substr(found + kLength);
        seen.clear();
        if ((err = ReadAvailable(after, kSyncReadLimit)) != aErrNone) return err;
        if (sInLine(after)) {
            Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s]\n",
                     sPrintable(after.data(), after.size()).c_str());
            if ((err = Send("\r\n", 2, false)) != aErrNone) return err;
            result = aErrIO;
            continue;
        }

        char reply[64];
        size_t count = 0;
        if ((err = Send(kSynchronized, kLength, true)) != aErrNone) return err;
        err = GetLine(reply, sizeof reply, &count, kSyncReplyBudget);
        if (err != aErrNone && err != aErrNotReady) return err;
        if (!sIsOk(reply, count)) {
            Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n",
                     sPrintable(reply, count).c_str(), "OK\\r\\n");
            result = aErrIO;
            continue;
        }

        char crystal[16];
        std::snprintf(crystal, sizeof crystal, "%d\r\n", int(CRYSTAL_DEFAULT * 1000 + 0.5f));
        if ((err = Send(crystal, std::strlen(crystal), true)) != aErrNone) return err;
        err = GetLine(reply, sizeof reply, &count, kSyncReplyBudget);
        // A boot loader that does not take the crystal frequency is not synchronised either.
        if (err == aErrNone && !sIsOk(reply, count)) {
            Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n",
                     sPrintable(reply, count).c_str(), "OK\\r\\n");
            err = aErrIO;
        }
        return err;
    }
    return result;
}

aErr NXPSerialClass::ReturnCode(char* line, size_t size, uint32_t budget) {
    size_t length = 0;
    GetLine(line, size, &length, budget);
    // The whole code counts: with echo on, codes such as 10 end in a 0 too.
    long code = -1;
    return sParseCode(line, &code) && code == 0 ? aErrNone : aErrParam;
}

aErr NXPSerialClass::SimpleCommand(const char* text, uint32_t budget, bool logFailure) {
    aErr err = SendCommand(text, 0);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Sending command [%s] [%s]\n", sPrintable(text, std::strlen(text)).c_str(),
                 aError_GetErrorText(err));
        return err;
    }
    char line[64];
    err = ReturnCode(line, sizeof line, budget);
    if (err != aErrNone && logFailure) Log::log(DEBUG_NXPSerial, "Error response ==>[%s]\n", GetErrorText(line));
    return err;
}

aErr NXPSerialClass::SetEcho(bool on) {
    Log::log(DEBUG_NXPSerial, "Setting device echo %d\n", on ? 1 : 0);
    aErr err = SimpleCommand(on ? "A 1\r\n" : "A 0\r\n", kCommandBudget, false);
    if (err == aErrNone) echo = on;
    return err;
}

aErr NXPSerialClass::Unlock() { return SimpleCommand("U 23130\r\n", kCommandBudget, false); }

aErr NXPSerialClass::Prepare(int first, int last) {
    if (last < first) return aErrParam;
    char text[40];
    std::snprintf(text, sizeof text, "P %d %d\r\n", first, last);
    return SimpleCommand(text, kCommandBudget, true);
}

aErr NXPSerialClass::Erase(int first, int last) {
    if (last < first) return aErrParam;
    char text[40];
    std::snprintf(text, sizeof text, "E %d %d\r\n", first, last);
    uint32_t sectors = uint32_t(std::min(last - first + 1, SECTOR_COUNT));
    return SimpleCommand(text, kCommandBudget + kEraseBudgetPerSector * sectors, true);
}

aErr NXPSerialClass::CopyToFlash(uint32_t flash, uint32_t ram, uint32_t count) {
    if (flash % 256 || (count != 256 && count != 512 && count != 1024 && count != 4096)) return aErrParam;
    char text[48];
    std::snprintf(text, sizeof text, "C %u %u %u\r\n", flash, ram, count);
    return SimpleCommand(text, kCommandBudget, true);
}

aErr NXPSerialClass::ExecuteFrom(uint32_t address) {
    char text[32];
    std::snprintf(text, sizeof text, "G %u T\r\n", address);
    aErr err = SendCommand(text, 0);
    if (err != aErrNone)
        Log::log(DEBUG_NXPSerial, "Error Sending command [%s] [%s]\n", sPrintable(text, std::strlen(text)).c_str(),
                 aError_GetErrorText(err));
    return err;
}

aErr NXPSerialClass::GetDeviceID() {
    aErr err = SimpleCommand("N\r\n", kCommandBudget, true);
    if (err != aErrNone) return err;
    // Words are taken only when all four arrive as numbers: a fingerprint is never made up.
    uint32_t words[4];
    for (uint32_t& word : words) {
        char line[32];
        size_t length = 0;
        err = GetLine(line, sizeof line, &length, kCommandBudget);
        char* end = line;
        unsigned long value = std::strtoul(line, &end, 0);
        while (*end == '\r' || *end == '\n' || *end == ' ') end++;
        if (err == aErrNone && (end == line || *end || line[0] == '-')) err = aErrParse;
        if (err != aErrNone) return err;
        word = uint32_t(value);
    }
    std::memcpy(deviceId, words, sizeof deviceId);
    return aErrNone;
}

aErr NXPSerialClass::Write(uint32_t address, uint32_t count, const uint8_t* data) {
    if (count == 0 || count % 4 || !data) return aErrParam;
    char text[48];
    std::snprintf(text, sizeof text, "W %u %u\r\n", address, count);
    aErr err = SendCommand(text, 0);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Write() Error Sending command [%s] [%s]\n",
                 sPrintable(text, std::strlen(text)).c_str(), aError_GetErrorText(err));
        return err;
    }
    char line[64];
    if (ReturnCode(line, sizeof line, kCommandBudget) != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Write() Error response ==>[%s]\n", GetErrorText(line));
        return aErrParam;
    }

    uint32_t sent = 0, acked = 0;
    int retries = MAX_READ_RETRY;
    int lines = 0;
    aErr result = aErrNone;
    while (sent < count && result == aErrNone) {
        char uu[2 + 4 * ((MAX_BYTES_PER_LINE + 2) / 3)];
        uint32_t n = std::min<uint32_t>(MAX_BYTES_PER_LINE, count - sent);
        uuencode(uu, data + sent, n);
        result = Send(uu, std::strlen(uu), echo);
        if (result == aErrNone) result = Send("\r\n", 2, echo);
        if (result != aErrNone) break;
        sent += n;
        if (++lines < LINES_PER_CHECKSUM && sent < count) continue;

        int checksum = sum(data + acked, sent - acked);
        char sumText[24];
        std::snprintf(sumText, sizeof sumText, "%d\r\n", checksum);
        Log::log(DEBUG_NXPSerial_E, "Write() Checksum: %08X (%d)\n", unsigned(checksum), checksum);
        result = Send(sumText, std::strlen(sumText), echo);
        if (result != aErrNone) break;
        Clock::time_point start = Clock::now();
        size_t length = 0;
        GetLine(line, sizeof line, &length, kChecksumBudget);
        Log::log(DEBUG_NXPSerial_E, "Write() waited for checksum %d ms\n",
                 int(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
        if (std::strcmp(line, "OK\r\n") == 0) {
            acked = sent;
            Log::log(DEBUG_NXPSerial_E, "Write() valid transfer of %d of %d (%.0f%%) bytes\n", int(acked), int(count),
                     100.0 * acked / count);
        } else if (std::strcmp(line, "RESEND\r\n") == 0) {
            if (--retries > 0) {
                sent = acked;
            } else {
                Log::log(DEBUG_NXPSerial, "Write() exceeded retries\n");
                result = aErrTimeout;
            }
        } else {
            Log::log(DEBUG_NXPSerial, "Write() unexpected response [%s]\n", sPrintable(line, length).c_str());
            result = aErrIO;
        }
        lines = 0;
    }
    return result;
}
