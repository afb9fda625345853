// The simulator: builds the modules of a configuration, opens their ports and runs one event
// loop over every port, the discovery socket and the stream timer until it is told to stop.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "config.h"
#include "discovery.h"
#include "eventlog.h"
#include "module.h"
#include "port.h"

namespace mvsim {

class Simulator : private PortContext {
public:
    Simulator(const Config& config, EventLog& log);
    ~Simulator() override;

    // Opens every module's ports and the discovery socket; throws on failure.
    void start();
    // What a test or user needs to reach the modules, one line each, ending with "READY":
    //   TCP <serial> <address> <port>
    //   PTY <serial> <path>
    //   USB <serial> <device controller>
    //   DISCOVERY <interface address> 9888
    std::string announcement() const;
    // Runs until stopFd becomes readable; then says goodbye on every link and closes all.
    void run(int stopFd);

private:
    EventLog& log() override { return log_; }
    const Config& config() const override { return config_; }
    std::string nextLinkName() override { return "L" + std::to_string(++linkNumber_); }
    void add(std::unique_ptr<Port> port) override { added_.push_back(std::move(port)); }
    void reboot(Module& module) override;

    // Takes the ports added meanwhile into the collection, in the order of their kinds.
    void adopt();
    void discoveryRequest();
    void streamTick(Clock::time_point now);
    void shutdown();

    Config config_;
    EventLog& log_;
    std::vector<std::unique_ptr<Module>> modules_;
    std::vector<std::unique_ptr<Port>> ports_;
    std::vector<std::unique_ptr<Port>> added_;
    std::unique_ptr<Discovery> discovery_;
    int linkNumber_ = 0;
    Clock::time_point started_;
    Clock::time_point nextTick_;
};

}  // namespace mvsim
