#include "aLink.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "aLinkDebug.h"
#include "aLinkInternal.h"
#include "aMutex.h"
#include "aPacketLog.h"
#include "aThread.h"
#include "aTime.h"
#include "aTransportInternal.h"
#include "packetfifo.h"

namespace {

constexpr uint16_t kLinkTag = 0xCEED;
constexpr uint32_t kStreamOnly = 0xFFFFFFFF;
constexpr int kStartWaitMS = 2000;  // threads started and RUNNING
constexpr int kSyncWaitMS = 2000;   // handshake completed
constexpr int kSyncSettleMS = 100;  // late magic answers arrive before the inbound drain
constexpr int kReadRetryMS = 100;   // between failing stream reads
constexpr uint32_t kWriterAwaitMS = 1000;
constexpr size_t kMagicPackets = 6;
constexpr int kSyncRetryMS = 50;  // a handshake without answers is started again
constexpr size_t kPoolBytes = 4096;
constexpr size_t kPoolFillLimit = 4066;  // room for one more full packet
constexpr int32_t kMaxLogSize = 0x4000000;
constexpr uint32_t kDefaultLogSize = 0x10000;
constexpr int kResetAttempts = 20;
constexpr int kResetRetryMS = 100;

enum SyncState : int {
    kSynchronised = 0,
    kSyncStateStart = 1,
    kSyncStateByte1 = 2,
    kSyncStateByte2 = 3,
    kSyncStateByte3 = 4,
    kSyncStateByte4 = 5,
};

// A link record. It is shared between the table and every call working on it, so a
// link destroyed while another thread is inside a call stays in memory until that call
// returns; the tag tells such calls that the link is gone.
struct LinkRecord {
    std::atomic<uint16_t> tag{0};
    uint32_t id = 0;
    std::atomic<bool> running{false};
    std::atomic<uint32_t> status{INVALID_LINK};
    std::atomic<aErr> readError{aErrNone};  // the last failed stream read's
    std::atomic<aPacketFifoHandle> inbound{0};
    std::atomic<aPacketFifoHandle> outbound{0};
    aPacket* assembly = nullptr;  // reader thread only
    aThread* reader = nullptr;
    aThread* writer = nullptr;
    std::atomic<bool> readerStarted{false};
    std::atomic<bool> writerStarted{false};
    aStream* stream = nullptr;      // read by the reader, written by the writer
    int syncState = kSynchronised;  // reader thread only
    uint8_t syncAddress = 0;
    std::chrono::steady_clock::time_point syncStarted;
    aPacketLog* packetLog = nullptr;  // under logMutex
    uint32_t packetLogSize = 0;
    aMutex* logMutex = nullptr;
    aPacketFilter userFilter = nullptr;  // under filterMutex
    void* userFilterReference = nullptr;
    aMutex* filterMutex = nullptr;
    std::atomic<bool> pooled{false};

    // Serialises start, stop, reset and teardown of this link.
    std::mutex control;
    // Wakes callers waiting for the threads to start or the status to change.
    std::mutex signalLock;
    std::condition_variable signal;

