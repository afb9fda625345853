// Network discovery's far side for tests: modules that answer the host's discovery
// requests inside a private network namespace.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "netns.h"

namespace netns {

// An IPv4 address in network byte order.
inline uint32_t address(const char* text) {
    in_addr address{};
    inet_pton(AF_INET, text, &address);
    return address.s_addr;
}

// Reply of a module: byte 1 its address, bytes 2-3 its port and 4-7 its serial number
// (little-endian), byte 12 its model.
inline std::vector<uint8_t> moduleReply(uint8_t address, uint16_t port, uint32_t serial, uint8_t model) {
    std::vector<uint8_t> reply(16, 0);
    reply[1] = address;
    reply[2] = uint8_t(port);
    reply[3] = uint8_t(port >> 8);
    for (int i = 0; i < 4; ++i) reply[4 + i] = uint8_t(serial >> (8 * i));
    reply[12] = model;
    return reply;
}

// Modules on the network: answers each 16-byte request on 232.2.2.2:9888 (joined on
// address A, where the request goes out and loops back) with a datagram of the wrong size
// and then one reply per entry of replies, sent from address `from` (B unless given) to
// the requester's port 9889. For tests inside a private namespace (netns.h).
class NetworkModules {
public:
    explicit NetworkModules(std::vector<std::vector<uint8_t>> replies, const char* from = kAddressB)
        : mReplies(std::move(replies)) {
        mListener = ::socket(AF_INET, SOCK_DGRAM, 0);
        int on = 1;
        setsockopt(mListener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(9888);
        EXPECT_EQ(::bind(mListener, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        ip_mreq membership{};
        membership.imr_multiaddr.s_addr = address("232.2.2.2");
        membership.imr_interface.s_addr = address(kAddressA);
        EXPECT_EQ(setsockopt(mListener, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership), 0);
        timeval timeout{0, 100000};
        setsockopt(mListener, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

        mSender = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in source{};
        source.sin_family = AF_INET;
        source.sin_addr.s_addr = address(from);
        EXPECT_EQ(::bind(mSender, reinterpret_cast<sockaddr*>(&source), sizeof source), 0);
        mThread = std::thread([this] { serve(); });
    }
    ~NetworkModules() {
        mStop = true;
        mThread.join();
        ::close(mListener);
        ::close(mSender);
    }
    int requests() const { return mRequests; }

private:
    void serve() {
        // Bounded: at most 600 receive timeouts of 100 ms.
        for (int round = 0; round < 600 && !mStop; ++round) {
            uint8_t request[64];
            sockaddr_in requester{};
            socklen_t size = sizeof requester;
            ssize_t n =
                ::recvfrom(mListener, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&requester), &size);
            if (n != 16 || request[0] != 1) continue;
            ++mRequests;
            requester.sin_port = htons(9889);
            const uint8_t junk[15] = {};
            ::sendto(mSender, junk, sizeof junk, 0, reinterpret_cast<sockaddr*>(&requester), sizeof requester);
            for (const auto& reply : mReplies)
                ::sendto(mSender, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&requester),
                         sizeof requester);
        }
    }

    std::vector<std::vector<uint8_t>> mReplies;
    int mListener = -1;
    int mSender = -1;
    std::atomic<bool> mStop{false};
    std::atomic<int> mRequests{0};
    std::thread mThread;
};

}  // namespace netns
