/*
 * Validates and applies czmq's beacon interface under one process-wide mutex, and keeps a saved
 * copy that the restore call writes back. Each lock-taking call returns holding the mutex, and the
 * caller must release it with the matching unlock or restore call.
 */
#include "zBeaconInterface.h"

#include <arpa/inet.h>
#include <czmq.h>

#include <cstring>
#include <mutex>
#include <string>

#include "aLinkDebug.h"

namespace {
std::mutex gInterfaceLock;
std::string gBackupInterface;
bool gBackupReserved = false;
}  // namespace

static bool _isValidIpAddress(const char* text) {
    in_addr address;
    return text && inet_pton(AF_INET, text, &address) == 1;
}

// Only the empty text or exactly "*" passes, next to dotted IPv4 addresses.
static bool _isValidBeaconConfig(const char* text) { return text && (text[0] == '\0' || std::strcmp(text, "*") == 0); }

static void _configureBackup() {
    if (!gBackupReserved) {
        aDEBUG_PRINT(aDEBUG_BEACON, "%s Reserving memory for _backupInterface\n", "_configureBackup");
        // Reserving room up front lets later backups of up to 100 characters be copied without
        // allocating.
        gBackupInterface.reserve(100);
        gBackupReserved = true;
    }
}

static void sLock(const char* function) {
    aDEBUG_PRINT(aDEBUG_BEACON, "%s PRE-LOCK\n", function);
    gInterfaceLock.lock();
    aDEBUG_PRINT(aDEBUG_BEACON, "%s LOCKED\n", function);
}

bool zBeaconInterface_setAndLock(const char* text) {
    // Text is checked before locking, so rejected text leaves the mutex free.
    if (!_isValidIpAddress(text) && !_isValidBeaconConfig(text)) return false;
    sLock(__func__);
    zsys_set_interface(text);
    return true;
}

void zBeaconInterface_unlock() {
    aDEBUG_PRINT(aDEBUG_BEACON, "%s: UNLOCKING\n", __func__);
    gInterfaceLock.unlock();
}

bool zBeaconInterface_backupSetAndLock(const char* text) {
    if (!_isValidIpAddress(text) && !_isValidBeaconConfig(text)) return false;
    sLock(__func__);
    _configureBackup();
    // The copy is made under the lock, so it is the setting that was in place just before this
    // change.
    gBackupInterface = zsys_interface();
    zsys_set_interface(text);
    return true;
}

void zBeaconInterface_restoreAndUnlock() {
    // The lock must already be held here, taken by zBeaconInterface_backupSetAndLock.
    zsys_set_interface(gBackupInterface.c_str());
    aDEBUG_PRINT(aDEBUG_BEACON, "%s UNLOCKING\n", __func__);
    gInterfaceLock.unlock();
}

const char* zBeaconInterface_get() { return zsys_interface(); }

const char* zBeaconInterface_getAndLock() {
    sLock(__func__);
    return zsys_interface();
}

// Reads the backup without taking the lock.
const char* zBeaconInterface_getBackup() { return gBackupInterface.c_str(); }

const char* zBeaconInterface_getBackupAndLock() {
    sLock(__func__);
    _configureBackup();
    return gBackupInterface.c_str();
}