    ~LinkRecord() {
        aPacket_Destroy(&assembly);
        aPacketLog_Destroy(&packetLog);
        aMutex_Destroy(&logMutex);
        aMutex_Destroy(&filterMutex);
    }
};

struct LinkEntry {
    uint32_t id = 0;
    uint32_t dependsOn = 0;
    aServer* server = nullptr;
    aLinkServerDestroyProc serverDestroy = nullptr;
    // What the link was made for: its transport's row opens it again on a reset. A link
    // over a caller's stream has kind 0 and serial number kStreamOnly.
    linkSpec specifier{};
    int16_t useCount = 0;
    std::shared_ptr<LinkRecord> link;
};

// The link table: entries newest last, searched from the newest.
struct LinkTable {
    aMutex* mutex = aMutex_Create("aLink_Managed");
    std::vector<std::unique_ptr<LinkEntry>> entries;
    uint32_t nextId = 1;
};

LinkTable& sTable() {
    static LinkTable* table = new LinkTable;  // lives for the whole process
    return *table;
}

class TableLock {
public:
    TableLock() { aMutex_Lock(sTable().mutex); }
    ~TableLock() { aMutex_Unlock(sTable().mutex); }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;
};

// With the table locked.
LinkEntry* sFindEntry(uint32_t id) {
    auto& entries = sTable().entries;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
        if ((*it)->id == id) return it->get();
    return nullptr;
}

LinkEntry* sFindModuleEntry(uint32_t serialNumber, linkType type) {
    auto& entries = sTable().entries;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
        if ((*it)->specifier.type == type && (*it)->specifier.serialNumber == serialNumber) return it->get();
    return nullptr;
}

std::shared_ptr<LinkRecord> sLookup(uint32_t id) {
    if (id == 0) return nullptr;
    TableLock lock;
    LinkEntry* entry = sFindEntry(id);
    return entry ? entry->link : nullptr;
}

// The record of a valid, initialised link, or null.
std::shared_ptr<LinkRecord> sValid(uint32_t id) {
    auto link = sLookup(id);
    return link && link->tag == kLinkTag ? link : nullptr;
}

class RecordLock {
public:
    explicit RecordLock(aMutex* mutex) : mMutex(mutex) { aMutex_Lock(mMutex); }
    ~RecordLock() { aMutex_Unlock(mMutex); }
    RecordLock(const RecordLock&) = delete;
    RecordLock& operator=(const RecordLock&) = delete;

private:
    aMutex* mMutex;
};

void sSetStatus(LinkRecord* link, uint32_t status) {
    if (link->status.exchange(status) == status) return;
    aPacketFifo_Wake(link->inbound);  // callers awaiting a packet look at the link again
    std::lock_guard<std::mutex> lock(link->signalLock);
    link->signal.notify_all();
}

void sNotify(LinkRecord* link) {
    std::lock_guard<std::mutex> lock(link->signalLock);
    link->signal.notify_all();
}

// Waits until done() holds or the time passes; true when it holds.
template <typename Done>
bool sWaitFor(LinkRecord* link, int milliseconds, Done done) {
    std::unique_lock<std::mutex> lock(link->signalLock);
    return link->signal.wait_for(lock, std::chrono::milliseconds(milliseconds), done);
}

void sLog(LinkRecord* link, uint8_t direction, const uint8_t* bytes, uint32_t length) {
    RecordLock lock(link->logMutex);
    if (link->packetLog) aPacketLog_Put(link->packetLog, direction, length, bytes);
}

void sTrace(const char* what, const uint8_t* bytes, size_t count) {
    if (!aDebug_On(aDEBUG_PACKETS)) return;
    std::printf("%s:", what);
    for (size_t i = 0; i < count; ++i) std::printf(" %02X", bytes[i]);
    std::printf("\n");
    std::fflush(stdout);
}

// Whether a caller awaiting a packet waits on. The wait ends once the link stops, goes away,
// fails to queue a packet or its stream fails; it goes on over what the link gets over by
// itself: a resynchronisation, a frame that failed its check and a lost connection that
// the stream makes again (the socket stream's reconnect, which a module's restart causes).
bool sAwaitGoesOn(void* reference) {
    auto* link = static_cast<LinkRecord*>(reference);
    if (!link->running) return false;
    switch (link->status.load()) {
        case RUNNING:
        case SYNCING:
            return true;
        case IO_ERROR: {
            aErr err = link->readError;
            return err == aErrConnection || err == aErrPacket;
        }
        default:
            return false;
    }
}

// ---- reader ------------------------------------------------------------------------------

void sStartSync(LinkRecord* link) {
    sSetStatus(link, SYNCING);
    link->syncState = kSyncStateStart;
    link->syncStarted = std::chrono::steady_clock::now();
    aPacket_Reset(link->assembly);
    const aPacket magic = aPacket_Make(aPACKET_MAGIC_ADDRESS, {});
    aErr err = aErrNone;
    for (size_t i = 0; i < kMagicPackets; ++i) err = aPacketFifo_Put(link->outbound, &magic);
    if (err == aErrNone) link->syncState = kSyncStateByte1;
}

// The module answers each magic packet with [its address, 0x00]; two answers in a row
// complete the handshake.
void sSyncByte(LinkRecord* link, uint8_t byte) {
    switch (link->syncState) {
        case kSyncStateByte1:
            if (byte != 0 && (byte & 1) == 0) {
                link->syncAddress = byte;
                link->syncState = kSyncStateByte2;
            } else {
                sStartSync(link);
            }
            break;
        case kSyncStateByte2:
            link->syncState = byte == 0 ? kSyncStateByte3 : kSyncStateStart;
            break;
        case kSyncStateByte3:
            link->syncState = byte == link->syncAddress ? kSyncStateByte4 : kSyncStateStart;
            break;
        case kSyncStateByte4:
            if (byte == 0) {
                link->syncState = kSynchronised;
                aDEBUG_PRINT(aDEBUG_LINK, "link %u synchronised with module %u\n", link->id, link->syncAddress);
                sSetStatus(link, RUNNING);
            } else {
                link->syncState = kSyncStateStart;
            }
            break;
        default:
            sStartSync(link);
            break;
    }
}

aErr sHandlePacket(LinkRecord* link) {
    aPacket* packet = link->assembly;
    uint8_t wire[aPACKET_MAX_BYTES];
    size_t size = 0;
    aPacket_GetBytes(packet, wire, sizeof wire, &size);
    sLog(link, aPACKETLOG_RECEIVED, wire, static_cast<uint32_t>(size));
    sTrace("received", wire, size);

    bool consumed = false;
    {
        RecordLock lock(link->filterMutex);
        if (link->userFilter) consumed = link->userFilter(packet, link->userFilterReference);
    }

    aErr err = aErrNone;
    if (!consumed) {
        if (packet->length == 2 && packet->data[0] == cmdHEARTBEAT) {
            uint8_t state = packet->data[1];
            if (state == heartbeatUP)
                aDEBUG_PRINT(aDEBUG_PACKETS, "sending HB UP\n");
            else if (state == heartbeatDOWN)
                aDEBUG_PRINT(aDEBUG_PACKETS, "sending HB DOWN\n");
            const aPacket answer = aPacket_Make(packet->address, {cmdHEARTBEAT, uint8_t(state + heartbeatANSWER)});
            aPacketFifo_Put(link->outbound, &answer);
        } else {
            err = aPacketFifo_Put(link->inbound, packet);
        }
    }
    aPacket_Reset(packet);
    return err;
}

void* sReader(void* argument) {
    auto* link = static_cast<LinkRecord*>(argument);
    link->syncAddress = 1;
    link->syncState = kSynchronised;
    link->readerStarted = true;
    sSetStatus(link, RUNNING);
    sNotify(link);
    aDEBUG_PRINT(aDEBUG_LINK, "link %u reader started\n", link->id);

    while (link->running) {
        uint8_t byte = 0;
        aErr err = aStream_Read(link->stream, &byte, 1);
        if (err == aErrNotReady) {
            // A stream that delivers packet by packet (the serial framing) answers
            // aErrNotReady between the module's answers, so a handshake waiting for its
            // answers is only started again once they are overdue.
            uint32_t status = link->status;
            bool waiting = link->syncState >= kSyncStateByte1 && std::chrono::steady_clock::now() - link->syncStarted <
                                                                     std::chrono::milliseconds(kSyncRetryMS);
            if (status == IO_ERROR || (status == SYNCING && !waiting)) sStartSync(link);
            continue;
        }
        if (err != aErrNone) {
            if (link->status != IO_ERROR) aDEBUG_PRINT(aDEBUG_LINK, "link %u read failed: %u\n", link->id, err);
            if (link->readError.exchange(err) != err) aPacketFifo_Wake(link->inbound);
            sSetStatus(link, IO_ERROR);
            // Wait before the next try, but leave at once when the link stops.
            sWaitFor(link, kReadRetryMS, [link] { return !link->running; });
            continue;
        }
        if (link->status == SYNCING) {
            sSyncByte(link, byte);
            continue;
        }
        err = aPacket_AddByte(link->assembly, byte);
        if (err != aErrNone || (link->assembly->address & 1) != 0) {
            aDEBUG_PRINT(aDEBUG_LINK, "Out of sync\n");
            sStartSync(link);
            continue;
        }
        if (aPacket_IsComplete(link->assembly) && sHandlePacket(link) != aErrNone) sSetStatus(link, FAILED);
    }
    aDEBUG_PRINT(aDEBUG_LINK, "link %u reader ended\n", link->id);
    return nullptr;
}

// ---- writer ------------------------------------------------------------------------------

// Appends the packet's wire form to the buffer and records it as sent.
size_t sAppend(LinkRecord* link, const aPacket* packet, uint8_t* buffer, size_t used, size_t capacity) {
    size_t size = 0;
    if (aPacket_GetBytes(packet, buffer + used, capacity - used, &size) != aErrNone) return used;
    sLog(link, aPACKETLOG_SENT, buffer + used, static_cast<uint32_t>(size));
    sTrace("sent", buffer + used, size);
    return used + size;
}

void sWrite(LinkRecord* link, const uint8_t* bytes, size_t size) {
    if (size == 0) return;
    aErr err = aStream_Write(link->stream, bytes, size);
    if (err != aErrNone) aDEBUG_PRINT(aDEBUG_LINK, "link %u write of %zu bytes failed: %u\n", link->id, size, err);
}

void* sWriter(void* argument) {
    auto* link = static_cast<LinkRecord*>(argument);
    link->writerStarted = true;
    sNotify(link);
    uint8_t buffer[kPoolBytes];

    while (link->running) {
        aPacket* packet = aPacketFifo_Await(link->outbound, kWriterAwaitMS);
        if (!packet) continue;
        size_t used = sAppend(link, packet, buffer, 0, sizeof buffer);
        aPacket_Destroy(&packet);
        if (link->pooled) {
            while (used <= kPoolFillLimit) {
                aPacket* next = aPacketFifo_Get(link->outbound);
                if (!next) break;
                used = sAppend(link, next, buffer, used, sizeof buffer);
                aPacket_Destroy(&next);
            }
        }
        sWrite(link, buffer, used);
    }

    // On the way out send everything still queued (the route-off packet among it).
    while (aPacket* packet = aPacketFifo_Get(link->outbound)) {
        size_t used = sAppend(link, packet, buffer, 0, sizeof buffer);
        aPacket_Destroy(&packet);
        sWrite(link, buffer, used);
    }
    aDEBUG_PRINT(aDEBUG_LINK, "link %u writer ended\n", link->id);
    return nullptr;
}

// ---- life cycle --------------------------------------------------------------------------

// Fresh queues, assembly packet and filter mutex for the record; clears threads, log,
// filter and pooling. With the record's control lock held and no threads running.
bool sInitRecord(LinkRecord* link, uint32_t id, aStream* stream) {
    link->id = id;
    link->running = false;
    link->stream = stream;
    aPacketFifoHandle inbound = link->inbound.exchange(0);
    aPacketFifoHandle outbound = link->outbound.exchange(0);
    if (inbound) aPacketFifo_Destroy(&inbound);
    if (outbound) aPacketFifo_Destroy(&outbound);
    link->inbound = aPacketFifo_Create();
    link->outbound = aPacketFifo_Create();
    aPacket_Destroy(&link->assembly);
    link->assembly = aPacket_Create();
    link->reader = nullptr;
    link->writer = nullptr;
    link->readerStarted = false;
    link->writerStarted = false;
    link->syncState = kSynchronised;
    link->pooled = false;
    if (!link->logMutex) {
        char name[64];
        std::snprintf(name, sizeof name, "LOG_SEMA_%p", static_cast<void*>(link));
        link->logMutex = aMutex_Create(name);
    }
    if (link->logMutex) {
        RecordLock lock(link->logMutex);
        aPacketLog_Destroy(&link->packetLog);
        link->packetLogSize = 0;
    }
    if (!link->filterMutex) {
        char name[64];
        std::snprintf(name, sizeof name, "aLink(%p)->userFilterSema", static_cast<void*>(link));
        link->filterMutex = aMutex_Create(name);
    }
    if (link->filterMutex) {
        RecordLock lock(link->filterMutex);
        link->userFilter = nullptr;
        link->userFilterReference = nullptr;
    }
    sSetStatus(link, stream ? STOPPED : INVALID_LINK);
    bool complete = link->inbound && link->outbound && link->assembly && link->logMutex && link->filterMutex;
    link->tag = complete ? kLinkTag : 0;
    return complete;
}

aErr sForceRoute(LinkRecord* link, uint8_t on) {
    const aPacket route = aPacket_Make(cmdFORCEROUTE, {on});
    return aPacketFifo_Put(link->outbound, &route);
}

// With the control lock held.
aErr sStart(LinkRecord* link) {
    if (link->running) return aErrNone;
    if (!link->stream) return aErrParam;
    link->readerStarted = false;
    link->writerStarted = false;
    link->running = true;
    sSetStatus(link, STARTING);
    link->reader = aThread_Create(sReader, link);
    if (link->reader) link->writer = aThread_Create(sWriter, link);
    if (!link->reader || !link->writer) {
        link->running = false;
        if (link->reader) aThread_Destroy(&link->reader);
        sSetStatus(link, STOPPED);
        return aErrResource;
    }
    bool started = sWaitFor(link, kStartWaitMS,
                            [link] { return link->readerStarted && link->writerStarted && link->status == RUNNING; });
    if (!started) return aErrIndexRange;
    aDEBUG_PRINT(aDEBUG_LINK, "link %u started\n", link->id);
    return sForceRoute(link, 1);
}

// With the control lock held.
aErr aLink_Stop(LinkRecord* link) {
    if (!link) return aErrParam;
    uint32_t status = link->status;
    if (status == STOPPED || status == STOPPING) return aErrNone;
    sSetStatus(link, STOPPING);
    aErr result = aErrNone;
    if (link->reader && link->writer) {
        // Clearing running first lets the writer, woken by the route-off packet, send it
        // and leave at once.
        link->running = false;
        sNotify(link);
        result = sForceRoute(link, 0);
        bool joined = aThread_Destroy(&link->reader) == 0;
        joined = aThread_Destroy(&link->writer) == 0 && joined;
        if (!joined) result = aErrUnknown;
    }
    link->running = false;
    link->readerStarted = false;
    link->writerStarted = false;
    aPacket_Reset(link->assembly);
    sSetStatus(link, STOPPED);
    aDEBUG_PRINT(aDEBUG_LINK, "link %u stopped\n", link->id);
    return result;
}

// Tears down a link already taken out of the table.
aErr sTeardown(std::unique_ptr<LinkEntry> entry) {
    std::shared_ptr<LinkRecord> link = entry->link;
    if (!link) return aErrUnknown;
    if (link->filterMutex) {
        RecordLock lock(link->filterMutex);
        link->userFilter = nullptr;
        link->userFilterReference = nullptr;
    }
    std::lock_guard<std::mutex> control(link->control);
    aLink_Stop(link.get());
    link->tag = 0;
    sSetStatus(link.get(), INVALID_LINK);
    if (entry->server && entry->serverDestroy) entry->serverDestroy(&entry->server);
    if (entry->dependsOn) {
        uint32_t dependsOn = entry->dependsOn;
        aLink_Destroy(&dependsOn);
    }
    aPacketFifoHandle inbound = link->inbound.exchange(0);
    aPacketFifoHandle outbound = link->outbound.exchange(0);
    if (inbound) aPacketFifo_Destroy(&inbound);
    aErr result = outbound ? aPacketFifo_Destroy(&outbound) : aErrNotFound;
    if (link->stream) aStream_Destroy(&link->stream);
    aDEBUG_PRINT(aDEBUG_LINK, "link %u destroyed\n", entry->id);
    return result;
}

// Adds an entry with no use yet and a zeroed record; returns its id (0 when memory runs out).
uint32_t sNewEntry(const linkSpec& specifier) {
    auto entry = std::unique_ptr<LinkEntry>(new (std::nothrow) LinkEntry);
    if (!entry) return 0;
    entry->link = std::shared_ptr<LinkRecord>(new (std::nothrow) LinkRecord);
    if (!entry->link) return 0;
    entry->specifier = specifier;
    TableLock lock;
    LinkTable& table = sTable();
    entry->id = table.nextId++;
    if (table.nextId == 0) table.nextId = 1;
    uint32_t id = entry->id;
    table.entries.push_back(std::move(entry));
    aDEBUG_PRINT(aDEBUG_LINK, "link table: new entry %u (type %u)\n", id, specifier.type);
    return id;
}

// Initialises the entry's record with the stream (status STOPPED, or INVALID_LINK without
// one); returns the id, or 0 when there is no such entry.
uint32_t sInit(uint32_t id, aStream* stream) {
    auto link = sLookup(id);
    if (!link) return 0;
    std::lock_guard<std::mutex> control(link->control);
    return sInitRecord(link.get(), id, stream) ? id : 0;
}

// Returns the id of an existing link for (serialNumber, type) with one more use, 0 when
// there is none, or kRefused when it has a server attached and refuse is set.
constexpr uint32_t kRefused = 0xFFFFFFFF;
uint32_t sReuse(uint32_t serialNumber, linkType type, bool refuseServed) {
    TableLock lock;
    LinkEntry* entry = sFindModuleEntry(serialNumber, type);
    if (!entry) return 0;
    if (refuseServed && entry->server) return kRefused;
    ++entry->useCount;
    return entry->id;
}

// Initialises, adds a use, starts and optionally synchronises a new link; destroys it
// and gives 0 on any failure.
uint32_t sBringUp(uint32_t id, aStream* stream, bool sync) {
    // Once initialised the record owns the stream and tearing it down destroys it.
    bool up = stream && sInit(id, stream) == id && aLink_AddUse(id) == aErrNone && aLink_Start(id) == aErrNone &&
              (!sync || aLink_Sync(id) == aErrNone);
    if (!up) {
        aDEBUG_PRINT(aDEBUG_LINK, "link %u could not be brought up\n", id);
        aLink_Destroy(&id);
        return 0;
    }
    return id;
}

}  // namespace

