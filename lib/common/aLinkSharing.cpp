#include "aLinkSharing.h"

#include "aLinkDebug.h"
#include "aLinkInternal.h"
#include "aServer.h"
#include "aTime.h"

namespace {

constexpr uint32_t kModuleQueryMS = 1000;
constexpr int kModuleQueryAttempts = 5;
constexpr int kModuleQueryRetryMS = 10;

bool sAnyPacket(const aPacket*, void*) { return true; }

// Puts a request on the link and takes the oldest packet that arrives within a second.
aErr sAsk(uint32_t id, const aPacket& request, aPacket** reply) {
    aErr err = aLink_PutPacket(id, &request);
    if (err != aErrNone) return err;
    *reply = aLink_AwaitPacket(id, kModuleQueryMS);
    return *reply ? aErrNone : aErrTimeout;
}

// The address of the module at the other end: the answer to the magic packet.
aErr sQueryModuleAddress(uint32_t id, uint8_t* address) {
    aPacket* reply = nullptr;
    aErr err = sAsk(id, aPacket_Make(aPACKET_MAGIC_ADDRESS, {}), &reply);
    if (err == aErrNone) {
        err = reply->length != 0 || reply->address == 0 ? aErrIO : aErrNone;
        *address = reply->address;
    }
    aPacket_Destroy(&reply);
    return err;
}

// The module's model: a get of the system entity's model option.
aErr sQueryModel(uint32_t id, uint8_t module, uint8_t* model) {
    aPacket* reply = nullptr;
    aErr err = sAsk(id, aPacket_Make(module, {cmdSYSTEM, systemMODEL | ueiOPTION_GET, 0 | ueiINDEX_REQUEST}), &reply);
    if (err == aErrNone) {
        err = reply->length != 4 || reply->address != module || reply->data[0] != cmdSYSTEM ? aErrIO : aErrNone;
        *model = reply->data[3];
    }
    aPacket_Destroy(&reply);
    return err;
}

// Tells the server the module's address and model, asked through its first client. A
// module that does not tell leaves the server without discovery answers, nothing more.
void sConfigureServedModule(aServer* server, uint32_t client) {
    for (int attempt = 0; attempt < kModuleQueryAttempts; ++attempt) {
        if (attempt > 0) aTime_MSSleep(kModuleQueryRetryMS);
        // A late answer to an attempt given up must not be taken for this one's.
        aLink_DrainPackets(client, sAnyPacket, nullptr);
        uint8_t address = 0;
        uint8_t model = 0;
        aErr err = sQueryModuleAddress(client, &address);
        aServer_SetModuleAddress(server, address);
        if (err == aErrNone) err = sQueryModel(client, address, &model);
        if (err == aErrNone) {
            aServer_SetModel(server, model);
            return;
        }
        aServer_FlushFIFO(server);
    }
    aDEBUG_PRINT(aDEBUG_LINK, "served module did not tell its address and model\n");
}

}  // namespace

uint32_t aLink_CreateClient(uint32_t address, uint16_t port, uint32_t ref) {
    if (ref != 0) {
        if (aLink_AddUse(ref) == aErrNone) return ref;
        aDEBUG_PRINT(aDEBUG_LINK, "The provided ref is invalid.\n");
        return 0;
    }
    linkSpec specifier{};
    specifier.type = TOVNET;
    specifier.ipAddress = address;
    specifier.ipPort = port;
    return aLink_CreateFromSpec(&specifier);
}

uint32_t aLink_CreateServer(uint32_t deviceLinkId, uint16_t* port, uint32_t* interface, bool localOnly) {
    if (!port || !interface || deviceLinkId == 0 || !aLink_GetModule(deviceLinkId, nullptr, nullptr)) return 0;
    if (aLink_GetServer(deviceLinkId)) {
        aDEBUG_PRINT(aDEBUG_LINK, "link %u is served already\n", deviceLinkId);
        return 0;
    }
    aServer* server = aServer_Create(deviceLinkId, *interface, localOnly);
    if (!server) return 0;
    aLink_AttachServer(deviceLinkId, server, aServer_Destroy);
    uint16_t serverPort = 0;
    uint32_t serverInterface = 0;
    uint32_t client = 0;
    if (aServer_Start(server) == aErrNone && aServer_GetPort(server, &serverPort) == aErrNone &&
        aServer_GetInterface(server, &serverInterface) == aErrNone)
        client = aLink_CreateClient(serverInterface, serverPort, 0);
    if (!client) {
        // The device link is left as it was: without a server, so it can be used directly.
        aLink_AttachServer(deviceLinkId, nullptr, nullptr);
        aServer_Destroy(&server);
        return 0;
    }
    // The client holds the caller's use of the device link from now on.
    aLink_SetDependsOn(client, deviceLinkId);
    sConfigureServedModule(server, client);
    *port = serverPort;
    *interface = serverInterface;
    return client;
}
