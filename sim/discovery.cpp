/*
 * Builds and recognises discovery datagrams and runs the responder's two UDP sockets: fd_, bound
 * to port 9888 and joined to the group, receives requests; out_ sends replies, bound to a source
 * address when one is given. A caller polls fd(), calls receive, and answers with reply and bytes
 * made by discoveryReply.
 */
#include "discovery.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "module.h"

namespace mvsim {

std::vector<uint8_t> discoveryReply(const Module& m, uint16_t tcpPort) {
    // Sixteen zero bytes, so the reserved byte 15 stays 0.
    std::vector<uint8_t> r(16, 0);
    r[0] = 0x02;
    r[1] = m.address();
    // Little-endian: port 9000 (0x2328) gives r[2] = 0x28, r[3] = 0x23.
    r[2] = static_cast<uint8_t>(tcpPort);
    r[3] = static_cast<uint8_t>(tcpPort >> 8);
    for (int i = 0; i < 4; ++i) {
        r[4 + i] = static_cast<uint8_t>(m.serial() >> (8 * i));
        r[8 + i] = static_cast<uint8_t>(m.firmware().build >> (8 * i));
    }
    r[12] = m.firmware().model;
    r[13] = m.current.router;
    // The module count is cut to eight bits.
    r[14] = static_cast<uint8_t>(m.network.size());
    return r;
}

// The size must be exactly 16.
bool isDiscoveryRequest(const uint8_t* data, size_t size) { return size == 16 && data[0] == 1; }

namespace {
[[noreturn]] void sysFail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// One entry per IPv4 address on an interface that is up, multicast-capable and not loopback; an
// interface with two addresses gives two entries.
std::vector<std::string> upInterfaces() {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) < 0) sysFail("getifaddrs");
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK) || !(i->ifa_flags & IFF_MULTICAST)) continue;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
        out.push_back(text);
    }
    freeifaddrs(list);
    return out;
}
}  // namespace

Discovery::Discovery(const std::vector<std::string>& interfaces, const std::string& replyFrom) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    out_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0 || out_ < 0) sysFail("socket");
    int one = 1;
    // Other sockets that also set SO_REUSEADDR may share port 9888; a failure here is ignored.
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kDiscoveryPort);
    // Bound to any address, not the group, so that datagrams to the group arrive on every joined
    // interface.
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) sysFail("bind UDP port 9888");

    std::vector<std::string> ifs = interfaces.empty() ? upInterfaces() : interfaces;
    if (ifs.empty()) throw std::runtime_error("discovery: no IPv4 interface is up (besides loopback)");
    for (const auto& i : ifs) {
        ip_mreq mreq{};
        inet_pton(AF_INET, kDiscoveryGroup, &mreq.imr_multiaddr);
        if (inet_pton(AF_INET, i.c_str(), &mreq.imr_interface) != 1)
            throw std::runtime_error("discovery: not an IPv4 address: " + i);
        if (setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) < 0)
            sysFail("discovery: joining 232.2.2.2 on " + i);
        joined_.push_back(i);
    }

    in_addr from{};
    if (inet_pton(AF_INET, replyFrom.c_str(), &from) == 1 && from.s_addr != htonl(INADDR_ANY)) {
        sockaddr_in src{};
        src.sin_family = AF_INET;
        src.sin_addr = from;
        if (bind(out_, reinterpret_cast<sockaddr*>(&src), sizeof src) < 0) sysFail("bind reply socket to " + replyFrom);
    }
}

Discovery::~Discovery() {
    if (fd_ >= 0) close(fd_);
    if (out_ >= 0) close(out_);
}

bool Discovery::receive(sockaddr_in& from) {
    uint8_t buf[64];
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    // False also when nothing was waiting (EAGAIN); a datagram other than 16 bytes is read and
    // discarded.
    return n > 0 && isDiscoveryRequest(buf, static_cast<size_t>(n));
}

bool Discovery::reply(const sockaddr_in& requester, const std::vector<uint8_t>& bytes) {
    sockaddr_in to = requester;
    // The reply goes to the requester's address but always to port 9889, whatever port it sent
    // from.
    to.sin_port = htons(kDiscoveryReplyPort);
    return sendto(out_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(bytes.size());
}

}  // namespace mvsim
