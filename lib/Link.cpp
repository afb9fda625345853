// Link: connection management and request/reply operations over one core link.
#include "Link.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "LinkImpl.h"
#include "aDiscovery.h"
#include "aLink.h"
#include "aLinkDebug.h"
#include "aLinkSharing.h"
#include "aLogger.h"
#include "aTime.h"
#include "aTransport.h"

namespace {

// Held while any Link creates its core link, so that links are never created concurrently.
std::mutex linkCreateHelperSerializer;

// Default reply wait in milliseconds; it seeds ueiReplyWaitMs and is the fixed wait for
// module-address, raw packet, store and factory replies.
constexpr uint32_t kReplyWaitMs = 1000;
// A byte-array reply whose expected length exceeds this many bytes is awaited for
// largeUEIReplyWaitMs instead of ueiReplyWaitMs.
constexpr uint64_t kLargePayload = 1000;
// waitForLink sleeps 10 ms after each poll, so polls 0 to 199 plus the final check at poll 200
// give up after about 2 seconds.
constexpr int kWaitForLinkPolls = 200;
// Link names are cut to at most this many bytes when stored.
constexpr size_t kNameCapacity = 1024;

// Store writes carry three header bytes before the data (25 + 3 = 28) and factory writes two (26 +
// 2 = 28), so both requests have the same size.
constexpr size_t kSlotChunk = 25;
constexpr size_t kFactoryChunk = 26;
// sOpenSlot returns this value when no handle was obtained; loadStoreSlot and unloadStoreSlot map
// it to aErrMedia.
constexpr uint8_t kNoHandle = 255;

// Module addresses must be nonzero and even: 2 and 4 pass, while 0 and 3 give aErrPacket in the
// callers.
bool validModule(uint8_t module) { return module != 0 && (module & 1) == 0; }

// Owns a packet returned by aLink_AwaitFirst and destroys it when the scope ends. Copying is
// deleted so the packet is destroyed only once.
struct PacketHolder {
    aPacket* packet = nullptr;
    explicit PacketHolder(aPacket* p) : packet(p) {}
    ~PacketHolder() { aPacket_Destroy(&packet); }
    PacketHolder(const PacketHolder&) = delete;
    PacketHolder& operator=(const PacketHolder&) = delete;
    explicit operator bool() const { return packet != nullptr; }
    const aPacket* operator->() const { return packet; }
};

// The packet is built on the stack: the link's queue keeps a copy of its own.
aErr putPacket(uint32_t linkId, uint8_t address, size_t length, const uint8_t* data) {
    // Refuses data longer than one packet, or a nonzero length with no data; count is set to the
    // data length plus two.
    if (length > aPACKET_MAX_DATA || (length && !data)) return aErrResource;
    aPacket packet{};
    packet.tag = aPACKET_TAG;
    packet.address = address;
    packet.length = uint8_t(length);
    packet.count = uint8_t(length + 2);
    if (length) std::memcpy(packet.data, data, length);
    return aLink_PutPacket(linkId, &packet);
}

// Default UEI reply filter: module, command, option (all bits) and entity index match.
bool sUEIFilter(const aPacket* packet, void* reference) {
    // aUEI_MatchReply classifies the packet against the record. A non-value packet is taken only
    // when it is a matching error reply. A value reply is decoded by its length: 3 means no value
    // (command, option and index only), 4 a byte, 5 a short and 7 an int. Any other length is
    // still taken, but the type is left as the caller set it.
    uei* record = static_cast<uei*>(reference);
    aUEIReplyMatch match = aUEI_MatchReply(packet, record);
    if (match != aUEIReplyValue) return match == aUEIReplyError;
    switch (packet->length) {
        case 3:
            record->type = ueiTypeNone;
            break;
        case 4:
            record->type = ueiTypeByte;
            record->value.byteVal = packet->data[3];
            break;
        case 5:
            record->type = ueiTypeShort;
            record->value.shortVal = aUEI_RetrieveShort(&packet->data[3]);
            break;
        case 7:
            record->type = ueiTypeInt;
            record->value.intVal = aUEI_RetrieveInt(&packet->data[3]);
            break;
        default:
            break;
    }
    return true;
}

// Prefix for sCommandFilter; a length of 0 matches every packet.
struct CommandMatch {
    const uint8_t* match;
    uint8_t length;
};

// Accepts a packet whose first data bytes equal the match bytes.
bool sCommandFilter(const aPacket* packet, void* reference) {
    const CommandMatch* m = static_cast<const CommandMatch*>(reference);
    // A packet shorter than the prefix cannot match. The address of the packet is never tested, so
    // packets are not filtered by module.
    if (packet->length < m->length) return false;
    return m->length == 0 || std::memcmp(packet->data, m->match, m->length) == 0;
}

// What a store reply must echo. The meaning of first and second depends on the sub-command, as
// namesSlot decides.
struct SlotMatch {
    uint8_t subCommand;
    uint8_t first;   // store (capacity, size and the opens) or handle
    uint8_t second;  // slot (capacity, size and the opens)
};

// The sub-commands that name a store and slot; the others name a handle.
bool namesSlot(uint8_t subCommand) { return subCommand <= storeOPEN_WRITE; }

// Store-slot replies: the request's sub-command with or without the error bit, and the
// echoed store and slot, or handle.
bool sSlotFilter(const aPacket* packet, void* reference) {
    const SlotMatch* m = static_cast<const SlotMatch*>(reference);
    // At least four data bytes are required, so data[2] and data[3] can be read.
    if (packet->length <= 3 || packet->data[0] != cmdSTORE) return false;
    // The error bit is masked off so that an error reply to the same sub-command is also taken.
    if ((packet->data[1] & ~replyERROR) != m->subCommand) return false;
    // Open, capacity and size replies must echo both store and slot; read, write and close replies
    // echo only the handle.
    if (namesSlot(m->subCommand)) return packet->data[2] == m->first && packet->data[3] == m->second;
    return packet->data[2] == m->first;
}

// Factory-data replies: the selector of the request, with or without the error bit.
bool sFactoryFilter(const aPacket* packet, void* reference) {
    // The reference holds the request's selector. Only its masked bits are compared with the
    // reply's second byte, with the reply's error bit cleared.
    uint8_t selector = *static_cast<const uint8_t*>(reference) & factorySELECTOR_MASK;
    return packet->length > 1 && packet->data[0] == cmdFACTORY && (packet->data[1] & ~replyERROR) == selector;
}

// Sends a request and waits for the reply the filter accepts; null when none came.
aPacket* requestReply(uint32_t linkId, uint8_t module, const uint8_t* data, size_t length, aPacketFilter filter,
                      void* reference, uint32_t milliseconds, aErr* sendResult) {
    *sendResult = putPacket(linkId, module, length, data);
    // On a send failure the function returns null with sendResult set. Callers therefore read null
    // with aErrNone as a timeout, and null with any other value as the send error.
    if (*sendResult != aErrNone) return nullptr;
    return aLink_AwaitFirst(linkId, filter, reference, milliseconds);
}

// Opening waits 3000 ms, longer than other store requests. No reply, or a reply with the error
// bit, yields kNoHandle; otherwise the handle is the fifth data byte.
uint8_t sOpenSlot(uint32_t linkId, uint8_t module, uint8_t subCommand, uint8_t store, uint8_t slot) {
    const uint8_t request[] = {cmdSTORE, subCommand, store, slot};
    SlotMatch m{subCommand, store, slot};
    aErr sent;
    PacketHolder reply(requestReply(linkId, module, request, sizeof request, sSlotFilter, &m, 3000, &sent));
    if (!reply || (reply->data[1] & replyERROR)) return kNoHandle;
    return reply->data[4];
}

// A close reply must be exactly four bytes long, or the result is aErrIO. When its error bit is
// set, the module's error code in the fourth byte is returned.
aErr sCloseSlot(uint32_t linkId, uint8_t module, uint8_t handle) {
    const uint8_t request[] = {cmdSTORE, storeCLOSE, handle};
    SlotMatch m{storeCLOSE, handle, 0};
    aErr sent;
    PacketHolder reply(requestReply(linkId, module, request, sizeof request, sSlotFilter, &m, kReplyWaitMs, &sent));
    if (!reply) return sent;
    if (reply->length != 4) return aErrIO;
    if (reply->data[1] & replyERROR) return reply->data[3];
    return aErrNone;
}

// Used for both storeCAPACITY and storeSIZE. An error reply carries its code in data[4]. A good
// reply must be six bytes long, with the 16-bit value in data[4..5].
aErr sSlotQuery(uint32_t linkId, uint8_t module, uint8_t subCommand, uint8_t store, uint8_t slot, size_t* out) {
    const uint8_t request[] = {cmdSTORE, subCommand, store, slot};
    SlotMatch m{subCommand, store, slot};
    aErr sent;
    PacketHolder reply(requestReply(linkId, module, request, sizeof request, sSlotFilter, &m, kReplyWaitMs, &sent));
    if (!reply) return sent != aErrNone ? sent : aErrTimeout;
    if (reply->data[1] & replyERROR) return reply->data[4];
    if (reply->length != 6) return aErrUnknown;
    *out = aUEI_RetrieveShort(&reply->data[4]);
    return aErrNone;
}

// End of a factory transfer: the byte count, acknowledged by the module.
aErr sFactoryEnd(uint32_t linkId, uint8_t module, size_t count) {
    // The count is sent high byte first: 300 goes out as 0x01, 0x2C. Only its low 16 bits travel.
    const uint8_t request[] = {cmdFACTORY, factoryEND, uint8_t(count >> 8), uint8_t(count)};
    uint8_t selector = factoryEND;
    aErr sent;
    PacketHolder reply(
        requestReply(linkId, module, request, sizeof request, sFactoryFilter, &selector, kReplyWaitMs, &sent));
    if (!reply) return sent != aErrNone ? sent : aErrTimeout;
    // An error is recognized only in a three-byte reply carrying the error bit; any other matching
    // reply counts as the acknowledgement.
    if (reply->length == 3 && (reply->data[1] & replyERROR)) return reply->data[2];
    return aErrNone;
}

// Logger callback: writes one recorded packet as a text line, or waits briefly.
void readDebugBuffer(aFile* file, uint32_t linkId) {
    // Reads one recorded packet of up to 64 bytes. When none is available it sleeps 5 ms, so the
    // logger's polling does not spin.
    uint8_t direction = 0;
    uint32_t length = 64;
    uint8_t buffer[64];
    if (aLink_PacketDebug_Read(linkId, &direction, &length, buffer) != aErrNone) {
        aTime_MSSleep(5);
        return;
    }
    // Direction 1 is printed as ">", and every other direction as "<".
    aFile_Printf(file, "%d %s ", int(length), direction == 1 ? ">" : "<");
    for (uint32_t i = 0; i < length; ++i) {
        // Direction 3 entries, such as the START marker from enablePacketLog, are printed as
        // characters; all others are printed as hex bytes.
        if (direction == 3)
            aFile_Printf(file, "%c", buffer[i]);
        else
            aFile_Printf(file, "0x%X ", buffer[i]);
    }
    aFile_Printf(file, "\r\n");
}

}  // namespace

