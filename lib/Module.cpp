/*
 * Owns one Link and drives it for a single module address. Every connect path (discovery, a stored
 * specifier, a reconnect) ends in _autoNetwork, which asks the link for the module's address and
 * adopts a non-zero answer into moduleAddress. connectThroughLinkModule instead turns
 * networkingMode off, so later connects keep the current address. System-information, build and
 * debug calls are each one query round trip to moduleAddress, and the reply is checked against the
 * bytes the request sent.
 */
#include "Module.h"

#include <cstring>

#include "aLinkDebug.h"
#include "aTime.h"

namespace {

// Upper bound on address queries per connect. Retries happen only while the link answers
// aErrNotReady.
constexpr int kAddressAttempts = 4;

}  // namespace

// Delegates with networking on, so connects made through this constructor adopt the address the
// module reports.
Module::Module(uint8_t address, uint8_t model) : Module(address, true, model) {}

Module::Module(uint8_t address, bool networking, uint8_t model)
    : link(std::make_unique<Link>("Link")), moduleAddress(address), networkingMode(networking), modelFilter(model) {}

Module::~Module() = default;

// With networking off this returns at once. Otherwise it queries up to four times, sleeping 5 ms
// after each failure, and stops early on success or on any error other than aErrNotReady. The last
// error is returned. A reply of 0, or the address already held, leaves moduleAddress unchanged.
aErr Module::_autoNetwork() {
    if (!networkingMode) return aErrNone;
    aErr err = aErrNotReady;
    uint8_t address = 0;
    int attempts = 0;
    while (attempts < kAddressAttempts && err == aErrNotReady) {
        err = link->getModuleAddress(&address);
        ++attempts;
        if (err != aErrNone) aTime_MSSleep(5);
    }
    // Reached only when all four attempts ran and the last one still failed.
    if (err != aErrNone && attempts == kAddressAttempts) aDEBUG_PRINT(aDEBUG_MODULE, "BOO! Failed to autoNetwork\n");
    if (err == aErrNone && address != 0 && address != moduleAddress) moduleAddress = address;
    return err;
}

aErr Module::connect(linkType type, uint32_t serialNumber) {
    // A serial number of 0 is refused here, although discoverAndConnect passes it on to the link
    // unchecked.
    if (serialNumber == 0) return aErrParam;
    return discoverAndConnect(type, serialNumber);
}

aErr Module::discoverAndConnect(linkType type, uint32_t serialNumber) {
    if (!link) return aErrInitialization;
    aErr err = link->discoverAndConnect(type, serialNumber, modelFilter);
    if (err != aErrNone) return err;
    return _autoNetwork();
}

aErr Module::connectFromSpec(const linkSpec& specifier) {
    if (!link) return aErrInitialization;
    // A live link is reported as aErrBusy here, whereas connectThroughLinkModule treats the same
    // state as success.
    if (link->isConnected()) return aErrBusy;
    aErr err = link->setLinkSpecifier(specifier);
    if (err == aErrNone) err = link->connect();
    if (err != aErrNone) return err;
    err = _autoNetwork();
    aDEBUG_PRINT(aDEBUG_MODULE, "Post autoNetwork err: %d\n", int(err));
    return err;
}

// Reconnects with whatever specifier and config the link already holds.
aErr Module::reconnect() {
    if (!link) return aErrInitialization;
    aErr err = link->connect();
    if (err != aErrNone) return err;
    return _autoNetwork();
}

// Copies the other module's config and specifier. When link sharing is enabled, it points this
// link at that module's local server (its interface and port) rather than at the device. After
// success, networkingMode is off, so reconnect no longer re-queries the address.
aErr Module::connectThroughLinkModule(Module* other) {
    if (!link) return aErrInitialization;
    if (link->isConnected()) return aErrNone;
    if (!other || !other->link) return aErrInitialization;
    linkSpec specifier;
    TovnetConfig config;
    aErr err = other->link->getLinkSpecifier(&specifier);
    if (err == aErrNone) err = other->link->getConfig(&config);
    if (err == aErrNone) err = link->setConfig(config);
    if (err != aErrNone) return err;
    if (config.enabled) {
        // Reach the router's local link-sharing server.
        specifier.type = TOVNET;
        specifier.ipAddress = config.networkInterface;
        specifier.ipPort = config.port;
    }
    err = link->setLinkSpecifier(specifier);
    if (err == aErrNone) err = link->connectThroughLinkModule(*other->link);
    if (err == aErrNone) networkingMode = false;
    return err;
}

bool Module::isConnected() const { return link && link->isConnected(); }

// FAILED stands in for the status when no Link exists.
uint32_t Module::getStatus() const { return link ? link->getStatus() : FAILED; }

aErr Module::disconnect() { return link ? link->disconnect() : aErrInitialization; }

aErr Module::getLinkSpecifier(linkSpec* specifier) const {
    return link ? link->getLinkSpecifier(specifier) : aErrNotReady;
}

