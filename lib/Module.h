// Module: one Moravenix module, reached through the Link it owns at the address every
// request carries. Adds the connect variants, the address query after a connect, and the
// system-information queries (build number, UEI support, entity counts).
#pragma once
#include <cstdint>
#include <memory>

#include "Link.h"

class Module {
public:
    explicit Module(uint8_t address, uint8_t model = 0);
    Module(uint8_t address, bool networkingMode, uint8_t model);
    virtual ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    aErr connect(linkType type, uint32_t serialNumber);
    aErr discoverAndConnect(linkType type, uint32_t serialNumber);
    aErr connectFromSpec(const linkSpec& specifier);
    aErr reconnect();
    // Reaches this module through the link of another, connected module (a router).
    aErr connectThroughLinkModule(Module* other);
    bool isConnected() const;
    uint32_t getStatus() const;
    aErr disconnect();

    uint8_t getModuleAddress() const { return moduleAddress; }
    void setModuleAddress(uint8_t address) { moduleAddress = address; }
    void setNetworkingMode(bool on) { networkingMode = on; }
    Link* getLink() const { return link.get(); }
    aErr getLinkSpecifier(linkSpec* specifier) const;
    aErr getConfig(TovnetConfig* config) const;
    aErr setConfig(const TovnetConfig& config);
    aErr enablePacketLog(const char* path);
    aErr disablePacketLog();

    aErr getBuild(uint32_t* build);
    // The module's answer: 0 when it implements the UEI. flags: ueiOPTION_GET (asks about the
    // get), ueiOPTION_SET (the set) or 0.
    aErr hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags);
    aErr classQuantity(uint8_t entityClass, uint8_t* count);
    aErr subClassQuantity(uint8_t entityClass, uint8_t index, uint8_t* count);
    aErr entityGroup(uint8_t entityClass, uint8_t index, uint8_t* group);
    // Echo test: the module must send the same bytes back.
    aErr debug(const uint8_t* data, uint8_t length);

private:
    aErr _autoNetwork();

    std::unique_ptr<Link> link;
    uint8_t moduleAddress;
    bool networkingMode;
    uint8_t modelFilter;
};