// Process-wide reply waits, read fresh on each receiveUEI call, so changing them affects every
// Link at once.
std::atomic<uint32_t> Link::ueiReplyWaitMs{kReplyWaitMs};
std::atomic<uint32_t> Link::largeUEIReplyWaitMs{4000};

// A null name leaves the name empty.
Link::Link(const char* name) : m_impl(new impl(*this)) {
    if (name) m_impl->name.assign(name, strnlen(name, kNameCapacity));
}

// The specifier is copied; the copy belongs to this Link and is released in the destructor or when
// replaced.
Link::Link(const linkSpec& specifier, const char* name) : Link(name) { m_impl->specifier = aLinkSpec_Copy(&specifier); }

// Streams are shut down before the core link goes away. The id is swapped to 0 before destruction,
// so concurrent callers see no link rather than a destroyed one.
Link::~Link() {
    m_impl->shutdownStreams();
    uint32_t id = m_impl->linkId.exchange(0);
    if (id) aLink_Destroy(&id);
    aLinkSpec_Destroy(&m_impl->specifier);
    aLogger_Destroy(&m_impl->logger);
    delete m_impl;
}

const char* Link::getName() const { return m_impl->name.c_str(); }

aErr Link::getConfig(TovnetConfig* config) const {
    if (!config) return aErrParam;
    *config = m_impl->config;
    return aErrNone;
}

