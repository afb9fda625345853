// The Serial Download Protocol of an i.MX ROM boot loader, over a serial line (raw bytes,
// with the "#EE#" association) or as USB HID reports (1: command, 2: data, 3: security
// mode, 4: status or data). It takes write-file, DCD write, register read and write,
// error-status and jump commands, keeps the memory written, and has fault switches.
#pragma once
#include <array>
#include <map>
#include <string>

#include "engine.h"

namespace rom {

struct SdpConfig {
    uint32_t hab = 0x56787856;         // security mode word: open; closed is 0x12343412
    uint32_t status = 0xF0F0F0F0;      // the error-status answer
    uint32_t completion = 0x88888888;  // write-file complete
    size_t memoryLimit = size_t(256) << 20;

    // Fault switches.
    bool silent = false;     // never answer anything
    long earlyReply = -1;    // after this many data bytes of a write-file, answer and stop taking data
    bool afterJump = false;  // send afterJumpWord afterJumpDelay after a jump (a loader that fails)
    uint32_t afterJumpWord = 0;
    std::chrono::microseconds afterJumpDelay{0};
};

// Parses one "key=value" setting; false with a reason when it is not one. Keys: hab (open,
// closed or a word), status, completion (words), silent (on/off), early_reply (a byte
// count), after_jump (WORD or WORD@MS).
bool setSdpOption(SdpConfig& config, const std::string& key, const std::string& value, std::string& error);

class SdpEngine : public Engine {
public:
    enum class Transport { Serial, Hid };
    // Command types (the byte appears twice in a command).
    enum : uint8_t {
        READ_REGISTER = 0x01,
        WRITE_REGISTER = 0x02,
        WRITE_FILE = 0x04,
        ERROR_STATUS = 0x05,
        DCD_WRITE = 0x0A,
        JUMP_ADDRESS = 0x0B
    };
    static constexpr uint32_t kWriteComplete = 0x128A8A12;  // register and DCD writes
    static constexpr size_t kHidStatusBytes = 64;           // payload of report 4

    SdpEngine(Transport transport, const SdpConfig& config = SdpConfig());

    bool textual() const override { return false; }
    // The written memory from its lowest to its highest written address (gaps are zero).
    Bytes image(uint32_t& base) const override;

    // The chip resets: the ROM starts over (after a jump too); the memory written stays.
    void restart();
    bool jumped() const { return jumped_; }
    uint32_t jumpAddress() const { return jumpAddress_; }
    // count bytes of memory from address (zero where nothing was written).
    Bytes read(uint32_t address, size_t count) const;

protected:
    // Serial: any chunk of the byte stream. HID: one report, its ID first.
    size_t handle(const uint8_t* data, size_t count) override;

private:
    static constexpr uint32_t kPage = 4096;
    void command(const uint8_t* c);
    size_t takeData(const uint8_t* bytes, size_t count);
    void reply(uint8_t report, const Bytes& payload);
    void replyWord(uint8_t report, uint32_t word);
    void store(uint32_t address, const uint8_t* bytes, size_t count);

    Transport transport_;
    SdpConfig config_;
    Bytes pending_;                 // a command being assembled from the serial stream
    Clock::time_point lastByte_{};  // when its last byte came
    uint8_t phase_ = 0;             // 0, or WRITE_FILE / DCD_WRITE while their data arrives
    uint32_t address_ = 0;
    uint32_t remaining_ = 0;
    uint64_t received_ = 0;
    bool jumped_ = false;
    uint32_t jumpAddress_ = 0;
    bool full_ = false;
    uint32_t low_ = 0xFFFFFFFF;  // the written range
    uint64_t high_ = 0;
    std::map<uint32_t, std::array<uint8_t, kPage>> memory_;
};

}  // namespace rom
