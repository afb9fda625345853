/*
 * Finds modules and reads what the updater needs to know about each one. Discover_Devices
 * enumerates the modules on the chosen transports through a discovery callback, then connects to
 * each in turn to read its build, version, addresses and name into its DeviceInfo, keeping the
 * first failure in the entry's error. Discover_MVNetwork_Devices locates one router by serial
 * number, has it route to this host, probes the even I2C addresses behind it and connects through
 * the router to each address that answers. Each Module has _disableEther applied before it
 * connects.
 */
#include "Updater.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "Entity.h"
#include "Log.h"
#include "Module.h"
#include "UpdaterInternal.h"
#include "UpdaterStore.h"
#include "aDefs.h"
#include "aDiscovery.h"
#include "aTransport.h"
#include "aVersion.h"

namespace {

// 127.0.0.1 in network byte order: discovery on no particular interface.
constexpr uint32_t kAnyInterface = 0x0100007F;
// Every module is first addressed at 2; the address query after the connect corrects it.
constexpr uint8_t kDefaultModuleAddress = 2;
// Model 0 is passed to every Module constructor here; the real model comes from the discovered
// spec or from the model query.
constexpr uint8_t kAnyModel = 0;
// A router answers every probe, with an acknowledgement or a refusal. This many probes in a
// row without any answer means its link has stopped answering, and the scan ends.
constexpr int kSilentProbesLimit = 4;

// Appends every module found, in the order found.
bool _discovered_device(const linkSpec* specifier, bool* found, void* reference) {
    // reference is the caller's std::vector<DeviceInfo>. Returning true lets the enumeration go
    // on, so every module on the transport is appended. Only spec is filled here; Discover_Devices
    // fills the rest when it connects.
    auto* list = static_cast<std::vector<DeviceInfo>*>(reference);
    DeviceInfo info;
    info.spec = *specifier;
    list->push_back(info);
    *found = true;
    return true;
}

struct LinkTypeSearch {
    uint32_t serialNumber;
    linkType type;
};

// Stops at the module with the wanted serial number and records its transport.
bool _discovered_link(const linkSpec* specifier, bool* found, void* reference) {
    // reference is the LinkTypeSearch built in _discover_link_type. *found is set for every module
    // seen; true keeps the enumeration going past other serial numbers, and false ends it once the
    // match is recorded.
    auto* search = static_cast<LinkTypeSearch*>(reference);
    *found = true;
    if (specifier->serialNumber != search->serialNumber) return true;
    Log::log(DEBUG_Network, "NETWORK: Found device [%08X] via link type [%d]\n", specifier->serialNumber,
             static_cast<int>(specifier->type));
    search->type = specifier->type;
    return false;
}

// The transport over which the module is attached, searched in the library's order (USB first, then
// TCP/IP); 0 when not found.
linkType _discover_link_type(uint32_t serialNumber) {
    // A type of 0 means nothing was found yet. The loop stops at the first transport whose
    // enumeration recorded a match, so a module reachable over both transports is reported on the
    // earlier one.
    LinkTypeSearch search{serialNumber, 0};
    for (linkType transport : aTransport_Discoverable()) {
        aDiscovery_EnumerateModules(transport, _discovered_link, &search, kAnyInterface);
        if (search.type != 0) break;
    }
    return search.type;
}

// The firmware build number from the system-information query, 0 when it is not answered.
uint32_t _get_build_number(Module& module) {
    uint32_t build = 0;
    return module.getBuild(&build) == aErrNone ? build : 0;
}

// Firmware version, module address and router address.
aErr _get_version(Module& module, DeviceInfo& info) {
    // The version word is split into major, minor and patch by the aVersion parsers. A failed
    // version or module query returns at once and leaves the later fields unchanged. The router
    // query's error is returned, but the router address is overwritten only on success.
    SystemClass system;
    system.init(&module, 0);
    uint32_t word = 0;
    aErr err = system.getVersion(&word);
    if (err != aErrNone) return err;
    info.major = static_cast<uint8_t>(aVersion_ParseMajor(word));
    info.minor = static_cast<uint8_t>(aVersion_ParseMinor(word));
    info.patch = aVersion_ParsePatch(word);
    uint8_t address = 0;
    err = system.getModule(&address);
    if (err != aErrNone) return err;
    info.spec.module = address;
    err = system.getRouter(&address);
    if (err == aErrNone) info.spec.router = address;
    return err;
}

// The name stored in the device; firmware before 2.10.4 has none and is not asked.
aErr _get_device_name(Module& module, DeviceInfo& info) {
    // The patch is narrowed to 8 bits for this comparison. For older firmware, aErrNone is
    // returned and deviceName stays empty.
    if (!aVersion_IsAtLeastCompare(info.major, info.minor, static_cast<uint8_t>(info.patch), 2, 10, 4)) {
        return aErrNone;
    }
    SystemClass system;
    system.init(&module, 0);
    uint8_t name[32];
    size_t count = 0;
    // Up to 32 bytes are read. count gives how many came back, and the name is taken as exactly
    // that many bytes rather than up to a terminating zero.
    aErr err = system.getName(name, sizeof name, &count);
    if (err == aErrNone) info.deviceName.assign(reinterpret_cast<const char*>(name), count);
    return err;
}

}  // namespace