// Configuration changes are refused with aErrMode while the link is running; a configuration set
// later applies at the next connect.
aErr Link::setConfig(const TovnetConfig& config) {
    if (isConnected()) return aErrMode;
    m_impl->config = config;
    return aErrNone;
}

// Copies the struct itself. aErrNotFound when no specifier was ever set.
aErr Link::getLinkSpecifier(linkSpec* specifier) const {
    if (!m_impl->specifier) return aErrNotFound;
    if (!specifier) return aErrParam;
    *specifier = *m_impl->specifier;
    return aErrNone;
}

// The new copy is made before the old one is released, so an allocation failure keeps the old
// specifier.
aErr Link::setLinkSpecifier(const linkSpec& specifier) {
    if (isConnected()) return aErrBusy;
    linkSpec* copy = aLinkSpec_Copy(&specifier);
    if (!copy) return aErrMemory;
    aLinkSpec_Destroy(&m_impl->specifier);
    m_impl->specifier = copy;
    return aErrNone;
}

// The caller must already have ensured that a specifier exists; connect and
// connectThroughLinkModule both check for this. Failure to create a link is signalled by a zero
// linkId, not by the return value, and connectHelper turns that into aErrConnection.
aErr Link::linkCreateHelper() {
    std::lock_guard<std::mutex> serial(linkCreateHelperSerializer);
    const linkSpec& specifier = *m_impl->specifier;
    TovnetConfig& config = m_impl->config;
    if (!aTransport_IsKnown(specifier.type)) return aErrMode;
    // TOVNET links need sharing enabled in the configuration, or the result is aErrConfiguration
    // with no id.
    if (isTOVNET(specifier.type)) {
        if (!config.enabled) {
            m_impl->linkId = 0;
            return aErrConfiguration;
        }
        // A Link that already names a core link (connectThroughLinkModule) shares it.
        m_impl->linkId = aLink_CreateClient(specifier.ipAddress, uint16_t(specifier.ipPort), m_impl->linkId);
        return aErrNone;
    }
    uint32_t id = aLink_CreateFromSpec(&specifier);
    m_impl->linkId = id;
    if (id && config.enabled) {
        // Wrap the direct link in a local link-sharing server and talk through it as its
        // first client; the client link holds the direct link from now on.
        aDEBUG_PRINT(aDEBUG_LINK, "Creating Server: device_link id: %d\n", int(id));
        // If the server cannot be created, the direct link is destroyed, and linkId becomes 0
        // through the assignment below.
        uint32_t client = aLink_CreateServer(id, &config.port, &config.networkInterface, config.localOnly);
        aDEBUG_PRINT(aDEBUG_LINK, "Creating Server: client_link id: %d\n", int(client));
        if (!client) {
            aDEBUG_PRINT(aDEBUG_LINK, "Failed to create server");
            aLink_Destroy(&id);
        }
        m_impl->linkId = client;
    }
    return aErrNone;
}