// ---- table access ------------------------------------------------------------------------

aErr aLink_AddUse(uint32_t id) {
    TableLock lock;
    LinkEntry* entry = sFindEntry(id);
    if (!entry) return aErrParam;
    ++entry->useCount;
    return aErrNone;
}

aErr aLink_SetDependsOn(uint32_t id, uint32_t dependsOn) {
    TableLock lock;
    LinkEntry* entry = sFindEntry(id);
    if (!entry) return aErrParam;
    entry->dependsOn = dependsOn;
    return aErrNone;
}

aErr aLink_AttachServer(uint32_t id, aServer* server, aLinkServerDestroyProc destroy) {
    TableLock lock;
    LinkEntry* entry = sFindEntry(id);
    if (!entry) return aErrParam;
    entry->server = server;
    entry->serverDestroy = destroy;
    return aErrNone;
}

aServer* aLink_GetServer(uint32_t id) {
    TableLock lock;
    LinkEntry* entry = sFindEntry(id);
    return entry ? entry->server : nullptr;
}

bool aLink_GetModule(uint32_t id, linkType* type, uint32_t* serialNumber) {
    TableLock lock;
    LinkEntry* entry = sFindEntry(id);
    if (!entry) return false;
    if (type) *type = entry->specifier.type;
    if (serialNumber) *serialNumber = entry->specifier.serialNumber;
    return true;
}

