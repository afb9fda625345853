// The upgrade entity (command 95): loads a loader into a running module and starts it, then
// sends each firmware block in pieces that the module confirms by count and byte sum and
// writes, and finally reboots the module into the new firmware. One entity serves one phase
// (loader or firmware) of an update.
#pragma once
#include <cstdint>

#include "Entity.h"
#include "Module.h"
#include "UpdaterDisplayInterface.h"

class UpdaterEntity : public EntityClass {
public:
    // Waits of the upgrade that the module's behaviour decides; tests shorten them.
    struct Waits {
        uint32_t reconnectDelayMs = 500;  // pause after a failed reconnect attempt of LoaderStart
        uint32_t rebootPassMs = 250;      // one pass of the wait for the link to drop at reboot
        // A link still up, with the module answering as its loader, this many passes' time
        // (20 s) after the reboot request ends the reboot wait with aErrTimeout: a module that
        // reboots does so well within that.
        uint32_t rebootPasses = 80;
    };
    // A piece answered with a wrong byte count goes out again, at most this many times in all;
    // then the transfer gives aErrPacket, as for a piece that is not answered.
    static constexpr int kPieceSends = 10;

    // Binds the entity to the module as command 95; clears useUEIData.
    void init(Module* module, uint8_t index, bool validate, bool indirect);
    void SetWaits(const Waits& waits) { this->waits = waits; }

    aErr LoaderInit();
    // block starts with its 4-byte big-endian load address. Blocks shorter than that give
    // aErrSize here and in the transfers, before anything is sent.
    aErr TransferPrepare(const uint8_t* block, uint32_t length, uint8_t flags, uint16_t* blockSize);
    aErr LoaderTransfer(const uint8_t* block, uint32_t length);
    // A module that answers the start with a status other than 0 refuses it: its error.
    aErr LoaderStart();
    // aErrNone when the module runs its loader already (an update cut off in its firmware
    // phase leaves it so). Only for a module that has taken nothing since LoaderInit: it asks
    // with a load request, which a running loader answers [95, 2, 0].
    aErr LoaderRunning();
    // Asks what the module runs: its loader (*loader true) or its firmware. Safe on either:
    // an init first, then the load request. An error when the module does not answer.
    aErr AskLoaderRuns(bool* loader);
    aErr CheckUEIDataSupport();
    aErr CheckPooledPacketsSupport();
    // A block size of 0 cannot move the transfer on: it gives aErrSize when data remain.
    aErr FirmwareTransfer(const uint8_t* block, uint32_t length, uint16_t blockSize, UpdaterDisplayInterface& display);
    aErr FirmwareWrite(uint16_t count);
    // Sends the reboot and waits (spinner) until the link drops, or the module answers as its
    // firmware although the link stayed up; through a link module, one pass.
    aErr LoaderReboot(UpdaterDisplayInterface& display);

    // Steps of the above, open for tests.
    aErr _reconnect(uint32_t delay);
    aErr _block_transfer(const uint8_t* data, uint32_t length, uint32_t* blocks);
    aErr _block_transfer_uei_helper(const uint8_t* data, uint32_t length, uint32_t* blocks, uint32_t* sum);

    Module* module = nullptr;
    bool validate = false;
    bool indirect = false;
    bool useUEIData = false;

private:
    aErr SendRequest(uint8_t length, const uint8_t* data, uint8_t replyOption);
    aErr AwaitReply(uint8_t option, uint8_t* length, uint8_t* reply);
    aErr SendPiece(const uint8_t* data, uint8_t count);

    Waits waits;
};
