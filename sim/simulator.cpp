#include "simulator.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <poll.h>
#include <stdexcept>
#include <unistd.h>

namespace mvsim {

Simulator::Simulator(const Config& config, EventLog& log)
    : config_(config), log_(log), modules_(buildModules(config)), started_(Clock::now()), nextTick_(started_) {}

Simulator::~Simulator() { shutdown(); }

std::unique_ptr<Link> Simulator::makeLink(Link::Kind kind, int fd, Module& m) {
    return std::make_unique<Link>(++linkNumber_, kind, fd, m, log_, [this](Module& r) { reboot(r); });
}

void Simulator::start() {
    auto now = Clock::now();
    for (auto& m : modules_) {
        const auto& c = m->config();
        if (c.tcpPort) {
            bool refuse = c.faults.refuseMs > 0;
            Listener l{m.get(), tcpBind(c.listen.value_or(config_.listen), *c.tcpPort, !refuse),
                       now + std::chrono::milliseconds(c.faults.refuseMs)};
            listeners_.push_back(std::move(l));
        }
        if (c.pty) {
            PtyPort p{m.get(), openPty(c.ptyLink), nullptr};
            p.link = makeLink(Link::Kind::Pty, p.pty.master, *m);
            p.link->note(m.get(), "open pty " + p.pty.path);
            ptys_.push_back(std::move(p));
        }
        if (c.usb) {
            UsbPort u{m.get(), std::make_unique<UsbGadget>(moduleGadgetConfig(c)), nullptr};
            u.gadget->start();
            u.link = makeLink(Link::Kind::Tcp, ::dup(u.gadget->fd()), *m);  // unframed, as over TCP
            u.link->note(m.get(), "open usb " + u.gadget->udc());
            usbPorts_.push_back(std::move(u));
        }
    }
    if (config_.discovery) discovery_ = std::make_unique<Discovery>(config_.discoveryInterfaces, config_.listen);
}

std::string Simulator::announcement() const {
    std::string s;
    char serial[12];
    for (const auto& l : listeners_) {
        std::snprintf(serial, sizeof serial, "%08X", l.module->serial());
        s += "TCP " + std::string(serial) + " " + l.tcp.address + " " + std::to_string(l.tcp.port) + "\n";
    }
    for (const auto& p : ptys_) {
        std::snprintf(serial, sizeof serial, "%08X", p.module->serial());
        s += "PTY " + std::string(serial) + " " + p.pty.path + "\n";
    }
    for (const auto& u : usbPorts_) {
        std::snprintf(serial, sizeof serial, "%08X", u.module->serial());
        s += "USB " + std::string(serial) + " " + u.gadget->udc() + "\n";
    }
    if (discovery_)
        for (const auto& i : discovery_->joined()) s += "DISCOVERY " + i + " " + std::to_string(kDiscoveryPort) + "\n";
    return s + "READY\n";
}

void Simulator::accept(Listener& l) {
    std::string peer;
    int fd = tcpAccept(l.tcp.fd, peer);
    if (fd < 0) return;
    if (l.module->config().faults.singleClient) {
        bool busy = std::any_of(tcpLinks_.begin(), tcpLinks_.end(),
                                [&](const auto& k) { return &k->endpoint() == l.module && !k->finished(); });
        if (busy) {
            log_.event("-", l.module, "busy " + peer);
            tcpReset(fd);
            return;
        }
    }
    auto link = makeLink(Link::Kind::Tcp, fd, *l.module);
    link->note(l.module, "open tcp " + peer);
    tcpLinks_.push_back(std::move(link));
}

// A reset restarts the module: settings return to the saved ones; a module with its own
// transport drops its connections once the acknowledgement is out, and refuses new ones
// for its refuse time.
void Simulator::reboot(Module& m) {
    m.restart();
    if (!m.isEndpoint()) return;
    for (auto& k : tcpLinks_)
        if (&k->endpoint() == &m) k->closeWhenFlushed();
    for (auto& p : ptys_)
        if (p.module == &m) p.link->closeWhenFlushed();
    for (auto& u : usbPorts_)
        if (u.module == &m) u.link->closeWhenFlushed();
    unsigned refuse = m.config().faults.refuseMs;
    if (!refuse) return;
    for (auto& l : listeners_) {
        if (l.module != &m) continue;
        ::close(l.tcp.fd);
        try {
            l.tcp = tcpBind(l.tcp.address, l.tcp.port, false);
        } catch (const std::exception& e) {
            // The port stays closed; the module is unreachable, as after a failed restart.
            log_.event("-", &m, std::string("rebind-failed ") + e.what());
            l.tcp.fd = -1;
            l.tcp.listening = true;
        }
        l.refuseUntil = Clock::now() + std::chrono::milliseconds(refuse);
    }
}

void Simulator::discoveryRequest() {
    sockaddr_in from{};
    if (!discovery_->receive(from)) return;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    log_.event("UDP", nullptr, "discovery-request " + std::string(text) + ":" + std::to_string(ntohs(from.sin_port)));
    for (const auto& l : listeners_) {
        auto bytes = discoveryReply(*l.module, static_cast<uint16_t>(l.tcp.port));
        if (discovery_->reply(from, bytes)) log_.packet("TX", "UDP", l.module, bytes);
        else log_.event("UDP", l.module, "discovery-reply-failed");
    }
}

void Simulator::streamTick(Clock::time_point now) {
    if (now < nextTick_) return;
    auto period = std::chrono::milliseconds(config_.streamPeriodMs);
    nextTick_ += period;
    if (nextTick_ <= now) nextTick_ = now + period;  // late: no burst of catch-up ticks
    for (auto& m : modules_) m->tickValues();
    auto micros = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - started_).count());
    for (auto& k : tcpLinks_) streamSamples(k->endpoint(), k->session(), micros, *k);
    for (auto& p : ptys_) streamSamples(*p.module, p.link->session(), micros, *p.link);
    for (auto& u : usbPorts_) streamSamples(*u.module, u.link->session(), micros, *u.link);
}