uint32_t aLink_GetOutboundLength(uint32_t id) {
    auto link = sLookup(id);
    return link ? aPacketFifo_GetLength(link->outbound) : 0;
}

// ---- creating and destroying -------------------------------------------------------------

uint32_t aLink_CreateFromSpec(const linkSpec* specifier) {
    const aTransportRow* row = specifier ? aTransport_Row(specifier->type) : nullptr;
    if (!row) return 0;
    if (row->servedAs != 0) {
        uint32_t existing = sReuse(specifier->serialNumber, specifier->type, row->refusedWhenServed);
        if (existing == kRefused) {
            aDEBUG_PRINT(aDEBUG_LINK, "%s module %08X is served by a link-sharing server\n", row->name,
                         specifier->serialNumber);
            return 0;
        }
        if (existing) return existing;
    }
    if (row->accepts && !row->accepts(*specifier)) {
        aDEBUG_PRINT(aDEBUG_LINK, "%s link: unsupported specifier\n", row->name);
        return 0;
    }
    uint32_t id = sNewEntry(*specifier);
    if (!id) return 0;
    aStream* stream = nullptr;
    aErr err = row->open(*specifier, &stream);
    if (err != aErrNone) aDEBUG_PRINT(aDEBUG_LINK, "%s stream for link %u failed: %u\n", row->name, id, err);
    return sBringUp(id, stream, row->syncAtStart);
}

