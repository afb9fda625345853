// A sink that records what the protocol handlers send and note, and the restarts and stalls
// they ask for; a restart is carried out on the module at once.
#pragma once
#include <string>
#include <vector>

#include "module.h"
#include "protocol.h"

class Recorder : public mvsim::Sink {
public:
    using Bytes = std::vector<uint8_t>;
    std::vector<Bytes> sent;  // wire form
    std::vector<std::string> notes;
    std::vector<const mvsim::Module*> reboots;
    std::vector<unsigned> stalls;
    void send(const mvsim::Module&, const mvsim::Packet& p, bool) override { sent.push_back(p.wire()); }
    void note(const mvsim::Module*, const std::string& e) override { notes.push_back(e); }
    void reboot(mvsim::Module& m) override {
        reboots.push_back(&m);
        m.restart();
    }
    void stall(unsigned ms) override { stalls.push_back(ms); }
};
