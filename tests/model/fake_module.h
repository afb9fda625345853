// A scripted module at the far end of a TCP link on 127.0.0.1: it records every packet the
// host sends, answers the address query, and lets a test reply (or send unsolicited
// packets) byte for byte. Used where the exact wire traffic matters. It accepts a new
// connection whenever the last one ended, and can drop its connection as a module that
// resets does.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "../support/direct_links.h"
#include "Link.h"

struct WirePacket {
    uint8_t address = 0;
    std::vector<uint8_t> data;
};

class FakeModule {
public:
    // Called on the fake's thread for every packet from the host except the address query.
    using Handler = std::function<void(const WirePacket& packet, FakeModule& module)>;
    // Called on the fake's thread after each accepted connection, numbered from 1.
    using ConnectHandler = std::function<void(int connection, FakeModule& module)>;

    explicit FakeModule(uint8_t address = 2) : m_address(address) {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ::listen(m_listen, 4);
        socklen_t len = sizeof sa;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&sa), &len);
        m_port = ntohs(sa.sin_port);
        m_thread = std::thread([this] { run(); });
    }
    ~FakeModule() {
        m_stop = true;
        m_thread.join();
        if (m_conn >= 0) ::close(m_conn);
        if (m_listen >= 0) ::close(m_listen);
    }

    uint16_t port() const { return m_port; }
    uint8_t address() const { return m_address; }
    void answerMagic(bool on) { m_answerMagic = on; }
    void setHandler(Handler handler) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_handler = std::move(handler);
    }

    void setConnectHandler(ConnectHandler handler) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_connectHandler = std::move(handler);
    }
    // Resets the connection (the host sees it lost); with refuseAfter, stops listening for
    // good first, so that the host cannot connect again; with orderly, closes it in order
    // instead (FIN). Packets not yet handled are dropped. Takes effect on the fake's thread,
    // before the next packet is handled.
    void dropConnection(bool refuseAfter, bool orderly = false) {
        m_drop = refuseAfter ? kDropAndRefuse : orderly ? kDropOrderly : kDrop;
    }
    int connections() const { return m_connections; }

    // A TCP specifier for this fake.
    linkSpec specifier(uint32_t serialNumber = 0x12340000) const {
        linkSpec s{};
        s.type = TCPIP;
        s.serialNumber = serialNumber;
        s.ipAddress = htonl(INADDR_LOOPBACK);
        s.ipPort = m_port;
        return s;
    }

    void send(uint8_t address, const std::vector<uint8_t>& data) {
        std::vector<uint8_t> wire{address, uint8_t(data.size())};
        wire.insert(wire.end(), data.begin(), data.end());
        sendRaw(wire);
    }
    void sendRaw(const std::vector<uint8_t>& bytes) {
        // The host may be connected before the fake has accepted: wait for the connection.
        std::unique_lock<std::mutex> lock(m_writeMutex);
        m_connected.wait_for(lock, std::chrono::seconds(5), [&] { return m_conn >= 0; });
        size_t done = 0;
        while (m_conn >= 0 && done < bytes.size()) {
            ssize_t n = ::send(m_conn, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) break;
            done += size_t(n);
        }
    }

    // Packets received from the host, address queries and route packets left out.
    std::vector<WirePacket> received() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }
    void clearReceived() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_received.clear();
    }
    // Waits until at least count packets have been received.
    bool waitReceived(size_t count, int milliseconds = 5000) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                  [&] { return m_received.size() >= count; });
    }
    int magicQueries() const { return m_magic; }

private:
    enum : int { kNoDrop, kDrop, kDropAndRefuse, kDropOrderly };

    void accept() {
        if (m_listen < 0) {
            ::poll(nullptr, 0, 20);
            return;
        }
        pollfd p{m_listen, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) return;
        int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        {
            std::lock_guard<std::mutex> lock(m_writeMutex);
            m_conn = fd;
            m_connected.notify_all();
        }
        int connection = ++m_connections;
        ConnectHandler handler;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            handler = m_connectHandler;
        }
        if (handler) handler(connection, *this);
    }
    // Closes the connection; abortive closes reset it as a module that went away does.
    void closeConnection(bool abortive) {
        std::lock_guard<std::mutex> lock(m_writeMutex);
        if (m_conn < 0) return;
        if (abortive) {
            linger reset{1, 0};
            ::setsockopt(m_conn, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        } else {
            ::shutdown(m_conn, SHUT_WR);  // the FIN first, whatever the host sent meanwhile
        }
        ::close(m_conn);
        m_conn = -1;
    }
    // Carries out a requested drop; true when there was one.
    bool applyDrop() {
        int drop = m_drop.exchange(kNoDrop);
        if (drop == kNoDrop) return false;
        if (drop == kDropAndRefuse && m_listen >= 0) {
            ::close(m_listen);
            m_listen = -1;
        }
        closeConnection(drop != kDropOrderly);
        return true;
    }
    void run() {
        std::vector<uint8_t> pending;
        while (!m_stop) {
            applyDrop();
            if (m_conn < 0) {
                pending.clear();
                accept();
                continue;
            }
            pollfd p{m_conn, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            uint8_t buf[512];
            ssize_t n = ::recv(m_conn, buf, sizeof buf, 0);
            if (n <= 0) {
                closeConnection(false);
                continue;
            }
            pending.insert(pending.end(), buf, buf + n);
            while (pending.size() >= 2 && pending.size() >= size_t(pending[1]) + 2) {
                WirePacket packet;
                packet.address = pending[0];
                packet.data.assign(pending.begin() + 2, pending.begin() + 2 + pending[1]);
                pending.erase(pending.begin(), pending.begin() + 2 + pending[1]);
                handle(packet);
                if (applyDrop()) break;
            }
        }
    }
    void handle(const WirePacket& packet) {
        if (packet.address == aPACKET_MAGIC_ADDRESS) {
            ++m_magic;
            if (m_answerMagic) send(m_address, {});
            return;
        }
        if (packet.address == cmdFORCEROUTE) return;
        Handler handler;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_received.push_back(packet);
            handler = m_handler;
        }
        m_changed.notify_all();
        if (handler) handler(packet, *this);
    }

    uint8_t m_address;
    int m_listen = -1;
    int m_conn = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_answerMagic{true};
    std::atomic<int> m_magic{0};
    std::atomic<int> m_drop{kNoDrop};
    std::atomic<int> m_connections{0};
    std::mutex m_mutex;
    std::mutex m_writeMutex;
    std::condition_variable m_changed;
    std::condition_variable m_connected;
    Handler m_handler;
    ConnectHandler m_connectHandler;
    std::vector<WirePacket> m_received;
    std::thread m_thread;
};

// A Link connected to the fake, with link sharing off as the application has it.
inline aErr connectDirect(Link& link, const linkSpec& specifier) {
    link.setConfig(DirectLinks());
    link.setLinkSpecifier(specifier);
    return link.connect();
}
