#include "Serial_SDPLoader.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "Log.h"
#include "aTime.h"

struct PrivateSerial_SDPLoader {
    int fd = -1;
    const char* path = nullptr;
    termios settings{};
};

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSettleMs = 1000;
// A port that takes no byte for this long is given up (the write reports what it wrote).
constexpr int kWriteStallMs = 2000;
// At most this much is taken in one read, so a port that streams garbage cannot hold us.
constexpr size_t kMaxRead = 4096;

// Waits until the port has sent what it holds, for at most the time that takes at 115200
// bits per second and a second more: a reply is timed from the end of the transmission.
void sDrain(int fd) {
    int pending = 0;
    if (ioctl(fd, TIOCOUTQ, &pending) != 0 || pending <= 0) return;
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(pending / 11 + 1000);
    while (ioctl(fd, TIOCOUTQ, &pending) == 0 && pending > 0 && Clock::now() < deadline) aTime_MSSleep(1);
}

}  // namespace

Serial_SDPLoader::Serial_SDPLoader(const char* port) : d(new PrivateSerial_SDPLoader) { d->path = port; }

Serial_SDPLoader::~Serial_SDPLoader() {
    if (d->fd >= 0) {
        tcflush(d->fd, TCIOFLUSH);
        close(d->fd);
    }
}

bool Serial_SDPLoader::init() {
    if (d->fd >= 0 || !d->path) return false;
    int fd = open(d->path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    if (!isatty(fd)) {
        close(fd);  // not kept open until destruction: nothing can use it
        return false;
    }
    termios& t = d->settings;
    std::memset(&t, 0, sizeof t);
    t.c_cflag = CS8 | CREAD | CLOCAL;  // no parity, one stop bit, no processing, no echo
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    if (tcsetattr(fd, TCSAFLUSH, &t) != 0) {
        close(fd);
        return false;
    }
    d->fd = fd;
    aTime_MSSleep(kSettleMs);
    tcflush(fd, TCIOFLUSH);
    return true;
}

ssize_t Serial_SDPLoader::writeData(const std::vector<uint8_t>& bytes) {
    if (d->fd < 0) return -1;
    if (bytes.size() < 2) return 0;
    const uint8_t* p = bytes.data() + 1;  // the report ID is not sent over a serial line
    size_t left = bytes.size() - 1, written = 0;
    Clock::time_point lastProgress = Clock::now();
    while (written < left) {
        ssize_t n = write(d->fd, p + written, left - written);
        if (n > 0) {
            written += size_t(n);
            lastProgress = Clock::now();
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return written ? ssize_t(written) : -1;
        if (Clock::now() - lastProgress > std::chrono::milliseconds(kWriteStallMs)) {
            Log::log(DEBUG_iMXSerial, "Serial port takes no more bytes: %zu of %zu written\n", written, left);
            break;
        }
        aTime_MSSleep(1);
    }
    sDrain(d->fd);
    return ssize_t(written);
}

ssize_t Serial_SDPLoader::readData(std::vector<uint8_t>& bytes, int timeoutMs) {
    if (d->fd < 0) return 0;
    if (timeoutMs > 0) aTime_MSSleep(uint64_t(timeoutMs));
    size_t count = 0;
    uint8_t byte = 0;
    while (count < kMaxRead && read(d->fd, &byte, 1) == 1) {
        bytes.push_back(byte);
        count++;
    }
    return ssize_t(count);
}

bool Serial_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& bytes, size_t offset, uint32_t& value) {
    if (offset > 15 || bytes.size() < (offset + 2) * 4) return false;
    const uint8_t* p = bytes.data() + offset + 4;
    value |= uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    return true;
}