Updater::Updater(const std::string& serverUrl, const std::string& storeDirectory, UpdaterDisplayInterface& display)
    : serverUrl(serverUrl), storeDirectory(storeDirectory), display(display) {}

Updater::~Updater() = default;

// Sets a network configuration that is disabled, has no fallback and is local only on a module
// before it connects. A failure is shown and returned. Discover_Devices and the router setup act
// on that result, while the per-address connect in the network scan goes on regardless.
aErr _disableEther(Module& module, UpdaterDisplayInterface& display) {
    TovnetConfig config;
    config.enabled = false;
    config.fallback = false;
    config.localOnly = true;
    aErr err = module.setConfig(config);
    if (err != aErrNone) display.message(ERROR, "Failed to SET network configuration");
    return err;
}

// Constructing the store throws std::runtime_error on failure. This turns that into a null pointer
// and a message naming the caller, so each caller only checks for null.
std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display, const std::string& storeDirectory,
                                                  const char* callerName) {
    try {
        return std::make_unique<UpdaterStore>(storeDirectory, &display);
    } catch (const std::runtime_error& e) {
        display.message(ERROR, "Failed to Create UpdaterStore in: %s - Exception: %s", callerName, e.what());
        return nullptr;
    }
}

// Enumeration runs over all requested transports first, and each entry is then connected in turn.
// Type 0 uses the library's discoverable transports; any other value becomes a one-element span
// over type itself. Entries whose connect or queries fail stay in the list with error set.
std::vector<DeviceInfo> Updater::Discover_Devices(uint32_t type) {
    std::vector<DeviceInfo> list;
    const std::span<const linkType> transports =
        type == 0 ? aTransport_Discoverable() : std::span<const linkType>(&type, 1);
    for (linkType transport : transports) {
        aDiscovery_EnumerateModules(transport, _discovered_device, &list, kAnyInterface);
    }
    for (DeviceInfo& entry : list) {
        entry.modelName = aDefs_GetModelName(entry.spec.model);
        Module module(kDefaultModuleAddress, kAnyModel);
        if (_disableEther(module, display) != aErrNone) continue;
        entry.error = module.connectFromSpec(entry.spec);
        // Each query runs only after the previous one succeeded, so error holds the first failure.
        // build is set before the version query and may remain even when that query fails.
        if (entry.error == aErrNone) {
            entry.build = _get_build_number(module);
            entry.error = _get_version(module, entry);
            if (entry.error == aErrNone) entry.error = _get_device_name(module, entry);
        }
        module.disconnect();
    }
    return list;
}