// RUNNING returns at once. STOPPING or an error status ends the wait only on the first poll, with
// aErrBusy or aErrConnection. Seen later, these states are treated as passing and polling
// continues until poll 200.
aErr Link::waitForLink() {
    for (int poll = 0;; ++poll) {
        switch (getStatus()) {
            case RUNNING:
                return aErrNone;
            case STOPPING:
                if (poll == 0) return aErrBusy;
                break;
            case INVALID_LINK:
            case IO_ERROR:
            case FAILED:
                if (poll == 0) return aErrConnection;
                break;
            default:
                break;
        }
        if (poll == kWaitForLinkPolls) return aErrConnection;
        aTime_MSSleep(10);
    }
}

aErr Link::connectHelper() {
    aErr err = linkCreateHelper();
    if (err != aErrNone) return err;
    if (m_impl->linkId == 0) return aErrConnection;
    return waitForLink();
}

// Any existing id, even one that is not running, makes connect fail with aErrConnection;
// disconnect first to reconnect.
aErr Link::connect() {
    if (m_impl->linkId != 0) return aErrConnection;
    if (!m_impl->specifier) return aErrConfiguration;
    return connectHelper();
}

namespace {

struct ModelSearch {
    linkSpec* specifier;
    bool found;
};

// Takes the first module whose model matches the template's (any model when it is 0).
bool cbModelCallback(const linkSpec* specifier, bool* found, void* reference) {
    // Returning true continues the enumeration. A template model of 0 takes the first module
    // found; otherwise only an equal model is taken, copied over the template, and enumeration
    // stops.
    ModelSearch* search = static_cast<ModelSearch*>(reference);
    if (search->specifier->model != 0 && specifier->model != search->specifier->model) return true;
    *search->specifier = *specifier;
    search->found = true;
    *found = true;
    return false;
}

}  // namespace

aErr Link::discoverHelper(linkType type, uint32_t serialNumber, uint8_t model) {
    uint32_t interface = m_impl->config.networkInterface;
    linkSpec* found = nullptr;
    // With a serial number, the module is looked up directly and the model is ignored.
    if (serialNumber != 0) {
        found = aDiscovery_FindModule(type, serialNumber, interface);
    } else {
        found = aLinkSpec_Create(type);
        if (found) {
            found->model = model;
            ModelSearch search{found, false};
            aDiscovery_EnumerateModules(type, cbModelCallback, &search, interface);
            if (!search.found) aLinkSpec_Destroy(&found);
        }
    }
    if (!found) return aErrNotFound;
    // setLinkSpecifier copies found, so the discovery result is released right after. On a running
    // link that call is refused, and connect then returns aErrConnection.
    setLinkSpecifier(*found);
    aLinkSpec_Destroy(&found);
    return connect();
}

