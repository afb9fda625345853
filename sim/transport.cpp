/*
 * Wraps the socket and pseudo-terminal system calls the transports use. Every failure throws
 * std::runtime_error carrying the strerror text of errno. Failure paths close what they had
 * already opened, and they save errno around that close, so the message still reports the original
 * error.
 */
#include "transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace mvsim {

namespace {
// The message reads errno when it is thrown, so callers must not let another call change errno
// first.
[[noreturn]] void sysFail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }
}  // namespace

void setNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    // The current flags are read first so that O_NONBLOCK is added without clearing the others.
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) sysFail("fcntl");
}

TcpListener tcpBind(const std::string& address, int port, bool listenNow) {
    TcpListener l;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1)
        throw std::runtime_error("not an IPv4 address: " + address);
    l.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (l.fd < 0) sysFail("socket");
    int one = 1;
    // SO_REUSEADDR lets a new run bind a port that an earlier run left in TIME_WAIT.
    setsockopt(l.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(l.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
        int e = errno;
        ::close(l.fd);
        errno = e;
        sysFail("bind " + address + ":" + std::to_string(port));
    }
    socklen_t len = sizeof sa;
    // The bound address is read back so that port 0 reports the port the kernel chose.
    getsockname(l.fd, reinterpret_cast<sockaddr*>(&sa), &len);
    l.address = address;
    l.port = ntohs(sa.sin_port);
    if (listenNow) startListening(l);
    return l;
}

void startListening(TcpListener& l) {
    if (listen(l.fd, 8) < 0) sysFail("listen");
    l.listening = true;
}

int tcpAccept(int listenFd, std::string& peer) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    // The listener was made non-blocking in tcpBind, so an empty queue returns -1 with errno set
    // by accept4 rather than blocking.
    if (fd < 0) return -1;
    int one = 1;
    // TCP_NODELAY stops small replies from waiting for Nagle coalescing.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
    peer = std::string(text) + ":" + std::to_string(ntohs(sa.sin_port));
    return fd;
}

void tcpReset(int fd) {
    // Lingering on with a zero timeout makes close() send a reset and discard unsent data.
    linger lg{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(fd);
}

Pty openPty(const std::string& link) {
    Pty p;
    p.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (p.master < 0) sysFail("posix_openpt");
    char name[128];
    if (grantpt(p.master) < 0 || unlockpt(p.master) < 0 || ptsname_r(p.master, name, sizeof name) != 0) {
        int e = errno;
        ::close(p.master);
        errno = e;
        sysFail("pseudo-terminal");
    }
    p.path = name;
    p.slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (p.slave < 0) {
        int e = errno;
        ::close(p.master);
        errno = e;
        sysFail("open " + p.path);
    }
    termios t{};
    tcgetattr(p.slave, &t);
    cfmakeraw(&t);
    cfsetspeed(&t, B115200);
    tcsetattr(p.slave, TCSANOW, &t);
    // Only the master side becomes non-blocking; the slave keeps its default.
    setNonBlocking(p.master);
    if (!link.empty()) {
        // Replace an old symbolic link of an earlier run, never a file.
        struct stat st {};
        // lstat examines the link itself, so even a dangling link of an earlier run is found.
        if (lstat(link.c_str(), &st) == 0) {
            if (!S_ISLNK(st.st_mode)) {
                // p.link is still empty at this point, so closePty does not unlink the existing
                // file at that path.
                closePty(p);
                throw std::runtime_error(link + " exists and is not a symbolic link");
            }
            unlink(link.c_str());
        }
        if (symlink(p.path.c_str(), link.c_str()) < 0) {
            int e = errno;
            closePty(p);
            errno = e;
            sysFail("symlink " + link);
        }
        p.link = link;
    }
    return p;
}

void closePty(Pty& p) {
    if (!p.link.empty()) unlink(p.link.c_str());
    if (p.slave >= 0) ::close(p.slave);
    if (p.master >= 0) ::close(p.master);
    // Resetting to a default Pty sets the descriptors to -1 and clears the link, so a second
    // closePty does nothing.
    p = Pty();
}

}  // namespace mvsim
