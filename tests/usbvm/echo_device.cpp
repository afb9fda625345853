// A bare USB device for the guest tests: presents a module's identity on a FunctionFS gadget
// and sends every byte the host sends straight back. SIGUSR1 makes it re-enumerate, SIGUSR2
// re-enumerate under the serial number given with --then-serial; SIGTERM or SIGINT removes it.
// Prints "ready <controller>" once the gadget is bound.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "usbgadget.h"

int main(int argc, char** argv) {
    mvsim::UsbGadgetConfig config;
    std::string thenSerial;
    config.identity.vendorId = 0x24FF;
    config.identity.productId = 0x0013;
    config.identity.manufacturer = "Moravenix";
    config.identity.product = "Echo device";
    config.interfaceSubClass = 0x88;
    config.interfaceProtocol = 0x10;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i], value = argv[i + 1];
        if (option == "--serial") {
            config.identity.serial = value;
        } else if (option == "--then-serial") {
            thenSerial = value;
        } else if (option == "--product") {
            config.identity.productId = static_cast<uint16_t>(std::strtoul(value.c_str(), nullptr, 0));
        } else if (option == "--udc") {
            config.udc = value;
        } else {
            std::fprintf(stderr, "usage: %s --serial TEXT [--then-serial TEXT] [--product ID] [--udc CONTROLLER]\n",
                         argv[0]);
            return 2;
        }
    }
    config.name = "echo" + std::to_string(getpid());

    // Signals are taken through a descriptor; the gadget's threads inherit the blocked mask.
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2}) sigaddset(&signals, s);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);

    mvsim::UsbGadget gadget(config);
    try {
        gadget.start();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "echo device: %s\n", e.what());
        return 1;
    }
    std::printf("ready %s\n", gadget.udc().c_str());
    std::fflush(stdout);
    for (;;) {
        pollfd fds[2] = {{gadget.fd(), POLLIN, 0}, {signalFd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) {
            signalfd_siginfo info{};
            if (read(signalFd, &info, sizeof info) != sizeof info) continue;
            if (info.ssi_signo == SIGUSR1) {
                gadget.reenumerate(300);
            } else if (info.ssi_signo == SIGUSR2) {
                mvsim::UsbIdentity next = config.identity;
                next.serial = thenSerial;
                gadget.reenumerate(300, next);
            } else {
                break;
            }
        }
        if (fds[0].revents & POLLIN) {
            uint8_t buf[16384];
            ssize_t n = read(gadget.fd(), buf, sizeof buf);
            // The byte channel is a local socket: a short write only happens when it is full.
            for (ssize_t done = 0; n > 0 && done < n;) {
                ssize_t w = write(gadget.fd(), buf + done, static_cast<size_t>(n - done));
                if (w > 0)
                    done += w;
                else if (errno != EAGAIN && errno != EINTR)
                    break;
                else
                    poll(&fds[0], 0, 1);
            }
        }
    }
    gadget.stop();
    return 0;
}