aErr Link::discoverAndConnect(linkType type, uint32_t serialNumber, uint8_t model) {
    aErr err = discoverHelper(type, serialNumber, model);
    // Only not-found, initialization and connection errors try the fallback transport, and only
    // once. It also needs a nonzero fallback type and config.fallback; the fallback's result
    // replaces the first.
    bool retry = err == aErrNotFound || err == aErrInitialization || err == aErrConnection;
    linkType alternative = aTransport_Fallback(type);
    if (retry && alternative != 0 && m_impl->config.fallback) {
        aDEBUG_PRINT(aDEBUG_LINK, "Executing Fallback - old type: %d - new type: %d\n", int(type), int(alternative));
        err = discoverHelper(alternative, serialNumber, model);
    }
    return err;
}

// The other Link must hold a live id. That id is copied here, and for TOVNET specifiers
// linkCreateHelper hands it to aLink_CreateClient so the two Links share it.
aErr Link::connectThroughLinkModule(const Link& other) {
    if (!other.m_impl || other.m_impl->linkId == 0) return aErrInitialization;
    if (!m_impl->specifier) return aErrConfiguration;
    m_impl->linkId = other.m_impl->linkId.load();
    return connectHelper();
}

bool Link::isConnected() const { return m_impl->linkId != 0 && getStatus() == RUNNING; }

// Without a link id the status reads as FAILED.
uint32_t Link::getStatus() const {
    uint32_t id = m_impl->linkId;
    if (id == 0) return FAILED;
    return aLink_GetStatus(id);
}

// Like the destructor, but the specifier and logger are kept, so connect can be called again.
aErr Link::disconnect() {
    m_impl->shutdownStreams();
    uint32_t id = m_impl->linkId.exchange(0);
    if (id) aLink_Destroy(&id);
    return aErrNone;
}

// Does nothing without a link and always returns aErrNone.
aErr Link::reset() {
    uint32_t id = m_impl->linkId;
    if (id) aLink_Reset(id);
    return aErrNone;
}

aErr Link::enablePooledPackets(bool on) { return aLink_EnablePooledPackets(m_impl->linkId, on); }

// The address is zeroed first, so it reads 0 after any failure, and every failure returns
// aErrNotReady. An empty packet is sent to the magic address, and the address field of the
// MatchMagic reply is the result.
aErr Link::getModuleAddress(uint8_t* address) {
    if (!address) return aErrParam;
    *address = 0;
    if (!isConnected()) return aErrNotReady;
    aDEBUG_PRINT(aDEBUG_LINK, "getModuleAddress\n");
    uint32_t id = m_impl->linkId;
    if (putPacket(id, aPACKET_MAGIC_ADDRESS, 0, nullptr) != aErrNone) return aErrNotReady;
    aDEBUG_PRINT(aDEBUG_LINK, "getModuleAddress wait\n");
    PacketHolder reply(aLink_AwaitFirst(id, MatchMagic, nullptr, kReplyWaitMs));
    if (!reply) return aErrNotReady;
    *address = reply->address;
    return aErrNone;
}

aErr Link::sendUEI(const uei& request) {
    if (!isConnected()) return aErrConnection;
    if (!validModule(request.module)) return aErrPacket;
    uint32_t id = m_impl->linkId;
    // The layout is command, option and index, followed by the value. The packet lengths 3, 4, 5
    // and 7 are the same ones sUEIFilter decodes.
    uint8_t data[aPACKET_MAX_DATA] = {request.command, request.option, request.index};
    switch (request.type) {
        case ueiTypeNone:
            return putPacket(id, request.module, 3, data);
        case ueiTypeByte:
            data[3] = request.value.byteVal;
            return putPacket(id, request.module, 4, data);
        case ueiTypeShort:
            aUEI_StoreShort(&data[3], request.value.shortVal);
            return putPacket(id, request.module, 5, data);
        case ueiTypeInt:
            aUEI_StoreInt(&data[3], request.value.intVal);
            return putPacket(id, request.module, 7, data);
        case ueiTypeBytes:
            break;
        default:
            return aErrParam;
    }
    // A byte array goes out in pieces of up to ueiBYTES_CHUNK bytes, each followed by one trailer
    // byte. The do-while sends one packet even for an empty array: a 4-byte packet holding only
    // the trailer.
    const uint8_t* bytes = request.value.bytes;
    if (!bytes && request.length) return aErrParam;
    uint64_t sent = 0;
    uint8_t number = 0;
    do {
        size_t chunk = size_t(std::min<uint64_t>(ueiBYTES_CHUNK, request.length - sent));
        if (chunk) std::memcpy(&data[3], bytes + sent, chunk);
        sent += chunk;
        bool more = sent < request.length;
        // The trailer holds the continue flag on every piece but the last, plus a sequence number
        // masked by ueiBYTES_SEQUENCE_MASK. For a length of 2 × ueiBYTES_CHUNK + 1, three packets
        // go out with sequence numbers 0, 1 and 2, and only the third has no continue flag.
        data[3 + chunk] = uint8_t((more ? ueiBYTES_CONTINUE : 0) | (number & ueiBYTES_SEQUENCE_MASK));
        aErr err = putPacket(id, request.module, chunk + 4, data);
        if (err != aErrNone) return err;
        ++number;
    } while (sent < request.length);
    return aErrNone;
}