aErr Module::getConfig(TovnetConfig* config) const {
    if (!link) return aErrNotReady;
    return link->getConfig(config);
}

aErr Module::setConfig(const TovnetConfig& config) { return link ? link->setConfig(config) : aErrNotReady; }

aErr Module::enablePacketLog(const char* path) { return link ? link->enablePacketLog(path) : aErrConfiguration; }

aErr Module::disablePacketLog() { return link ? link->disablePacketLog() : aErrConfiguration; }

// The reply must echo both request bytes and carry a 4-byte build after them. That makes 6 data
// bytes, read from reply[2].
aErr Module::getBuild(uint32_t* build) {
    if (!build) return aErrParam;
    if (!link) return aErrConnection;
    const uint8_t request[] = {cmdSYSINFO, sysinfoBUILD};
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t length;
    aErr err = link->query(moduleAddress, request, sizeof request, sizeof request, reply, &length);
    if (err != aErrNone) return err;
    if (length != 6) return aErrSize;
    *build = aUEI_RetrieveInt(&reply[2]);
    return aErrNone;
}

namespace {

// Sends a system-information request and takes the first reply to the command. The reply
// repeats the request's first `echo` bytes; the byte after them is the answer.
aErr sInfoRequest(Link* link, uint8_t module, const uint8_t* request, uint8_t length, uint8_t echo, uint8_t* answer) {
    // The query matches only on the command byte. The remaining echo bytes are compared here, so
    // an answer to a different sub-request yields aErrUnknown. The reply must be exactly echo + 1
    // bytes; for example, a 3-byte request with echo 3 needs a 4-byte reply.
    if (!link) return aErrConnection;
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t replyLength;
    aErr err = link->query(module, request, length, 1, reply, &replyLength);
    if (err != aErrNone) return err;
    if (replyLength != echo + 1 || std::memcmp(reply, request, echo) != 0) return aErrUnknown;
    *answer = reply[echo];
    return aErrNone;
}

}  // namespace

aErr Module::hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags) {
    if (!link) return aErrConnection;
    // Flags that set any bit of ueiOPTION_MASK, or that equal ueiOPTION_ACK, are rejected before
    // anything is sent.
    if ((flags & ueiOPTION_MASK) || flags == ueiOPTION_ACK) return aErrParam;
    // The answer takes the place of the flags in the reply.
    const uint8_t request[] = {cmdSYSINFO, sysinfoUEI, command, option, index, flags};
    uint8_t answer = 0;
    // echo is 5, so the answer byte is reply[5]. On success the module's answer byte itself
    // becomes the returned aErr.
    aErr err = sInfoRequest(link.get(), moduleAddress, request, sizeof request, sizeof request - 1, &answer);
    return err != aErrNone ? err : answer;
}

aErr Module::classQuantity(uint8_t entityClass, uint8_t* count) {
    if (!count) return aErrParam;
    *count = 0;
    const uint8_t request[] = {cmdSYSINFO, sysinfoCLASS_QUANTITY, entityClass};
    return sInfoRequest(link.get(), moduleAddress, request, sizeof request, sizeof request, count);
}

aErr Module::subClassQuantity(uint8_t entityClass, uint8_t index, uint8_t* count) {
    if (!count) return aErrParam;
    *count = 0;
    const uint8_t request[] = {cmdSYSINFO, sysinfoSUBCLASS_QUANTITY, entityClass, index};
    return sInfoRequest(link.get(), moduleAddress, request, sizeof request, sizeof request, count);
}

aErr Module::entityGroup(uint8_t entityClass, uint8_t index, uint8_t* group) {
    if (!group) return aErrParam;
    *group = 0;
    const uint8_t request[] = {cmdSYSINFO, sysinfoENTITY_GROUP, entityClass, index};
    return sInfoRequest(link.get(), moduleAddress, request, sizeof request, sizeof request, group);
}

aErr Module::debug(const uint8_t* data, uint8_t length) {
    if (!link || !link->isConnected()) return aErrConnection;
    // At most aPACKET_MAX_DATA - 1 payload bytes fit after the cmdDEBUG byte. A non-zero length
    // needs data.
    if (length > aPACKET_MAX_DATA - 1) return aErrParam;
    if (length && !data) return aErrParam;
    // Zero-initialised, so bytes past length + 1 are 0 even though they are not sent.
    uint8_t request[aPACKET_MAX_DATA] = {cmdDEBUG};
    if (length) std::memcpy(&request[1], data, length);
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t replyLength;
    aErr err = link->query(moduleAddress, request, uint8_t(length + 1), 1, reply, &replyLength);
    if (err != aErrNone) return err;
    // The module must echo the command and payload exactly; any difference in length or content
    // becomes aErrIO.
    if (replyLength != length + 1 || std::memcmp(reply, request, length + 1u) != 0) return aErrIO;
    return aErrNone;
}