uint32_t aLink_CreateUSB(uint32_t serialNumber) {
    linkSpec specifier{};
    specifier.type = USB;
    specifier.serialNumber = serialNumber;
    specifier.usbId = serialNumber;
    return aLink_CreateFromSpec(&specifier);
}

uint32_t aLink_CreateTCPIP(uint32_t serialNumber, uint32_t address, uint16_t port) {
    linkSpec specifier{};
    specifier.type = TCPIP;
    specifier.serialNumber = serialNumber;
    specifier.ipAddress = address;
    specifier.ipPort = port;
    return aLink_CreateFromSpec(&specifier);
}

uint32_t aLink_CreateSerial(uint32_t serialNumber, const char* devicePath, uint32_t baudRate) {
    linkSpec specifier{};
    specifier.type = SERIAL;
    specifier.serialNumber = serialNumber;
    specifier.baudRate = baudRate;
    // A path that does not fit the specifier stays empty, which no serial link accepts.
    if (devicePath && std::strlen(devicePath) < sizeof specifier.portName) std::strcpy(specifier.portName, devicePath);
    return aLink_CreateFromSpec(&specifier);
}

uint32_t aLink_Create(aStream* stream) {
    if (!stream) return 0;
    linkSpec specifier{};
    specifier.serialNumber = kStreamOnly;
    uint32_t id = sNewEntry(specifier);
    if (!id) {
        aStream_Destroy(&stream);
        return 0;
    }
    return sBringUp(id, stream, false);
}

