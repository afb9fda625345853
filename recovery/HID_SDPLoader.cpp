#include "HID_SDPLoader.h"

#include <hidapi/hidapi.h>

#include <mutex>

#include "Log.h"

namespace {
constexpr size_t kReportSize = 65;    // ID and 64 bytes
constexpr size_t kHabReportSize = 5;  // report 3: ID and the security-mode word
constexpr size_t kReplySize = 70;
// A device that keeps sending reports cannot hold a read for ever.
constexpr int kMaxReports = 64;

// hidapi is one library for the whole process: it is started by the first transport that
// needs it and shut down when the last of them goes, never under another one. Its start,
// shutdown, open and close are not thread-safe, so they happen under this lock.
std::mutex sHidLock;
int sHidUsers = 0;
}  // namespace

HID_SDPLoader::HID_SDPLoader(uint16_t vendor, uint16_t product) : vendorId(vendor), productId(product) {}

HID_SDPLoader::~HID_SDPLoader() {
    std::lock_guard<std::mutex> lock(sHidLock);
    if (device) hid_close(device);
    if (usesLibrary && --sHidUsers == 0) hid_exit();
}

bool HID_SDPLoader::init() {
    std::lock_guard<std::mutex> lock(sHidLock);
    if (device) {
        hid_close(device);
        device = nullptr;
    }
    if (!usesLibrary) {
        if (sHidUsers == 0 && hid_init() != 0) return false;
        ++sHidUsers;
        usesLibrary = true;
    }
    device = hid_open(vendorId, productId, nullptr);
    Log::log(DEBUG_iMXSerial, "handle: %p\n", static_cast<void*>(device));
    return device != nullptr;
}

ssize_t HID_SDPLoader::writeData(const std::vector<uint8_t>& bytes) {
    if (!device || bytes.empty()) return -1;
    return hid_write(device, bytes.data(), bytes.size());
}

ssize_t HID_SDPLoader::readData(std::vector<uint8_t>& bytes, int timeoutMs) {
    if (!device) return 0;
    size_t before = bytes.size();
    for (int reports = 0; reports < kMaxReports; reports++) {
        uint8_t report[kReportSize] = {};
        int n = hid_read_timeout(device, report, sizeof report, timeoutMs);
        if (n <= 0) break;
        size_t take = report[0] == 3 ? kHabReportSize : size_t(n);
        bytes.insert(bytes.end(), report, report + take);
    }
    return ssize_t(bytes.size() - before);
}

bool HID_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& bytes, size_t offset, uint32_t& value) {
    if (bytes.size() != kReplySize || offset > 15) return false;
    const uint8_t* p = bytes.data() + offset + 6;
    value |= uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    return true;
}
