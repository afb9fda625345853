// What the sources of the workflow share beyond what main calls: the steps that more than one
// operation takes, open to the tests of those steps.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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

// Finding a module again after it went away: its loader started and it re-enumerated, it
// rebooted, or its link dropped. The limits of every such search:
constexpr int kFindAgainTries = 15;           // after the loader started; a recovery loader
constexpr uint32_t kFindAgainPauseMs = 1000;  // between tries
constexpr int kTriesPerUsbContext = 3;        // every third try over USB starts a fresh USB context
constexpr int kRelinkTries = 3;               // a link lost in a firmware block, before the retry
constexpr uint32_t kRebootReturnMs = 30000;   // after the reboot, until the module answers
// The upgrade entity's own search when the loader start goes unanswered, this many tries in
// each of its two ways, its pause being the entity's reconnect delay.
constexpr int kLoaderStartTries = 5;

// How a search goes. Each try connects the module, unless the link it has is up, in the first
// of the ways that succeeds (each from no link), then asks whether the module is back; a pause
// follows a try that did not find it.
struct FindAgain {
    enum Way : uint8_t {
        STORED,       // the link's stored specifier again (through a router: the router's link)
        DISCOVERED,   // discovery by serial number over the transport it was connected by (USB if none)
        PLACEHOLDER,  // discovery on USB under the placeholder serial number: a freshly started loader
    };
    std::vector<Way> ways{DISCOVERED};
    int tries = kFindAgainTries;
    uint32_t pauseMs = kFindAgainPauseMs;
    // The pause follows the last try too, as a search that goes on in other ways needs.
    bool pauseAfterLast = false;
    uint32_t withinMs = 0;  // no try starts once this long has passed; 0: no bound but the tries
    // A USB context made before the module came back never sees it without a device manager.
    bool refreshUsb = true;
    // Each try and its outcome in the DEBUG_Network trace.
    bool trace = false;
    // The spinner, with this label, while the search pauses; none without a display.
    UpdaterDisplayInterface* display = nullptr;
    const char* spinner = nullptr;
    // Whether a connected module is back; one that does not answer yet is tried again. None:
    // connected is back.
    std::function<bool()> found;
};

// True when the module was found again; it is then connected.
bool _find_module_again(Module& module, uint32_t serialNumber, const FindAgain& how);