// The subindex takes byte 3 and shifts the value by one, giving lengths 4, 5, 6 and 8. Byte arrays
// are not accepted here and give aErrParam.
aErr Link::sendUEI(const uei& request, uint8_t subindex) {
    if (!isConnected()) return aErrConnection;
    if (!validModule(request.module)) return aErrPacket;
    uint8_t data[8] = {request.command, request.option, request.index, subindex};
    size_t length;
    switch (request.type) {
        case ueiTypeNone:
            length = 4;
            break;
        case ueiTypeByte:
            data[4] = request.value.byteVal;
            length = 5;
            break;
        case ueiTypeShort:
            aUEI_StoreShort(&data[4], request.value.shortVal);
            length = 6;
            break;
        case ueiTypeInt:
            aUEI_StoreInt(&data[4], request.value.intVal);
            length = 8;
            break;
        default:
            return aErrParam;
    }
    return putPacket(m_impl->linkId, request.module, length, data);
}

aErr Link::receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei* reply) {
    return receiveUEI(module, command, option, index, reply, sUEIFilter);
}

// The reply record is the filter's reference, so the filter writes the decoded value into it; the
// packet itself is freed here. aErrNone means some packet was taken, error replies included, so
// callers must inspect the record.
aErr Link::receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei* reply,
                      aPacketFilter filter) {
    if (!isConnected()) return aErrConnection;
    if (!validModule(module)) return aErrPacket;
    if (!reply || !filter) return aErrParam;
    uint32_t wait = ueiReplyWaitMs;
    if (reply->type == ueiTypeBytes && reply->length > kLargePayload) {
        wait = largeUEIReplyWaitMs;
        aDEBUG_PRINT(aDEBUG_LINK, "receiveUEI - Expanding timeout for large payload: %lu\n", (unsigned long)wait);
    }
    PacketHolder packet(aLink_AwaitFirst(m_impl->linkId, filter, reply, wait));
    return packet ? aErrNone : aErrTimeout;
}

// All queued packets that sUEIFilter accepts for this module, command, option and index are
// discarded, error replies included.
aErr Link::dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t index) {
    if (!isConnected()) return aErrConnection;
    if (!validModule(module)) return aErrPacket;
    uei record{};
    record.module = module;
    record.command = command;
    record.option = option;
    record.index = index;
    aLink_DrainPackets(m_impl->linkId, sUEIFilter, &record);
    return aErrNone;
}

// With length 0, every queued packet is discarded, whatever its module.
aErr Link::dropMatchingPackets(uint8_t module, const uint8_t* match, uint8_t length) {
    if (!isConnected()) return aErrConnection;
    if (!validModule(module)) return aErrPacket;
    if (length && !match) return aErrParam;
    CommandMatch m{match, length};
    aLink_DrainPackets(m_impl->linkId, sCommandFilter, &m);
    return aErrNone;
}

aErr Link::sendPacket(uint8_t module, uint8_t command, uint8_t length, const uint8_t* data) {
    if (!isConnected()) return aErrConnection;
    // One byte is kept free for the command, which precedes the data.
    if (length > aPACKET_MAX_DATA - 1) return aErrParam;
    if (!validModule(module)) return aErrPacket;
    if (length && !data) return aErrParam;
    uint8_t bytes[aPACKET_MAX_DATA] = {command};
    if (length) std::memcpy(&bytes[1], data, length);
    return putPacket(m_impl->linkId, module, size_t(length) + 1, bytes);
}

// On entry, *length is the prefix length of match; on return it is the reply's length. The buffer
// must hold a full packet's data.
aErr Link::receivePacket(uint8_t module, const uint8_t* match, uint8_t* length, uint8_t* buffer) {
    if (!isConnected()) return aErrConnection;
    if (!validModule(module)) return aErrPacket;
    if (!length || !buffer || (*length && !match)) return aErrParam;
    CommandMatch m{match, *length};
    PacketHolder packet(aLink_AwaitFirst(m_impl->linkId, sCommandFilter, &m, kReplyWaitMs));
    if (!packet) return aErrTimeout;
    *length = packet->length;
    std::memcpy(buffer, packet->data, packet->length);
    return aErrNone;
}