aErr aLink_Destroy(uint32_t* id) {
    if (!id) return aErrParam;
    uint32_t which = *id;
    *id = 0;
    std::unique_ptr<LinkEntry> entry;
    {
        TableLock lock;
        auto& entries = sTable().entries;
        auto it = std::find_if(entries.begin(), entries.end(), [which](const auto& e) { return e->id == which; });
        if (which == 0 || it == entries.end()) return aErrParam;
        if (--(*it)->useCount > 0) return aErrNone;
        entry = std::move(*it);
        entries.erase(it);
    }
    return sTeardown(std::move(entry));
}

aErr aLink_Reset(uint32_t id) {
    std::shared_ptr<LinkRecord> link;
    linkSpec specifier{};
    {
        TableLock lock;
        LinkEntry* entry = sFindEntry(id);
        if (!entry || !entry->link) return aErrParam;
        link = entry->link;
        specifier = entry->specifier;
    }
    std::lock_guard<std::mutex> control(link->control);
    if (link->tag != kLinkTag) return aErrParam;
    aLink_Stop(link.get());
    aPacketFifoHandle inbound = link->inbound.exchange(0);
    aPacketFifoHandle outbound = link->outbound.exchange(0);
    aPacketFifo_Destroy(&inbound);
    aPacketFifo_Destroy(&outbound);
    if (link->stream) aStream_Destroy(&link->stream);

    const aTransportRow* row = aTransport_Row(specifier.type);
    aStream* stream = nullptr;
    aErr err = aErrParam;
    for (int attempt = 0; attempt < kResetAttempts; ++attempt) {
        if (!row || !row->reopenedByReset) {
            aDEBUG_PRINT(aDEBUG_LINK, "recreate invalid stream type\n");
            err = aErrParam;
            break;
        }
        err = row->open(specifier, &stream);
        if (err == aErrNone) break;
        aTime_MSSleep(kResetRetryMS);
    }
    // Without a stream the link stays initialised but unusable (INVALID_LINK) with
    // fresh queues, and the creation error is reported.
    if (!sInitRecord(link.get(), id, err == aErrNone ? stream : nullptr)) return aErrResource;
    if (err != aErrNone) {
        aDEBUG_PRINT(aDEBUG_LINK, "ERROR - could not recreate stream: %d\n", int(err));
        return err;
    }
    return sStart(link.get());
}

