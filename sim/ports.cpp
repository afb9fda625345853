#include "ports.h"

#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bootrom.h"
#include "config.h"
#include "eventlog.h"
#include "module.h"
#include "wire.h"

namespace mvsim {
namespace {

std::string serialText(const Module& m) {
    char text[12];
    std::snprintf(text, sizeof text, "%08X", m.serial());
    return text;
}

void openTcp(Module& m, PortContext& context) {
    const auto& c = m.config();
    if (!c.tcpPort) return;
    context.add(std::make_unique<TcpListenPort>(m, c.listen.value_or(context.config().listen), *c.tcpPort, context));
}

void openPty(Module& m, PortContext& context) {
    if (!m.config().pty) return;
    auto channel = std::make_unique<PtyChannel>(m.config().ptyLink);
    std::string line = "PTY " + serialText(m) + " " + channel->path();
    context.add(std::make_unique<SessionPort>("PTY", std::move(channel), m, context, line));
}

void openUsb(Module& m, PortContext& context) {
    if (!m.config().usb) return;
    if (m.config().bootRom) return openBootRomUsb(m, context);
    auto channel = std::make_unique<UsbChannel>(moduleGadgetConfig(m));
    std::string line = "USB " + serialText(m) + " " + channel->udc();
    context.add(std::make_unique<SessionPort>("USB", std::move(channel), m, context, line));
}

// The kinds of port a module's configuration can ask for, in the order they are announced.
struct PortKind {
    const char* name;
    void (*open)(Module&, PortContext&);
};
const PortKind kPortKinds[] = {{"TCP", openTcp}, {"PTY", openPty}, {"USB", openUsb}};

}  // namespace

void openPorts(Module& module, PortContext& context) {
    for (const auto& k : kPortKinds) k.open(module, context);
}

int portRank(const char* kind) {
    int rank = 0;
    for (const auto& k : kPortKinds) {
        if (std::strcmp(k.name, kind) == 0) return rank;
        ++rank;
    }
    return rank;
}

UsbGadgetConfig moduleGadgetConfig(const Module& m) {
    UsbGadgetConfig g;
    // Unique on the machine even when two simulators serve the same serial number, and the
    // same while the module shows another one (a recovery loader's).
    g.name = "mvsim" + std::to_string(::getpid()) + "_" + serialText(m.config().serial);
    const auto& usb = m.config().usb;
    if (usb && *usb != "on") g.udc = *usb;
    g.identity = m.firmware().usb;
    g.interfaceClass = 0xFF;
    g.interfaceSubClass = 0x88;
    g.interfaceProtocol = 0x10;
    return g;
}

TcpListenPort::TcpListenPort(Module& module, const std::string& address, int port, PortContext& context)
    : module_(module),
      context_(context),
      tcp_(tcpBind(address, port, module.config().faults.refuseMs == 0)),
      refuseUntil_(Clock::now() + std::chrono::milliseconds(module.config().faults.refuseMs)),
      connections_(std::make_shared<int>(0)) {}

TcpListenPort::~TcpListenPort() {
    if (tcp_.fd >= 0) ::close(tcp_.fd);
}

void TcpListenPort::watch(std::vector<Watch>& out) {
    if (tcp_.listening) out.push_back({tcp_.fd, false});
}

void TcpListenPort::onReadable(int, Clock::time_point) {
    std::string peer;
    int fd = tcpAccept(tcp_.fd, peer);
    if (fd < 0) return;
    if (module_.config().faults.singleClient && connections_.use_count() > 1) {
        context_.log().event("-", &module_, "busy " + peer);
        tcpReset(fd);
        return;
    }
    auto channel = std::make_unique<SocketChannel>(fd, peer, module_.config().faults.rebootEnds);
    context_.add(std::make_unique<SessionPort>("TCP", std::move(channel), module_, context_, "", connections_));
}

Clock::time_point TcpListenPort::service(Clock::time_point now) {
    if (tcp_.listening) return Clock::time_point::max();
    if (now < refuseUntil_) return refuseUntil_;
    startListening(tcp_);
    return Clock::time_point::max();
}

std::string TcpListenPort::announcement() const {
    return "TCP " + serialText(module_) + " " + tcp_.address + " " + std::to_string(tcp_.port);
}

// A module that refuses connections for a while drops its listening socket at a restart and
// binds again without listening until the refuse time is over: the time the firmware it
// restarts into takes to start, else the refuse_for switch.
void TcpListenPort::restarted(Module& module) {
    unsigned refuse = module.firmware().startMs ? module.firmware().startMs : module.config().faults.refuseMs;
    if (&module != &module_ || !refuse) return;
    if (tcp_.fd >= 0) ::close(tcp_.fd);
    try {
        tcp_ = tcpBind(tcp_.address, tcp_.port, false);
    } catch (const std::exception& e) {
        // The port stays closed; the module is unreachable, as after a failed restart.
        context_.log().event("-", &module, std::string("rebind-failed ") + e.what());
        tcp_.fd = -1;
        tcp_.listening = true;
    }
    refuseUntil_ = Clock::now() + std::chrono::milliseconds(refuse);
}

SessionPort::SessionPort(const char* kind, std::unique_ptr<Channel> channel, Module& module, PortContext& context,
                         std::string announcement, std::shared_ptr<void> token)
    : kind_(kind),
      channel_(std::move(channel)),
      module_(module),
      context_(context),
      announcement_(std::move(announcement)),
      token_(std::move(token)),
      link_(std::make_unique<Link>(*channel_, module_, context_)) {
    link_->note(&module_, "open " + channel_->describe());
}

SessionPort::~SessionPort() = default;

void SessionPort::watch(std::vector<Watch>& out) {
    if (silent_) return out.push_back({channel_->fd(), false, true});
    out.push_back({channel_->fd(), link_->wantsWrite(), link_->wantsRead()});
}

void SessionPort::onReadable(int, Clock::time_point now) {
    if (silent_) return hearOnSilentConnection();
    if (now < deafUntil_) {
        uint8_t discard[512];
        channel_->read(discard, sizeof discard);
        return;
    }
    link_->onReadable(now);
}

void SessionPort::onWritable(int) { link_->onWritable(); }

Clock::time_point SessionPort::service(Clock::time_point now) {
    if (silent_) return Clock::time_point::max();
    auto next = link_->service(now);
    if (closed_ || !link_->finished()) return next;
    switch (channel_->sessionEnd()) {
        case SessionEnd::Close:
            closed_ = true;
            return next;
        case SessionEnd::Silent:
            // The module has forgotten the connection: it no longer counts as a client.
            silent_ = true;
            token_.reset();
            link_->note(&module_, "kept-silent");
            return Clock::time_point::max();
        case SessionEnd::Rejoin:
            channel_->rejoin(module_);
            break;
        case SessionEnd::Restart:
            break;
    }
    link_ = std::make_unique<Link>(*channel_, module_, context_);
    return std::min(next, link_->service(now));
}

// The module goes away: its last bytes go out, the session ends once flushed, and a serial
// line, whose sessions start over at once, hears nothing until the module is back.
void SessionPort::restarted(Module& module) {
    if (&module != &module_) return;
    link_->queue(channel_->restarting(), &module_);
    if (channel_->sessionEnd() == SessionEnd::Restart)
        deafUntil_ = Clock::now() + std::chrono::milliseconds(module.firmware().startMs);
    link_->closeWhenFlushed();
}

// Bytes on a connection the module forgot meet a reset; a host that hangs up ends it too.
void SessionPort::hearOnSilentConnection() {
    uint8_t discard[512];
    ssize_t n = channel_->read(discard, sizeof discard);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n > 0) {
        channel_->forget();
        link_->note(&module_, "stale-reset");
    }
    closed_ = true;
}

void SessionPort::tick(uint64_t micros) {
    if (!silent_) link_->tick(micros);
}

void SessionPort::goodbye() {
    if (!silent_) link_->goodbye();
}

}  // namespace mvsim
