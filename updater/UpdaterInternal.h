// What the sources of the workflow share beyond what main calls: the steps that more than one
// operation takes, open to the tests of those steps.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "BirdFile.h"
#include "UpdaterDisplayInterface.h"
#include "aError.h"

class Module;
class UpdaterStore;

// Switches link sharing off on a module before it connects, so that every connection of the
// workflow is a plain, exclusive link. Prints an ERROR line and returns the error on failure.
aErr _disableEther(Module& module, UpdaterDisplayInterface& display);
// Opens the local store; none, after an ERROR line naming the caller, when it cannot.
std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display, const std::string& storeDirectory,
                                                  const char* callerName);

// A build number as decimal text: its leading digits, of which the low 32 bits count. False
// when the text does not begin with a number or the number exceeds 64 bits.
bool _convert_build(const std::string& text, uint32_t& build);

// The two transfer phases of an update, each with an upgrade entity of its own: the loader
// blocks, then the start of the loader; the firmware blocks, each tried up to five times, then
// the reboot.
aErr _transfer_loader(UpdaterDisplayInterface& display, Module& module, BirdFile& file);
aErr _transfer_firmware(UpdaterDisplayInterface& display, Module& module, BirdFile& file, bool indirect,
                        bool useUEIData);

// Sends the loader blocks of a BIRD file to an i.MX ROM boot loader through the Serial
// Download Protocol and starts the loader: over USB HID when serialPort is "USB", else over
// that serial port. aErrNotReady when the boot loader cannot be opened, aErrConnection when a
// block is not taken, aErrParam (nothing sent, an ERROR line naming the block and the reason)
// for a file that _bird_refusal refuses as a recovery loader.
aErr _transfer_recovery_loader(UpdaterDisplayInterface& display, const BirdFile& file, const std::string& serialPort);

// Why the file may not be put on a device for that use, naming the block and the reason; empty
// when it may. For an LPC recovery also whether the chip's ROM can write every firmware block
// where it belongs in its flash, each copy whole and no flash written twice.
std::string _bird_refusal(const BirdFile& file, BirdUse use);
