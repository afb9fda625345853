/*
 * Wraps one IPv4 UDP socket as either a multicast sender or a receiver. Create fills in the
 * destination group and makes the socket. It binds a receiver to the group's port on every
 * address. It then joins the group on the interface and sets the outgoing interface, a TTL of 1,
 * loopback delivery and a one-second receive timeout. Any failure closes the socket and returns
 * null. Send and Receive each refuse the wrong kind of socket with -3.
 */
#include "aMulticast.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "aLinkDebug.h"

struct aMulticast {
    int fd;
    bool sender;
    sockaddr_in group;  // destination of sends
};

static void sClose(aMulticast* socket) {
    if (socket->fd >= 0) ::close(socket->fd);
    delete socket;
}

aMulticast* aMulticast_Create(uint32_t interface, uint32_t group, uint16_t port, bool sender) {
    if (interface == 0 || interface == htonl(INADDR_LOOPBACK)) interface = htonl(INADDR_LOOPBACK);

    // fd starts at -1 so that sClose skips close when the socket call itself fails.
    auto* socket = new (std::nothrow) aMulticast{-1, sender, {}};
    if (!socket) return nullptr;
    socket->group.sin_family = AF_INET;
    socket->group.sin_addr.s_addr = group;
    socket->group.sin_port = htons(port);

    socket->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (socket->fd < 0) {
        aDEBUG_PRINT(aDEBUG_MULTICAST, "multicast socket failed: %d\n", errno);
        sClose(socket);
        return nullptr;
    }
    // No address reuse: a second receiver on a port already taken must fail to bind,
    // which is how the probe tells that a server holds the port.
    int off = 0;
    setsockopt(socket->fd, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off);

    sockaddr_in bindAddress{};
    bindAddress.sin_family = AF_INET;
    if (sender) {
        bindAddress.sin_addr.s_addr = interface;
        bindAddress.sin_port = 0;
    } else {
        bindAddress.sin_addr.s_addr = htonl(INADDR_ANY);
        bindAddress.sin_port = htons(port);
    }
    // Only a receiver binds; the system chooses a sender's local port. With address reuse off,
    // binding a port that another receiver holds fails here.
    if (!sender && ::bind(socket->fd, reinterpret_cast<sockaddr*>(&bindAddress), sizeof bindAddress) != 0) {
        aDEBUG_PRINT(aDEBUG_MULTICAST, "multicast bind to port %u failed: %d\n", port, errno);
        sClose(socket);
        return nullptr;
    }

    ip_mreq membership{};
    membership.imr_multiaddr.s_addr = group;
    membership.imr_interface.s_addr = interface;
    in_addr outgoing{};
    outgoing.s_addr = interface;
    unsigned char ttl = 1;
    unsigned char loop = 1;
    timeval timeout{1, 0};
    // The options are set in order and the first failure stops the chain, so errno belongs to that
    // option.
    if (setsockopt(socket->fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0 ||
        setsockopt(socket->fd, IPPROTO_IP, IP_MULTICAST_IF, &outgoing, sizeof outgoing) != 0 ||
        setsockopt(socket->fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
        setsockopt(socket->fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0 ||
        setsockopt(socket->fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
        aDEBUG_PRINT(aDEBUG_MULTICAST, "multicast socket options failed: %d\n", errno);
        sClose(socket);
        return nullptr;
    }
    aDEBUG_PRINT(aDEBUG_MULTICAST, "multicast %s socket on port %u\n", sender ? "sending" : "receiving", port);
    return socket;
}

int aMulticast_Send(aMulticast* socket, const void* data, size_t count) {
    if (!socket) return -2;
    if (!socket->sender) return -3;
    ssize_t sent =
        ::sendto(socket->fd, data, count, 0, reinterpret_cast<const sockaddr*>(&socket->group), sizeof socket->group);
    if (sent < 0) {
        aDEBUG_PRINT(aDEBUG_MULTICAST, "multicast send failed: %d\n", errno);
        return -1;
    }
    return static_cast<int>(sent);
}

int aMulticast_Receive(aMulticast* socket, void* buffer, size_t size) {
    if (!socket) return -2;
    if (socket->sender) return -3;
    ssize_t received;
    do {
        // A signal that interrupts the wait is retried; the one-second timeout instead yields -1.
        received = ::recv(socket->fd, buffer, size, 0);
    } while (received < 0 && errno == EINTR);
    return received < 0 ? -1 : static_cast<int>(received);
}

int aMulticast_GetDescriptor(const aMulticast* socket) { return socket ? socket->fd : -1; }

int aMulticast_Destroy(aMulticast** socket) {
    if (!socket || !*socket) return -2;
    sClose(*socket);
    *socket = nullptr;
    return 0;
}
