// The serial in-system-programming boot loader of an LPC17xx ROM: synchronisation, echo,
// the ISP commands with the ROM's return codes and rules, uuencoded data with checksums,
// 512 KiB of flash in 30 sectors and the chip's RAM, and fault switches.
#pragma once
#include <array>
#include <map>
#include <string>

#include "engine.h"

namespace rom {

struct LpcConfig {
    uint32_t partId = 0x26013F37;  // LPC1768
    std::array<uint32_t, 4> uid{0x12345678, 0x9ABCDEF0, 0x0BADF00D, 0xCAFEBABE};
    uint32_t bootMajor = 4, bootMinor = 8;
    bool echo = true;                        // the ROM's echo after reset
    std::chrono::microseconds eraseTime{0};  // per sector
    std::chrono::microseconds copyTime{0};   // per copy command
    // The answer to "?" comes this late (a slow adapter or line); input waits for it, so a
    // "?" sent again meanwhile lands in the synchronisation line.
    std::chrono::microseconds syncTime{0};

    // Fault switches.
    int resend = 0;                 // answer the first N checksums with RESEND; -1: all of them
    std::map<char, int> wrongCode;  // command letter -> code it answers instead (doing nothing)
    bool silent = false;            // never answer anything
    char silentFrom = 0;            // go silent (for good) at the first command with this letter
    int dropLine = 0;               // the Nth reply line (echo aside, from 1) is never sent
};

// Parses one "key=value" setting into the configuration; false with a reason when it is
// not one. Keys: part_id, uid (four words, comma-separated), boot (major.minor), echo
// (on/off), erase_ms, copy_ms, sync_ms, resend (N or always), wrong_code (LETTER:CODE, comma list),
// silent (on, or a command letter), drop_line (N).
bool setLpcOption(LpcConfig& config, const std::string& key, const std::string& value, std::string& error);

class LpcIsp : public Engine {
public:
    static constexpr uint32_t kFlashSize = 0x80000;
    static constexpr int kSectors = 30;
    static constexpr uint32_t kUnlockCode = 23130;
    // Return codes of the ROM.
    enum Code {
        CMD_SUCCESS = 0,
        INVALID_COMMAND = 1,
        SRC_ADDR_ERROR = 2,
        DST_ADDR_ERROR = 3,
        SRC_ADDR_NOT_MAPPED = 4,
        DST_ADDR_NOT_MAPPED = 5,
        COUNT_ERROR = 6,
        INVALID_SECTOR = 7,
        SECTOR_NOT_BLANK = 8,
        SECTOR_NOT_PREPARED = 9,
        COMPARE_ERROR = 10,
        BUSY = 11,
        PARAM_ERROR = 12,
        ADDR_ERROR = 13,
        ADDR_NOT_MAPPED = 14,
        CMD_LOCKED = 15,
        INVALID_CODE = 16,
        INVALID_BAUD_RATE = 17,
        INVALID_STOP_BIT = 18,
    };
    enum class State { AutoBaud, SyncLine, Crystal, Command, WriteData, ReadData, Running };

    explicit LpcIsp(const LpcConfig& config = LpcConfig());

    bool textual() const override { return true; }
    Bytes image(uint32_t& base) const override {
        base = 0;
        return flash_;
    }

    const Bytes& flash() const { return flash_; }
    State state() const { return state_; }
    bool echo() const { return echo_; }
    // Rate asked for with the B command (0 until then); the host re-paces its line.
    uint32_t baudRate() const { return baud_; }
    // Where G started the user code (valid in State::Running).
    uint32_t goAddress() const { return goAddress_; }
    // Start and size of sector k (k < kSectors).
    static uint32_t sectorStart(int k);
    static uint32_t sectorSize(int k);

protected:
    size_t handle(const uint8_t* data, size_t count) override;

private:
    void onByte(uint8_t c);
    void onLine(const std::string& line);
    void command(const std::string& line);
    void reply(const std::string& line);
    void code(int value) { reply(std::to_string(value)); }
    int checkSectors(long first, long last) const;
    uint8_t* ram(uint32_t address, uint32_t count);
    const uint8_t* memory(uint32_t address, uint32_t count) const;
    void dataLine(const std::string& line);
    void checksumLine(const std::string& line);
    void sendReadGroup();
    void readAck(const std::string& line);

    LpcConfig config_;
    State state_ = State::AutoBaud;
    bool echo_;
    bool unlocked_ = false;
    bool silenced_ = false;
    bool overlong_ = false;
    int repliesSent_ = 0;
    int resendsLeft_;
    uint32_t baud_ = 0;
    uint32_t goAddress_ = 0;
    std::string line_;
    Bytes flash_;
    Bytes localRam_;
    Bytes ahbRam_;
    std::array<bool, kSectors> prepared_{};
    // A transfer in progress (W or R): where, how much, and the current group of lines.
    uint32_t address_ = 0;
    uint32_t count_ = 0;
    uint32_t done_ = 0;
    Bytes group_;
    int groupLines_ = 0;
    bool groupBad_ = false;
    bool awaitChecksum_ = false;
};

}  // namespace rom
