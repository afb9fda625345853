// Operating-system plumbing of the transports: TCP listening sockets and pseudo-terminals.
// Failures throw std::runtime_error with a message for the user.
#pragma once
#include <string>

namespace mvsim {

// A TCP socket bound to address:port (port 0: any free port). It listens at once when
// `listenNow`, else only after startListening(), so that connections are refused meanwhile.
struct TcpListener {
    int fd = -1;
    std::string address;
    int port = 0;
    bool listening = false;
};
TcpListener tcpBind(const std::string& address, int port, bool listenNow);
void startListening(TcpListener& l);
// Accepts one connection, non-blocking with no delay; -1 when none was waiting.
int tcpAccept(int listenFd, std::string& peer);
// Closes a connection with a reset rather than an orderly shutdown.
void tcpReset(int fd);

// A pseudo-terminal in raw mode. The simulator keeps the terminal side open as well, so the
// line survives a host closing and reopening it; `link`, when given, is a symbolic link to it.
struct Pty {
    int master = -1;
    int slave = -1;
    std::string path;
    std::string link;
};
Pty openPty(const std::string& link);
void closePty(Pty& p);

void setNonBlocking(int fd);

}  // namespace mvsim
