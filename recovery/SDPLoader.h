// The part of the i.MX Serial Download Protocol (SDP) that recovery needs: check that the ROM
// boot loader answers, write an image into RAM and jump to it. Fixed 16-byte commands, raw
// data and short status replies travel over an abstract transport: USB HID (HID_SDPLoader)
// or a serial port (Serial_SDPLoader).
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// A transport of SDP packets. Packets handed to writeData begin with their HID report ID
// (1 command, 2 data); replies come back as the transport reads them.
class SDPLoader_Interface {
public:
    virtual ~SDPLoader_Interface() = default;
    virtual bool init() = 0;
    // Returns the count the transport wrote, -1 on failure.
    virtual ssize_t writeData(const std::vector<uint8_t>& bytes) = 0;
    // Appends what arrives within the timeout; returns the count appended.
    virtual ssize_t readData(std::vector<uint8_t>& bytes, int timeoutMs) = 0;
    // ORs the reply's value word (the word after the security-mode word) into value;
    // false when the reply is too short to carry one.
    virtual bool getDataFromBuffer(const std::vector<uint8_t>& bytes, size_t offset, uint32_t& value) = 0;
};

class SDPLoader {
public:
    static constexpr uint32_t TRANSFER_COMPLETE = 0x88888888;
    static constexpr size_t MAX_CHUNK = 1024;  // data bytes per data packet

    // Results of writeLoader.
    enum { LOADER_OK = 0, LOADER_NO_ANSWER = 2, LOADER_EARLY_REPLY = 3, LOADER_NOT_COMPLETED = 4 };

    SDPLoader() = default;
    SDPLoader(const SDPLoader&) = delete;
    SDPLoader& operator=(const SDPLoader&) = delete;

    // Takes the transport; refuses (false) a null one or a second one, which is then dropped.
    bool setLoader(std::unique_ptr<SDPLoader_Interface> transport);
    // 0 when the transport opens, 6 when it does not, 1 without a transport.
    int init();
    // Writes an image to RAM at address: 0, or 2 (no answer), 3 (early reply), 4 (not completed).
    int writeLoader(const uint8_t* bytes, size_t count, uint32_t address);
    int writeLoader(const std::vector<uint8_t>& bytes, uint32_t address) {
        return writeLoader(bytes.data(), bytes.size(), address);
    }
    // Sends the jump command; the reply is not examined (the loader may already run).
    void startLoader(uint32_t address);

private:
    bool _isConnectionAlive();
    static void _fillCommand(std::vector<uint8_t>& packet);
    static std::vector<uint8_t> _createStatusPacket();
    static std::vector<uint8_t> _createWriteFilePacket(uint32_t address, uint32_t count);
    static std::vector<uint8_t> _createJumpPacket(uint32_t address);
    bool _expectResponse(const std::vector<uint8_t>& reply, uint32_t& value);
    bool _expectSuccess(const std::vector<uint8_t>& reply);
    static void _printBuffer(const std::vector<uint8_t>& bytes);

    std::unique_ptr<SDPLoader_Interface> loader;
};