std::vector<DeviceInfo> Updater::Discover_MVNetwork_Devices(uint32_t routerSerialNumber, uint32_t type) {
    std::vector<DeviceInfo> list;
    // With type 0, the router's transport is searched for first.
    if (type == 0) type = _discover_link_type(routerSerialNumber);
    // The returned spec is owned here and must be released with aLinkSpec_Destroy on every path
    // once it is non-null, as each early return below does.
    linkSpec* routerSpec = aDiscovery_FindModule(type, routerSerialNumber, kAnyInterface);
    if (routerSpec == nullptr) return list;
    Log::log(DEBUG_Updater, "Found Link Module");

    Module router(kDefaultModuleAddress, kAnyModel);
    aErr err = _disableEther(router, display);
    if (err == aErrNone) {
        err = router.connectFromSpec(*routerSpec);
        if (err != aErrNone) display.message(ERROR, "Error %d on connectFromSpec", static_cast<int>(err));
    }
    if (err != aErrNone) {
        router.disconnect();
        aLinkSpec_Destroy(&routerSpec);
        return list;
    }

    SystemClass routerSystem;
    routerSystem.init(&router, 0);
    // routeToMe(1) is undone by routeToMe(0) after the scan; the early return here happens before
    // routing was switched on.
    err = routerSystem.routeToMe(1);
    if (err != aErrNone) {
        display.message(ERROR, "Error %d on route to me", static_cast<int>(err));
        router.disconnect();
        aLinkSpec_Destroy(&routerSpec);
        return list;
    }
    I2CClass i2c;
    i2c.init(&router, 0);
    i2c.setSpeed(3);

    // One I2C write per even address finds the modules before any is connected.
    int silentProbes = 0;
    // Even addresses from 2 to 252, at most 126 probes, skipping the router's own address. Any
    // answer other than a timeout or connection error resets the silent count. For example,
    // timeouts at 0x10, 0x12, 0x14 and 0x16 end the scan at 0x16, while a refusal at 0x14 would
    // restart the count and skip that address.
    for (unsigned address = 2; address <= 252; address += 2) {
        const auto a = static_cast<uint8_t>(address);
        if (a == router.getModuleAddress()) continue;
        Log::log(DEBUG_Updater, "Searching Address 0x%02x\n", address);
        const uint8_t probe[2] = {0, 0};
        err = i2c.write(a, sizeof probe, probe);
        silentProbes = err == aErrTimeout || err == aErrConnection ? silentProbes + 1 : 0;
        if (silentProbes == kSilentProbesLimit) {
            display.message(ERROR, "Router %08X stopped answering; network scan ended at address 0x%02X",
                            routerSerialNumber, address);
            break;
        }
        if (err != aErrNone) continue;

        Log::log(DEBUG_Updater, "Attempt Connect on address: 0x%02x\n", address);
        Module device(a, false, kAnyModel);
        _disableEther(device, display);
        // A failed connect skips the address. A failed serial-number query disconnects and skips
        // it, so only modules that report a serial number are listed.
        if (device.connectThroughLinkModule(&router) != aErrNone) continue;
        SystemClass system;
        system.init(&device, 0);
        uint32_t serialNumber = 0;
        if (system.getSerialNumber(&serialNumber) != aErrNone) {
            device.disconnect();
            continue;
        }
        Log::log(DEBUG_Updater, "Got Serial [0x%08X]\n", serialNumber);

        // The entry leads to the router's link: its transport fields are the router's.
        DeviceInfo entry;
        std::memcpy(entry.spec.transport, routerSpec->transport, sizeof entry.spec.transport);
        entry.spec.type = type;
        entry.spec.serialNumber = serialNumber;
        entry.spec.router = router.getModuleAddress();
        entry.spec.routerSerialNumber = routerSerialNumber;
        // networkAddress is the probed I2C address; spec.module is then set by _get_version from
        // the module's own answer.
        entry.networkAddress = a;
        entry.build = _get_build_number(device);
        // A failed model query overwrites any version error in entry.error; on success, a version
        // error is kept.
        entry.error = _get_version(device, entry);
        uint8_t model = 0;
        err = system.getModel(&model);
        if (err == aErrNone) {
            entry.spec.model = model;
            entry.modelName = aDefs_GetModelName(model);
        } else {
            entry.error = err;
        }
        device.disconnect();
        list.push_back(entry);
    }

    // Teardown runs in reverse order of setup: routing is switched off, the router is
    // disconnected, and then the spec is freed.
    routerSystem.routeToMe(0);
    router.disconnect();
    aLinkSpec_Destroy(&routerSpec);
    return list;
}

void _display_device_list(UpdaterDisplayInterface& display, const std::vector<DeviceInfo>& list, uint32_t type) {
    const char* title = type == USB ? "USB" : type == TCPIP ? "TCPIP" : "Unknown";
    display.message(INFO, "Discovered Devices: (%s)", title);
    if (list.empty()) {
        display.message(INFO, "    No devices found.");
        return;
    }
    if (type == USB) {
        display.message(INFO, "    Device    Module   Router  Model          Firmware Version (Build)    Device Name");
    } else {
        display.message(INFO,
                        "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]"
                        "       Device Name");
    }
    // The header follows the requested type; each row follows its own entry's transport.
    for (const DeviceInfo& info : list) {
        const linkSpec& specifier = info.spec;
        const char* model = aDefs_GetModelName(specifier.model);
        if (specifier.type == TCPIP) {
            // ipAddress is printed byte by byte in memory order, which gives dotted notation when
            // it is held in network byte order, as kAnyInterface is.
            const auto* ip = reinterpret_cast<const uint8_t*>(&specifier.ipAddress);
            char address[20];
            std::snprintf(address, sizeof address, "[%d.%d.%d.%d]", ip[0], ip[1], ip[2], ip[3]);
            display.message(INFO, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)        %-17s  %s",
                            specifier.serialNumber, specifier.module, specifier.router, model, info.major, info.minor,
                            static_cast<int>(info.patch), info.build, address, info.deviceName.c_str());
        } else if (info.error != aErrNone) {
            display.message(INFO,
                            "    %08X  [Error (%d): Device in use. Close all other Telvarin associated applications.]",
                            specifier.serialNumber, static_cast<int>(info.error));
        } else {
            display.message(INFO, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)         %s",
                            specifier.serialNumber, specifier.module, specifier.router, model, info.major, info.minor,
                            static_cast<int>(info.patch), info.build, info.deviceName.c_str());
        }
    }
}