// ---- running -----------------------------------------------------------------------------

aErr aLink_Start(uint32_t id) {
    auto link = sValid(id);
    if (!link) return aErrParam;
    std::lock_guard<std::mutex> control(link->control);
    return sStart(link.get());
}

aErr aLink_Sync(uint32_t id) {
    auto link = sValid(id);
    if (!link) return aErrParam;
    LinkRecord* record = link.get();
    sSetStatus(record, SYNCING);
    bool synced = sWaitFor(record, kSyncWaitMS, [record] { return record->status == RUNNING; });
    aPacketFifo_DrainPackets(
        record->outbound, [](const aPacket*, void*) { return true; }, nullptr);
    aTime_MSSleep(kSyncSettleMS);
    aPacketFifo_DrainPackets(
        record->inbound, [](const aPacket*, void*) { return true; }, nullptr);
    return synced ? aErrNone : aErrNotReady;
}

aErr aLink_ForceRoute(uint32_t id, uint8_t on) {
    TableLock lock;
    LinkEntry* entry = sFindEntry(id);
    if (!entry) return aErrNotFound;
    if (!entry->link) return aErrParam;
    return sForceRoute(entry->link.get(), on);
}

uint32_t aLink_GetStatus(uint32_t id) {
    auto link = sLookup(id);
    return link ? link->status.load() : uint32_t(INVALID_LINK);
}

