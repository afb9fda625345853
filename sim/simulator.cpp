/*
 * Builds the modules of a configuration and drives all their ports through one poll loop. Ports
 * are never put into ports_ directly: openPorts and accepted connections hand them in through
 * add() into added_, and adopt() moves them into ports_ only between loops, so ports_ stays
 * unchanged while a loop walks it. Each round of run() fires the stream tick when due, asks each
 * port to service its timers and name its next deadline, drops finished ports, gathers each port's
 * descriptors through watch(), polls, and hands readiness back to the owning port. shutdown() says
 * goodbye on each port and closes everything.
 */
#include "simulator.h"

#include <arpa/inet.h>
#include <poll.h>
#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace mvsim {

Simulator::Simulator(const Config& config, EventLog& log)
    : config_(config), log_(log), modules_(buildModules(config)), started_(Clock::now()), nextTick_(started_) {}

// After run() has shut down, ports_ and added_ are both empty, so this second shutdown() returns
// early and no goodbye goes out twice.
Simulator::~Simulator() { shutdown(); }

void Simulator::start() {
    for (auto& m : modules_) {
        if (!m->upgrade.startNote.empty()) log_.event("-", m.get(), m->upgrade.startNote);
        // openPorts delivers the module's ports through add(); adopt() then moves them into
        // ports_.
        openPorts(*m, *this);
        adopt();
    }
    if (config_.discovery) discovery_ = std::make_unique<Discovery>(config_.discoveryInterfaces, config_.listen);
}

void Simulator::adopt() {
    for (auto& p : added_) {
        int rank = portRank(p->kind());
        // A new port goes before the first port of a higher rank, which is after every port of its
        // own rank. This keeps ports_ sorted by kind and keeps arrival order within a kind: ranks
        // [0,1,1,2] plus a rank-1 port gives [0,1,1,1,2]. Announcement lines follow this order.
        auto at =
            std::find_if(ports_.begin(), ports_.end(), [rank](const auto& q) { return portRank(q->kind()) > rank; });
        ports_.insert(at, std::move(p));
    }
    added_.clear();
}

std::string Simulator::announcement() const {
    std::string s;
    for (const auto& p : ports_) {
        std::string line = p->announcement();
        if (!line.empty()) s += line + "\n";
    }
    if (discovery_)
        for (const auto& i : discovery_->joined()) s += "DISCOVERY " + i + " " + std::to_string(kDiscoveryPort) + "\n";
    return s + "READY\n";
}

// A reset restarts the module: settings return to the saved ones (and the firmware to boot
// next takes over); a module with its own transport drops its connections once the
// acknowledgement is out, and refuses new ones for its refuse time.
void Simulator::reboot(Module& m) {
    m.restart();
    // Only an endpoint's ports are told of the restart. Ports still waiting in added_ are told as
    // well, because they will be adopted later.
    if (!m.isEndpoint()) return;
    for (auto& p : ports_) p->restarted(m);
    for (auto& p : added_) p->restarted(m);
}

void Simulator::discoveryRequest() {
    sockaddr_in from{};
    if (!discovery_->receive(from)) return;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    log_.event("UDP", nullptr, "discovery-request " + std::string(text) + ":" + std::to_string(ntohs(from.sin_port)));
    // One reply goes out for each port that has a discovery port. Ports that return 0 are skipped.
    for (const auto& p : ports_) {
        uint16_t port = p->discoveryPort();
        if (!port) continue;
        auto bytes = discoveryReply(p->module(), port);
        if (discovery_->reply(from, bytes))
            log_.packet("TX", "UDP", &p->module(), bytes);
        else
            log_.event("UDP", &p->module(), "discovery-reply-failed");
    }
}

void Simulator::streamTick(Clock::time_point now) {
    if (now < nextTick_) return;
    auto period = std::chrono::milliseconds(config_.streamPeriodMs);
    nextTick_ += period;
    // Example with a 100 ms period: nextTick_ at 1000 and now at 1050 gives 1100. With now at
    // 1350, 1100 is already past, so the next tick becomes 1450.
    if (nextTick_ <= now) nextTick_ = now + period;  // late: no burst of catch-up ticks
    for (auto& m : modules_) m->tickValues();
    auto micros = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - started_).count());
    for (auto& p : ports_) p->tick(micros);
}

void Simulator::run(int stopFd) {
    std::vector<pollfd> fds;
    // owners[k] belongs to fds[k + 1], because fds[0] is always stopFd.
    std::vector<Port*> owners;  // the port of each descriptor after the first
    std::vector<Watch> watches;
    for (;;) {
        auto now = Clock::now();
        streamTick(now);
        auto next = nextTick_;
        // The poll wait ends at the earliest of the next stream tick and every port's own
        // deadline.
        for (auto& p : ports_) next = std::min(next, p->service(now));
        ports_.erase(std::remove_if(ports_.begin(), ports_.end(), [](const auto& p) { return p->finished(); }),
                     ports_.end());
        adopt();

        fds.assign({{stopFd, POLLIN, 0}});
        owners.clear();
        for (auto& p : ports_) {
            watches.clear();
            p->watch(watches);
            for (const auto& w : watches) {
                fds.push_back({w.fd, static_cast<short>((w.read ? POLLIN : 0) | (w.write ? POLLOUT : 0)), 0});
                owners.push_back(p.get());
            }
        }
        if (discovery_) fds.push_back({discovery_->fd(), POLLIN, 0});

        // duration_cast truncates, so one millisecond is added to avoid waking just before the
        // deadline. The clamp turns past deadlines into 0 and caps the wait at one second.
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count() + 1;
        int n = poll(fds.data(), fds.size(), static_cast<int>(std::clamp<long long>(wait, 0, 1000)));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("poll failed");
        }
        // Any event on stopFd, including a hang-up, ends the loop.
        if (fds[0].revents) break;
        now = Clock::now();
        // Ports added meanwhile (connections accepted just now) are polled from the next round.
        for (size_t k = 0; k < owners.size(); ++k) {
            const auto& f = fds[1 + k];
            if (f.revents & POLLOUT) owners[k]->onWritable(f.fd);
            if (f.revents & (POLLIN | POLLHUP | POLLERR)) owners[k]->onReadable(f.fd, now);
        }
        // The discovery socket was pushed last, so it is fds.back() only when discovery_ exists.
        if (discovery_ && (fds.back().revents & POLLIN)) discoveryRequest();
        adopt();
    }
    shutdown();
}

void Simulator::shutdown() {
    adopt();
    // An empty ports_ here means the simulator never started or has already shut down.
    if (ports_.empty()) return;
    for (auto& p : ports_) p->goodbye();
    log_.event("SIM", nullptr, "shutdown");
    ports_.clear();
    discovery_.reset();
}

}  // namespace mvsim
