// The virtual module (mvsim) for the benchmarks: one module served over TCP on 127.0.0.1,
// started once for the whole run, its traffic log discarded.
#pragma once
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

class VirtualModule {
public:
    VirtualModule(uint32_t serial, uint8_t address, const char* extra = "")
    {
        char dir[] = "/tmp/bench-module-XXXXXX";
        if (!mkdtemp(dir))
            return;
        mDir = dir;
        std::string config = mDir + "/module.conf";
        FILE* f = std::fopen(config.c_str(), "w");
        if (!f)
            return;
        std::fprintf(f, "[module m]\nserial = %08X\naddress = %u\nmodel = 19\ntcp = 0\nheartbeat = 10\n%s", serial,
                     address, extra);
        std::fclose(f);
        int out[2];
        if (pipe(out) != 0)
            return;
        mPid = fork();
        if (mPid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            execl(MV_BINARY_DIR "/sim/mvsim", "mvsim", "-c", config.c_str(), "-l", "/dev/null", nullptr);
            _exit(127);
        }
        close(out[1]);
        std::string text;
        char chunk[256];
        while (text.find("READY") == std::string::npos) {
            pollfd p{out[0], POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0)
                break;
            ssize_t n = read(out[0], chunk, sizeof chunk);
            if (n <= 0)
                break;
            text.append(chunk, size_t(n));
        }
        close(out[0]);
        std::istringstream lines(text);
        std::string kind, serialText, address_;
        int port = 0;
        while (lines >> kind) {
            if (kind == "TCP" && lines >> serialText >> address_ >> port)
                mPort = uint16_t(port);
        }
    }
    ~VirtualModule()
    {
        if (mPid > 0) {
            kill(mPid, SIGTERM);
            waitpid(mPid, nullptr, 0);
        }
        if (!mDir.empty())
            std::system(("rm -rf '" + mDir + "'").c_str());
    }
    VirtualModule(const VirtualModule&) = delete;
    VirtualModule& operator=(const VirtualModule&) = delete;
    uint16_t port() const { return mPort; }

private:
    std::string mDir;
    pid_t mPid = -1;
    uint16_t mPort = 0;
};
