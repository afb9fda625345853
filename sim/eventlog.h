// The traffic log: one line per packet or event, flushed at once so that a test can follow it
// while the simulator runs.
//   RX L1 4D560001 04 03 03 48 20        packet received on link L1 for module 4D560001
//   TX L1 4D560001 04 04 03 08 00 11     packet sent by that module
//   DROP L1 4D560001 04 00               reply swallowed by the drop fault
//   EV L1 4D560001 forceroute 1          event; "-" stands for no module
//   RX L1 4D560077 "W 268439552 4\r\n"   a boot loader's traffic: text, or hex
#pragma once
#include <cstdio>
#include <string>
#include <vector>

namespace mvsim {

class Module;

class EventLog {
public:
    explicit EventLog(FILE* out) : out_(out) {}
    void packet(const char* direction, const std::string& link, const Module* m, const std::vector<uint8_t>& bytes);
    void event(const std::string& link, const Module* m, const std::string& text);
    // Traffic that is not packets (a boot loader's dialogue): direction, then the text as given.
    void traffic(const char* direction, const std::string& link, const Module* m, const std::string& text);

private:
    void line(const char* kind, const std::string& link, const Module* m, const std::string& rest);
    FILE* out_;
};

}  // namespace mvsim