void Simulator::run(int stopFd) {
    for (;;) {
        auto now = Clock::now();
        streamTick(now);
        auto next = nextTick_;
        for (auto& k : tcpLinks_) next = std::min(next, k->service(now));
        for (auto& p : ptys_) next = std::min(next, p.link->service(now));
        for (auto& u : usbPorts_) next = std::min(next, u.link->service(now));

        tcpLinks_.erase(std::remove_if(tcpLinks_.begin(), tcpLinks_.end(),
                                       [](const auto& k) { return k->finished(); }),
                        tcpLinks_.end());
        // A serial line cannot be hung up: a finished link starts over with a fresh session.
        for (auto& p : ptys_)
            if (p.link->finished()) p.link = makeLink(Link::Kind::Pty, p.pty.master, *p.module);
        // A USB module whose link ends (a reset, for one) drops off the bus and comes back.
        for (auto& u : usbPorts_)
            if (u.link->finished()) {
                u.gadget->reenumerate(kUsbResetOffMs);
                u.link = makeLink(Link::Kind::Tcp, ::dup(u.gadget->fd()), *u.module);
            }
        for (auto& l : listeners_) {
            if (l.tcp.listening) continue;
            if (now >= l.refuseUntil) startListening(l.tcp);
            else next = std::min(next, l.refuseUntil);
        }

        std::vector<pollfd> fds{{stopFd, POLLIN, 0}};
        for (auto& l : listeners_)
            if (l.tcp.listening) fds.push_back({l.tcp.fd, POLLIN, 0});
        size_t firstLink = fds.size();
        std::vector<Link*> polled;
        for (auto& k : tcpLinks_) polled.push_back(k.get());
        for (auto& p : ptys_) polled.push_back(p.link.get());
        for (auto& u : usbPorts_) polled.push_back(u.link.get());
        for (Link* k : polled) fds.push_back({k->fd(), static_cast<short>(POLLIN | (k->wantsWrite() ? POLLOUT : 0)), 0});
        if (discovery_) fds.push_back({discovery_->fd(), POLLIN, 0});

        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count() + 1;
        int n = poll(fds.data(), fds.size(), static_cast<int>(std::clamp<long long>(wait, 0, 1000)));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("poll failed");
        }
        if (fds[0].revents) break;
        now = Clock::now();
        size_t i = 1;
        for (auto& l : listeners_)
            if (l.tcp.listening && fds[i++].revents & POLLIN) accept(l);
        // Links accepted just now were not polled; they are looked at in the next round.
        for (size_t k = 0; k < polled.size(); ++k) {
            const auto& f = fds[firstLink + k];
            if (f.revents & POLLOUT) polled[k]->onWritable();
            if (f.revents & (POLLIN | POLLHUP | POLLERR)) polled[k]->onReadable(now);
        }
        if (discovery_ && fds.back().fd == discovery_->fd() && (fds.back().revents & POLLIN)) discoveryRequest();
    }
    shutdown();
}

void Simulator::shutdown() {
    if (listeners_.empty() && ptys_.empty() && tcpLinks_.empty() && usbPorts_.empty()) return;
    for (auto& k : tcpLinks_) k->goodbye();
    for (auto& p : ptys_) p.link->goodbye();
    for (auto& u : usbPorts_) u.link->goodbye();
    log_.event("SIM", nullptr, "shutdown");
    tcpLinks_.clear();
    for (auto& p : ptys_) {
        p.link.reset();
        closePty(p.pty);
    }
    ptys_.clear();
    usbPorts_.clear();  // each link goes before its gadget
    for (auto& l : listeners_) ::close(l.tcp.fd);
    listeners_.clear();
    discovery_.reset();
}

}  // namespace mvsim
