// SDP transport over USB HID reports through hidapi (hidraw back end).
#pragma once
#include "SDPLoader.h"

typedef struct hid_device_ hid_device;

class HID_SDPLoader : public SDPLoader_Interface {
public:
    HID_SDPLoader(uint16_t vendorId, uint16_t productId);
    ~HID_SDPLoader() override;
    HID_SDPLoader(const HID_SDPLoader&) = delete;
    HID_SDPLoader& operator=(const HID_SDPLoader&) = delete;

    // Opens the first device with the vendor and product ID.
    bool init() override;
    // One report, its ID first.
    ssize_t writeData(const std::vector<uint8_t>& bytes) override;
    // Every report that arrives within the timeout of the one before: report 3 as its ID and
    // 4 bytes, the others as read.
    ssize_t readData(std::vector<uint8_t>& bytes, int timeoutMs) override;
    // A complete reply is report 3 (5 bytes) and report 4 (65 bytes); the value is at index 6.
    bool getDataFromBuffer(const std::vector<uint8_t>& bytes, size_t offset, uint32_t& value) override;

private:
    hid_device* device = nullptr;
    bool usesLibrary = false;  // this transport holds a use of hidapi (taken by init)
    uint16_t vendorId;
    uint16_t productId;
};
