// Host side of the serial in-system-programming (ISP) protocol of NXP LPC17xx ROM boot
// loaders: a line-oriented ASCII protocol with uuencoded data, over a plain serial stream.
// Reads the chip's unique identifier, erases and programs the flash through a RAM buffer,
// and starts the new firmware. Every operation returns an aErr.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "aStream.h"

class NXPSerialClass {
public:
    static const float CRYSTAL_DEFAULT;                    // MHz, announced in kHz during synchronisation
    static constexpr int MAX_BYTES_PER_LINE = 45;          // data bytes per uuencoded line
    static constexpr int LINES_PER_CHECKSUM = 20;          // data lines between two checksums
    static constexpr int MAX_READ_RETRY = 3;               // retry budget of one Write: two resends survive
    static constexpr uint32_t WRITE_ADDRESS = 0x10001000;  // RAM buffer of the recovery flow
    static constexpr int MAX_ERROR = 20;
    static const char* const ERROR_TEXT[MAX_ERROR + 1];  // return-code names; the last is "Unknown error"
    static constexpr int SECTOR_COUNT = 30;
    static const uint32_t NXP_LPC17XX_sectors[SECTOR_COUNT];  // sector start addresses, 512 KB of flash

    NXPSerialClass();
    virtual ~NXPSerialClass();
    NXPSerialClass(const NXPSerialClass&) = delete;
    NXPSerialClass& operator=(const NXPSerialClass&) = delete;

    // Opens the port at the first rate of 2400 ... 230400 not below baud (9600 above 230400).
    aErr Connect(const char* port, uint32_t baud);
    aErr Disconnect();
    aErr Sync();
    aErr GetDeviceID();
    aErr SetEcho(bool on);
    aErr Unlock();
    aErr Prepare(int first, int last);
    aErr Erase(int first, int last);
    // Writes count bytes (a non-zero multiple of 4) to RAM at address.
    aErr Write(uint32_t address, uint32_t count, const uint8_t* data);
    // count must be 256, 512, 1024 or 4096 and flash a multiple of 256.
    aErr CopyToFlash(uint32_t flash, uint32_t ram, uint32_t count);
    aErr ExecuteFrom(uint32_t address);

    // The smallest copy size of 256, 512, 1024, 4096 not below count (count itself above 4096).
    uint32_t CopyLength(uint32_t count);
    // The sector holding address; SECTOR_COUNT for an address outside the flash.
    static int SectorFromAddress(uint32_t address);
    // The name of the return code on a line (automatic base); "Unknown error" outside 0-20.
    static const char* GetErrorText(const char* line);
    // Milliseconds for count + 2 characters of 9 bits at baud (1 with a rate of 0).
    static uint32_t WAIT_TIME_MS(uint32_t count, uint32_t baud);
    // One uuencoded line (length character and groups of four, no terminator), zero-ended.
    // out holds at least 2 + 4 * ((count + 2) / 3) bytes.
    static void uuencode(char* out, const uint8_t* bytes, size_t count);
    static int sum(const uint8_t* bytes, size_t count);

    aStream* stream = nullptr;
    bool echo = true;       // the boot loader echoes what it receives (its state after reset)
    uint32_t baudRate = 0;  // chosen by Connect
    std::string portName;   // the port last connected, at most 2047 characters
    uint32_t deviceId[4] = {0, 0, 0, 0};

protected:
    // Every pause of the protocol goes through here (a test harness may skip the waiting).
    virtual void Sleep(uint32_t milliseconds);

    aErr Send(const char* text, size_t length, bool expectEcho);
    aErr SendCommand(const char* text, int waitMs);
    aErr GetEcho(const char* expected, size_t count, size_t* matched);
    aErr GetLine(char* buffer, size_t size, size_t* length, uint32_t budget);
    // Appends what has arrived, without waiting, up to limit bytes in all; the port's error
    // when it fails.
    aErr ReadAvailable(std::string& seen, size_t limit);
    // Appends what arrives until seen holds text, limit bytes are there or budget ms passed
    // in silence; the result of the last read.
    aErr AwaitText(std::string& seen, const char* text, uint32_t budget, size_t limit);

private:
    aErr ReturnCode(char* line, size_t size, uint32_t budget);
    aErr SimpleCommand(const char* text, uint32_t budget, bool logFailure);
};
