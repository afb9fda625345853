// Serialises changes of czmq's process-wide beacon interface: a user sets the interface
// under the lock, creates or runs its beacons, and puts the previous setting back.
// An interface is a dotted IPv4 address, the empty text or "*", handed to czmq unchanged.
// The lock is not recursive.
#pragma once

// Takes the lock and sets the interface; false (and no lock) for unacceptable text.
bool zBeaconInterface_setAndLock(const char* text);
void zBeaconInterface_unlock();
// Takes the lock, saves the current interface in the backup and sets text; false (and
// no lock) for unacceptable text.
bool zBeaconInterface_backupSetAndLock(const char* text);
// Sets the interface back to the backup and releases the lock.
void zBeaconInterface_restoreAndUnlock();
// czmq's current interface, without locking.
const char* zBeaconInterface_get();
// Takes the lock and returns the current interface; the caller unlocks.
const char* zBeaconInterface_getAndLock();
const char* zBeaconInterface_getBackup();
// Takes the lock and returns the backup; the caller unlocks.
const char* zBeaconInterface_getBackupAndLock();