// ---- packets -----------------------------------------------------------------------------

aErr aLink_PutPacket(uint32_t id, const aPacket* packet) {
    auto link = sLookup(id);
    if (!link) return aErrParam;
    return aPacketFifo_Put(link->outbound, packet);
}

aPacket* aLink_GetPacket(uint32_t id) {
    auto link = sLookup(id);
    return link ? aPacketFifo_Get(link->inbound) : nullptr;
}

aPacket* aLink_AwaitPacket(uint32_t id, uint32_t milliseconds) {
    auto link = sLookup(id);
    return link ? aPacketFifo_Await(link->inbound, milliseconds) : nullptr;
}

aPacket* aLink_GetFirst(uint32_t id, aPacketFilter filter, void* reference) {
    auto link = sLookup(id);
    return link ? aPacketFifo_GetFirst(link->inbound, filter, reference) : nullptr;
}

aPacket* aLink_AwaitFirst(uint32_t id, aPacketFilter filter, void* reference, uint32_t milliseconds) {
    auto link = sLookup(id);
    if (!link) return nullptr;
    if (!link->running || link->status != RUNNING) return nullptr;
    // Every change of the link's status or read error wakes the queue's waiters to look.
    return aPacketFifo_AwaitFirstWhile(link->inbound, filter, reference, milliseconds, sAwaitGoesOn, link.get());
}

uint32_t aLink_DrainPackets(uint32_t id, aPacketFilter filter, void* reference) {
    auto link = sLookup(id);
    return link ? aPacketFifo_DrainPackets(link->inbound, filter, reference) : 0;
}

aErr aLink_InstallUserPacketFilter(uint32_t id, aPacketFilter filter, void* reference) {
    auto link = sValid(id);
    if (!link) return aErrParam;
    RecordLock lock(link->filterMutex);
    link->userFilter = filter;
    link->userFilterReference = filter ? reference : nullptr;
    return aErrNone;
}

aErr aLink_EnablePooledPackets(uint32_t id, bool on) {
    auto link = sLookup(id);
    if (!link) return aErrParam;
    link->pooled = on;
    return aErrNone;
}

// ---- packet log --------------------------------------------------------------------------

aErr aLink_PacketDebug_SetLogSize(uint32_t id, int32_t bytes) {
    auto link = sValid(id);
    if (!link || bytes > kMaxLogSize) return aErrParam;
    RecordLock lock(link->logMutex);
    if (link->packetLog) return aErrBusy;
    link->packetLogSize = bytes < 0 ? 0 : uint32_t(bytes);
    return aErrNone;
}

aErr aLink_PacketDebug_Enable(uint32_t id) {
    auto link = sValid(id);
    if (!link) return aErrParam;
    RecordLock lock(link->logMutex);
    if (!link->packetLog) {
        link->packetLog = aPacketLog_Create(link->packetLogSize ? link->packetLogSize : kDefaultLogSize);
        if (!link->packetLog) return aErrResource;
    }
    link->packetLog->enabled = 1;
    return aErrNone;
}

aErr aLink_PacketDebug_Disable(uint32_t id) {
    auto link = sValid(id);
    if (!link) return aErrParam;
    RecordLock lock(link->logMutex);
    if (!link->packetLog) return aErrNotReady;
    link->packetLog->enabled = 0;
    return aErrNone;
}

aErr aLink_PacketDebug_Read(uint32_t id, uint8_t* direction, uint32_t* length, uint8_t* buffer) {
    auto link = sValid(id);
    if (!link) return aErrParam;
    RecordLock lock(link->logMutex);
    if (!link->packetLog) return aErrNotReady;
    return aPacketLog_Get(link->packetLog, direction, length, buffer);
}

aErr aLink_PacketDebug_Write(uint32_t id, uint8_t direction, uint32_t length, const uint8_t* bytes) {
    auto link = sValid(id);
    if (!link) return aErrParam;
    RecordLock lock(link->logMutex);
    if (!link->packetLog) return aErrNotReady;
    return aPacketLog_Put(link->packetLog, direction, length, bytes);
}
