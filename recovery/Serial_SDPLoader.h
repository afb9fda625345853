// SDP transport over a serial port (termios): commands and data without their report IDs.
#pragma once
#include <memory>

#include "SDPLoader.h"

struct PrivateSerial_SDPLoader;

class Serial_SDPLoader : public SDPLoader_Interface {
public:
    // port must stay valid while the transport lives.
    explicit Serial_SDPLoader(const char* port);
    ~Serial_SDPLoader() override;
    Serial_SDPLoader(const Serial_SDPLoader&) = delete;
    Serial_SDPLoader& operator=(const Serial_SDPLoader&) = delete;

    // Opens the port raw at 115200 bits per second; false when it cannot or it is no terminal.
    bool init() override;
    // Writes all but the report ID; returns the count written, the ID not counted.
    ssize_t writeData(const std::vector<uint8_t>& bytes) override;
    // Waits the timeout, then takes every byte waiting.
    ssize_t readData(std::vector<uint8_t>& bytes, int timeoutMs) override;
    // The security-mode word, then the value word at index 4, little-endian.
    bool getDataFromBuffer(const std::vector<uint8_t>& bytes, size_t offset, uint32_t& value) override;

private:
    std::unique_ptr<PrivateSerial_SDPLoader> d;
};
