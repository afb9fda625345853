// A link's byte pump: output paced like a serial line of a given rate.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include "config.h"
#include "eventlog.h"
#include "link.h"
#include "module.h"

using namespace mvsim;
using namespace std::chrono_literals;

namespace {

// A channel over a local socket pair; the test reads what the link writes from `peer`.
class PairChannel : public Channel {
public:
    PairChannel() {
        int pair[2] = {-1, -1};
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
        fd_ = pair[0];
        peer = pair[1];
    }
    ~PairChannel() override {
        close(fd_);
        close(peer);
    }
    int fd() const override { return fd_; }
    SessionEnd sessionEnd() const override { return SessionEnd::Restart; }
    std::string describe() const override { return "pair"; }
    bool hostPresent() const override { return false; }  // no heartbeats in between
    std::unique_ptr<Framing> packetFraming() const override { return std::make_unique<RawFraming>(); }

    // Bytes the link has written since the last call.
    size_t arrived() {
        uint8_t buf[256];
        ssize_t n = recv(peer, buf, sizeof buf, MSG_DONTWAIT);
        return n > 0 ? static_cast<size_t>(n) : 0;
    }
    int peer = -1;

private:
    int fd_ = -1;
};

class QuietContext : public PortContext {
public:
    EventLog& log() override { return log_; }
    const Config& config() const override { return config_; }
    std::string nextLinkName() override { return "L1"; }
    void add(std::unique_ptr<Port>) override {}
    void reboot(Module&) override {}

private:
    EventLog log_{nullptr};
    Config config_;
};

}  // namespace

TEST(SimLink, PacedOutputLeavesAtTheLineRateWithoutCreditForIdleTime) {
    Module module(parseConfig("[module m]\nserial = 1\npty = on\n").modules[0]);
    PairChannel channel;
    QuietContext context;
    Link link(channel, module, context);
    link.pace(9600);  // 960 bytes a second: one every 1.04 ms

    auto t0 = Clock::now();
    link.queue(std::vector<uint8_t>(20, 0x41), &module);
    link.flush(t0);
    EXPECT_EQ(channel.arrived(), 1u) << "one byte at once";
    link.service(t0 + 5ms);
    EXPECT_EQ(channel.arrived(), 4u) << "five in the first 5 ms";
    EXPECT_GT(link.service(t0 + 5ms), t0 + 5ms) << "the next byte is due later";
    link.service(t0 + 30ms);
    EXPECT_EQ(channel.arrived(), 15u) << "the rest by 30 ms";

    // A line that stood idle sends at the line rate again, not in a burst.
    link.queue(std::vector<uint8_t>(10, 0x42), &module);
    link.flush(t0 + 1s);
    EXPECT_EQ(channel.arrived(), 1u);
    link.service(t0 + 1s + 3ms);
    EXPECT_EQ(channel.arrived(), 2u);
}