// request[0] is the command. The first matchLength bytes of the request, command included, are the
// prefix the reply must start with: {cmd, a, b} with matchLength 2 takes replies beginning with
// cmd, a.
aErr Link::query(uint8_t module, const uint8_t* request, uint8_t length, uint8_t matchLength, uint8_t* reply,
                 uint8_t* replyLength) {
    if (!request || length == 0 || matchLength > length || !reply || !replyLength) return aErrParam;
    aErr err = sendPacket(module, request[0], uint8_t(length - 1), request + 1);
    if (err != aErrNone) return err;
    *replyLength = matchLength;
    return receivePacket(module, request, replyLength, reply);
}

aErr Link::storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, size_t* capacity) {
    if (!capacity) return aErrParam;
    if (!isConnected()) return aErrConnection;
    if (!validModule(module)) return aErrPacket;
    return sSlotQuery(m_impl->linkId, module, storeCAPACITY, store, slot, capacity);
}

aErr Link::storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, size_t* size) {
    if (!size) return aErrParam;
    if (!isConnected()) return aErrConnection;
    if (!validModule(module)) return aErrPacket;
    return sSlotQuery(m_impl->linkId, module, storeSIZE, store, slot, size);
}

// Data goes in 25-byte writes on a write handle. Each four-byte reply echoes the 8-bit sum of its
// chunk; for bytes 200 and 100 the sum is 44 (300 mod 256), and a mismatch is aErrIO. Replies of
// other lengths pass unchecked. The slot is closed even after an error, and the first error
// outranks the close result.
aErr Link::loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t* data, size_t length) {
    if (!data) return aErrParam;
    if (!isConnected()) return aErrConnection;
    if (!validModule(module)) return aErrPacket;
    uint32_t id = m_impl->linkId;
    uint8_t handle = sOpenSlot(id, module, storeOPEN_WRITE, store, slot);
    if (handle == kNoHandle) return aErrMedia;

    aErr err = aErrNone;
    // A zero length still opens and closes the slot, with no writes.
    for (size_t offset = 0; offset < length && err == aErrNone;) {
        size_t chunk = std::min(kSlotChunk, length - offset);
        uint8_t request[aPACKET_MAX_DATA] = {cmdSTORE, storeWRITE, handle};
        std::memcpy(&request[3], data + offset, chunk);
        uint8_t sum = 0;
        for (size_t i = 0; i < chunk; ++i) sum = uint8_t(sum + data[offset + i]);
        SlotMatch m{storeWRITE, handle, 0};
        aErr sent;
        PacketHolder reply(requestReply(id, module, request, chunk + 3, sSlotFilter, &m, kReplyWaitMs, &sent));
        if (!reply) {
            err = sent != aErrNone ? sent : aErrTimeout;
        } else if (reply->length == 4) {
            if (reply->data[1] & replyERROR)
                err = reply->data[3];
            else if (reply->data[3] != sum)
                err = aErrIO;
        }
        offset += chunk;
    }
    aErr closed = sCloseSlot(id, module, handle);
    return err != aErrNone ? err : closed;
}

// The slot's size is queried first, and at most min(capacity, size) bytes are read. Each read
// reply's data after its three header bytes is copied, and any excess is dropped. The handle is
// always closed.
aErr Link::unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer, size_t capacity,
                           size_t* count) {
    if (!buffer || !count) return aErrParam;
    if (!isConnected()) return aErrConnection;
    if (!validModule(module)) return aErrPacket;
    uint32_t id = m_impl->linkId;
    size_t size = 0;
    aErr err = sSlotQuery(id, module, storeSIZE, store, slot, &size);
    if (err != aErrNone) return err;
    uint8_t handle = sOpenSlot(id, module, storeOPEN_READ, store, slot);
    if (handle == kNoHandle) return aErrMedia;

    size_t wanted = std::min(capacity, size);
    size_t received = 0;
    while (received < wanted && err == aErrNone) {
        const uint8_t request[] = {cmdSTORE, storeREAD, handle};
        SlotMatch m{storeREAD, handle, 0};
        aErr sent;
        PacketHolder reply(requestReply(id, module, request, sizeof request, sSlotFilter, &m, kReplyWaitMs, &sent));
        if (!reply) {
            err = sent != aErrNone ? sent : aErrTimeout;
        } else if (reply->data[1] & replyERROR) {
            err = reply->data[3];
        } else if (reply->length <= 3) {
            err = aErrUnknown;
        } else {
            size_t n = std::min<size_t>(reply->length - 3, wanted - received);
            std::memcpy(buffer + received, &reply->data[3], n);
            received += n;
        }
    }
    aErr closed = sCloseSlot(id, module, handle);
    if (err != aErrNone) return err;
    if (closed != aErrNone) return closed;
    *count = received;
    // count is set only on success. When the slot is larger than the buffer, count equals the
    // capacity and the result is aErrOverrun.
    return capacity < size ? aErrOverrun : aErrNone;
}

