// Network discovery responder: hosts send a 16-byte request to the group 232.2.2.2, port 9888;
// the simulator answers each with one 16-byte reply per module served over TCP, sent to the
// requester's address on port 9889.
#pragma once
#include <netinet/in.h>
#include <cstdint>
#include <string>
#include <vector>

namespace mvsim {

class Module;

constexpr uint16_t kDiscoveryPort = 9888;
constexpr uint16_t kDiscoveryReplyPort = 9889;
constexpr const char* kDiscoveryGroup = "232.2.2.2";

// Reply layout (multi-byte values little-endian):
//   0 reply marker 0x02   1 module address   2-3 TCP port   4-7 serial number
//   8-11 build number     12 model           13 router address
//   14 number of modules on its network      15 reserved, 0
std::vector<uint8_t> discoveryReply(const Module& m, uint16_t tcpPort);
// A request is 16 bytes with byte 0 = 1.
bool isDiscoveryRequest(const uint8_t* data, size_t size);

class Discovery {
public:
    // Joins the group on the given interface addresses, or on every non-loopback IPv4
    // interface that is up when none are given. Replies leave from `replyFrom` when it is a
    // specific address, so that hosts reach the TCP ports at the address they hear from.
    Discovery(const std::vector<std::string>& interfaces, const std::string& replyFrom);
    ~Discovery();
    Discovery(const Discovery&) = delete;
    Discovery& operator=(const Discovery&) = delete;

    int fd() const { return fd_; }
    const std::vector<std::string>& joined() const { return joined_; }
    // Reads one datagram; true when it is a request, with the requester's address.
    bool receive(sockaddr_in& from);
    bool reply(const sockaddr_in& requester, const std::vector<uint8_t>& bytes);

private:
    int fd_ = -1;
    int out_ = -1;
    std::vector<std::string> joined_;
};

}  // namespace mvsim
