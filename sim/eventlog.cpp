/*
 * Each entry becomes one line of kind, link, serial and text, flushed at once; with no output file
 * every call does nothing.
 */
#include "eventlog.h"

#include "module.h"
#include "wire.h"

namespace mvsim {

void EventLog::line(const char* kind, const std::string& link, const Module* m, const std::string& rest) {
    if (!out_) return;
    // Twelve bytes hold eight hex digits and the terminator; with no module the field is "-".
    char serial[12] = "-";
    if (m) std::snprintf(serial, sizeof serial, "%08X", m->serial());
    std::fprintf(out_, "%s %s %s %s\n", kind, link.c_str(), serial, rest.c_str());
    std::fflush(out_);
}

void EventLog::packet(const char* direction, const std::string& link, const Module* m,
                      const std::vector<uint8_t>& bytes) {
    line(direction, link, m, hexBytes(bytes));
}

void EventLog::event(const std::string& link, const Module* m, const std::string& text) { line("EV", link, m, text); }

void EventLog::traffic(const char* direction, const std::string& link, const Module* m, const std::string& text) {
    line(direction, link, m, text);
}

}  // namespace mvsim