// Replies are requested until one is shorter than a full packet; the first request carries
// factoryFIRST. Each reply's payload follows its two header bytes. The total must stay strictly
// below capacity: 10 payload bytes into a 10-byte buffer give aErrOverrun.
aErr Link::getFactoryData(uint8_t module, uint8_t selector, uint8_t* buffer, size_t capacity, size_t* count) {
    if (!isConnected()) return aErrConnection;
    if (!validModule(module)) return aErrPacket;
    if (!buffer || !count) return aErrParam;
    uint32_t id = m_impl->linkId;
    selector &= factorySELECTOR_MASK;
    size_t received = 0;
    uint8_t lastLength = aPACKET_MAX_DATA;
    aErr err = aErrNone;
    for (bool first = true; err == aErrNone && lastLength == aPACKET_MAX_DATA; first = false) {
        const uint8_t request[] = {cmdFACTORY, uint8_t(selector | (first ? factoryFIRST : 0))};
        aErr sent;
        PacketHolder reply(
            requestReply(id, module, request, sizeof request, sFactoryFilter, &selector, kReplyWaitMs, &sent));
        if (!reply) {
            err = sent != aErrNone ? sent : aErrTimeout;
        } else if (reply->length < 2) {
            err = aErrUnknown;
        } else if (reply->data[1] & replyERROR) {
            err = reply->data[2];
        } else if (received + reply->length - 2 >= capacity) {
            err = aErrOverrun;
        } else {
            std::memcpy(buffer + received, &reply->data[2], reply->length - 2u);
            received += reply->length - 2u;
            lastLength = reply->length;
        }
    }
    // The end request reports the byte count, and count is set only after the module acknowledges
    // it.
    if (err == aErrNone) err = sFactoryEnd(id, module, received);
    if (err == aErrNone) *count = received;
    return err;
}

// Data goes in 26-byte pieces marked factoryDATA, with factoryFIRST on the first. Each reply must
// be exactly two bytes long, or the result is aErrSize. A zero length sends only the end request,
// with a count of 0.
aErr Link::setFactoryData(uint8_t module, uint8_t selector, const uint8_t* data, size_t length) {
    if (!isConnected()) return aErrConnection;
    if (!validModule(module)) return aErrPacket;
    if (length && !data) return aErrParam;
    uint32_t id = m_impl->linkId;
    selector &= factorySELECTOR_MASK;
    aErr err = aErrNone;
    for (size_t offset = 0; offset < length && err == aErrNone;) {
        size_t chunk = std::min(kFactoryChunk, length - offset);
        uint8_t request[aPACKET_MAX_DATA] = {cmdFACTORY,
                                             uint8_t(selector | factoryDATA | (offset == 0 ? factoryFIRST : 0))};
        std::memcpy(&request[2], data + offset, chunk);
        aErr sent;
        PacketHolder reply(
            requestReply(id, module, request, chunk + 2, sFactoryFilter, &selector, kReplyWaitMs, &sent));
        if (!reply)
            err = sent != aErrNone ? sent : aErrTimeout;
        else if (reply->data[1] & replyERROR)
            err = reply->data[2];
        else if (reply->length != 2)
            err = aErrSize;
        offset += chunk;
    }
    if (err == aErrNone) err = sFactoryEnd(id, module, length);
    return err;
}

// The logger is created once, so the path counts only on the first call. The START marker is
// written with direction 3, and its sizeof includes the terminating zero byte.
aErr Link::enablePacketLog(const char* path) {
    uint32_t id = m_impl->linkId;
    if (id == 0) return aErrConfiguration;
    aErr err = aLink_PacketDebug_Enable(id);
    if (err != aErrNone) return err;
    if (!m_impl->logger) {
        m_impl->logger = aLogger_Create(id, readDebugBuffer, path);
        if (!m_impl->logger) return aErrIO;
    }
    err = aLogger_Enable(m_impl->logger);
    if (err != aErrNone) return err;
    static const uint8_t start[] = "START";
    return aLink_PacketDebug_Write(id, 3, sizeof start, start);
}

// The logger is kept, so a later enablePacketLog reuses it and its path.
aErr Link::disablePacketLog() {
    uint32_t id = m_impl->linkId;
    if (id == 0) return aErrConfiguration;
    aLink_PacketDebug_Disable(id);
    return m_impl->logger ? aLogger_Disable(m_impl->logger) : aErrNone;
}
