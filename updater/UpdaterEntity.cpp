#include "UpdaterEntity.h"

#include <algorithm>
#include <cstring>

#include "Log.h"
#include "Updater.h"
#include "UpdaterInternal.h"
#include "aTime.h"
#include "aUEI.h"

namespace {

// Options of the upgrade command: the first data byte after the command.
enum : uint8_t {
    val_UPGRADE_INIT = 0,
    val_UPGRADE_DATA = 1,
    val_UPGRADE_LOAD = 2,
    val_UPGRADE_PREPARE = 3,
    val_UPGRADE_SUM = 4,
    val_UPGRADE_WRITE = 5,
    val_UPGRADE_REBOOT = 6,
    val_UPGRADE_STATUS = 7,  // the reply to prepare, sum and write; data byte 2 is the status
    val_UPGRADE_DATA_UEI = 10,
};

constexpr uint32_t kAddressBytes = 4;
constexpr uint32_t kPieceBytes = 26;  // data bytes of one val_UPGRADE_DATA packet
constexpr uint32_t kPooledPackets = 0x80000000u;
const char* const kRebootLabel = "Verifying Update";

// Status replies: [95, 7, status, ...]. A reply too short to carry its status counts as an
// error status.
uint8_t sStatusOf(uint8_t length, const uint8_t* reply) { return length > 2 ? reply[2] : 0xFF; }

// The error a module names in a status byte.
aErr sErrorOf(uint8_t status) { return status <= aErrUnknown ? aErr(status) : aErrUnknown; }

// A reply to the load request [95, 2, status]: a status other than 0 refuses the start (a
// firmware that has taken no loader says 7). A reply without a status refuses nothing.
aErr sLoadRefusal(uint8_t length, const uint8_t* reply) {
    return length > 2 && reply[2] != 0 ? sErrorOf(reply[2]) : aErrNone;
}

}  // namespace

void UpdaterEntity::init(Module* module, uint8_t index, bool validate, bool indirect) {
    EntityClass::init(module, cmdUPGRADE, index);
    this->module = module;
    this->validate = validate;
    this->indirect = indirect;
    useUEIData = false;
}

// Sends [95, request...]. Replies to an earlier request of the same kind that came too late
// are dropped first, so that they cannot be taken for this request's reply: prepare, sum and
// write share one reply, and a late sum reply read as a prepare reply would give a wrong
// block size.
aErr UpdaterEntity::SendRequest(uint8_t length, const uint8_t* data, uint8_t replyOption) {
    Link* l = link();
    if (!l) return aErrResource;
    const uint8_t match[] = {cmdUPGRADE, replyOption};
    l->dropMatchingPackets(moduleAddress(), match, sizeof match);
    return sendPacket(cmdUPGRADE, length, data);
}

// Waits for [95, option, ...]; reply holds 28 bytes.
aErr UpdaterEntity::AwaitReply(uint8_t option, uint8_t* length, uint8_t* reply) {
    const uint8_t match[] = {cmdUPGRADE, option};
    *length = sizeof match;
    return receivePacket(match, length, reply);
}

aErr UpdaterEntity::LoaderInit() {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Initialization {cmdUPGRADE, val_UPGRADE_INIT}\n");
    const uint8_t request[] = {val_UPGRADE_INIT};
    aErr err = SendRequest(sizeof request, request, val_UPGRADE_INIT);
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_INIT (%d)\n", int(err));
        return err;
    }
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t length;
    err = AwaitReply(val_UPGRADE_INIT, &length, reply);
    if (err != aErrNone) return err;
    if (length <= 5) return aErrPacket;
    uint32_t base = aUEI_RetrieveInt(&reply[2]);
    Log::log(DEBUG_Network_FIRM, "NETWORK: load base = %d [%08X]\n", int(base), base);
    return aErrNone;
}

aErr UpdaterEntity::TransferPrepare(const uint8_t* block, uint32_t length, uint8_t flags, uint16_t* blockSize) {
    if (!block || !blockSize) return aErrParam;
    if (length < kAddressBytes) return aErrSize;
    Log::log(DEBUG_Network_FIRM, "NETWORK: TransferPrepare(..., %d, %02X, %d)\n", int(length), flags, int(*blockSize));
    Log::log(DEBUG_Network_FIRM,
             "NETWORK: TransferPrepare {cmdUPGRADE, val_UPGRADE_PREPARE, %02X, [%02X %02X %02X %02X]} \n", flags,
             block[0], block[1], block[2], block[3]);
    Log::log(DEBUG_Network_FIRM, "NETWORK: Address: %d\n", int(aUEI_RetrieveInt(block)));

    const uint8_t request[] = {val_UPGRADE_PREPARE, flags, block[0], block[1], block[2], block[3]};
    aErr err = SendRequest(sizeof request, request, val_UPGRADE_STATUS);
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_PREPARE (%d)\n", int(err));
        return err;
    }
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t replyLength;
    err = AwaitReply(val_UPGRADE_STATUS, &replyLength, reply);
    if (err != aErrNone) return err;
    // A reply without its block size is no valid reply either.
    if (sStatusOf(replyLength, reply) != 0 || replyLength < 5) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or error reply when initializing loader for firmware.\n");
        return aErrInvalidOption;
    }
    *blockSize = uint16_t(reply[3] << 8 | reply[4]);
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated firmware init [%d block size]\n", int(*blockSize));
    return aErrNone;
}

aErr UpdaterEntity::LoaderTransfer(const uint8_t* block, uint32_t length) {
    if (!block) return aErrParam;
    if (length < kAddressBytes) return aErrSize;
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Transfer (addr=%08X, len=%d)\n", aUEI_RetrieveInt(block),
             int(length - kAddressBytes));
    uint32_t blocks = 0;
    return _block_transfer(block + kAddressBytes, length - kAddressBytes, &blocks);
}

aErr UpdaterEntity::SendPiece(const uint8_t* data, uint8_t count) {
    uint8_t request[1 + kPieceBytes] = {val_UPGRADE_DATA};
    std::memcpy(&request[1], data, count);
    return SendRequest(uint8_t(count + 1), request, val_UPGRADE_DATA);
}

aErr UpdaterEntity::_block_transfer(const uint8_t* data, uint32_t length, uint32_t* blocks) {
    if ((!data && length) || !blocks) return aErrParam;
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer\n");
    uint32_t sum = 0;
    uint32_t sent = 0;
    aErr err = aErrNone;

    if (useUEIData) {
        err = _block_transfer_uei_helper(data, length, blocks, &sum);
        if (err != aErrNone) return err;
        sent = length;
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d bytes \n", int(length));
    } else {
        int sends = 0;
        while (sent < length && err == aErrNone) {
            uint8_t n = uint8_t(std::min(length - sent, kPieceBytes));
            Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA, %d} \n", n);
            err = SendPiece(data + sent, n);
            if (err != aErrNone) {
                Log::log(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA (%d)\n", int(err));
                return err;
            }
            ++sends;
            uint8_t reply[aPACKET_MAX_DATA];
            uint8_t replyLength;
            // A reply without its byte count is no reply.
            if (AwaitReply(val_UPGRADE_DATA, &replyLength, reply) != aErrNone || replyLength < 3) {
                Log::log(DEBUG_Network_FIRM, "\nNETWORK(DATA): No reply when initializing upgrade.\n");
                err = aErrPacket;
                break;
            }
            if (reply[2] != n) {
                Log::log(DEBUG_Network_FIRM, "\nNETWORK: Invalid upgrade transfer response [%d != %d].\n", reply[2], n);
                if (sends == kPieceSends) {
                    Log::log(DEBUG_Network_FIRM, "\nNETWORK: piece sent %d times without the right count.\n", sends);
                    err = aErrPacket;
                }
                continue;
            }
            for (uint8_t i = 0; i < n; ++i) sum += data[sent + i];
            sent += n;
            sends = 0;
            ++*blocks;
            Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n", n,
                     int(length - sent), int(length));
        }
    }
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: transferred %d of %d bytes\n", int(sent), int(length));
    if (err != aErrNone || !validate) return err;

    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer Validation {cmdUPGRADE, val_UPGRADE_SUM}\n");
    const uint8_t request[] = {val_UPGRADE_SUM};
    SendRequest(sizeof request, request, val_UPGRADE_STATUS);  // a failed send shows as no reply
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t replyLength;
    if (AwaitReply(val_UPGRADE_STATUS, &replyLength, reply) != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK(STATUS): No reply when initializing upgrade.\n");
        return aErrPacket;
    }
    uint8_t status = sStatusOf(replyLength, reply);
    // A reply too short to carry the module's sum never validates, whatever our sum.
    uint32_t moduleSum = replyLength >= 7 ? aUEI_RetrieveInt(&reply[3]) : 0;
    if (status == 0 && replyLength >= 7 && moduleSum == sum) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: Validate transfer [%02X] [%08X == %08X][%d blocks].\n", status, sum,
                 moduleSum, int(*blocks));
        return aErrNone;
    }
    Log::log(0, "\nNETWORK: Unable to validate transfer [%02X] [%08X != %08X].\n", status, sum, moduleSum);
    return aErrInvalidOption;
}

aErr UpdaterEntity::_block_transfer_uei_helper(const uint8_t* data, uint32_t length, uint32_t* blocks, uint32_t* sum) {
    if ((!data && length) || !blocks || !sum) return aErrParam;
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA_UEI, %d} \n", int(length));
    drainUEI(val_UPGRADE_DATA_UEI | ueiOPTION_ACK);  // a late acknowledgement of an earlier block
    aErr err = setUEIBytes(val_UPGRADE_DATA_UEI, data, length);
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA_UEI (%d)\n", int(err));
        return err;
    }
    for (uint32_t i = 0; i < length; ++i) *sum += data[i];
    *blocks = 1;
    return aErrNone;
}

aErr UpdaterEntity::FirmwareTransfer(const uint8_t* block, uint32_t length, uint16_t blockSize,
                                     UpdaterDisplayInterface& display) {
    if (!block) return aErrParam;
    if (length < kAddressBytes) return aErrSize;
    Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Transfer (addr=%08X, len=%d)\n", aUEI_RetrieveInt(block),
             int(length - kAddressBytes));
    Log::timestamped = false;
    display.display_progress(true);

    uint32_t remaining = length - kAddressBytes;
    const uint8_t* piece = block + kAddressBytes;
    aErr err = aErrNone;
    if (remaining > 0 && blockSize == 0) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: block size 0: nothing can be transferred\n");
        err = aErrSize;
    }
    while (remaining > 0 && err == aErrNone) {
        uint32_t n = std::min<uint32_t>(remaining, blockSize);
        uint32_t blocks = 0;
        err = _block_transfer(piece, n, &blocks);
        if (err != aErrNone) break;
        remaining -= n;
        piece += n;
        display.update_progress(double(length - remaining) / length, nullptr);
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n", int(n), int(remaining),
                 int(length));
        err = FirmwareWrite(uint16_t(n));
    }

    display.display_progress(false);
    Log::log(DEBUG_Network_FIRM, "NETWORK: transferred %d of %d bytes\n", int(length - remaining), int(length));
    if (err != aErrNone) Log::log(0, "NETWORK: Failed to transfer firmware\n");
    return err;
}

aErr UpdaterEntity::FirmwareWrite(uint16_t count) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Write {cmdUPGRADE, val_UPGRADE_WRITE, %d}\n\n", count);
    const uint8_t request[] = {val_UPGRADE_WRITE, uint8_t(count >> 8), uint8_t(count)};
    aErr err = SendRequest(sizeof request, request, val_UPGRADE_STATUS);
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_WRITE (%d, %s)\n", int(err),
                 aError_GetErrorText(err));
        return err;
    }
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t replyLength = 0;
    uint8_t status = 0xFF;
    if (AwaitReply(val_UPGRADE_STATUS, &replyLength, reply) == aErrNone) status = sStatusOf(replyLength, reply);
    if (status != 0) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: invalid or error reply when loader writing firmware.\n\n");
        return aErrInvalidOption;
    }
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated write\n\n");
    return aErrNone;
}

aErr UpdaterEntity::LoaderStart() {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Start {cmdUPGRADE, val_UPGRADE_LOAD}\n");
    const uint8_t request[] = {val_UPGRADE_LOAD};
    aErr err = SendRequest(sizeof request, request, val_UPGRADE_LOAD);
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_LOAD (%d)\n", int(err));
        return err;
    }
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t length;
    if (AwaitReply(val_UPGRADE_LOAD, &length, reply) == aErrNone) {
        err = sLoadRefusal(length, reply);
        if (err != aErrNone) {
            Log::log(DEBUG_Network_FIRM, "NETWORK: Loader start refused [%d, %s]\n", int(err),
                     aError_GetErrorText(err));
            return err;
        }
        Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start\n");
        return aErrNone;
    }
    // No answer: the module usually re-enumerated when its loader started.
    err = _reconnect(waits.reconnectDelayMs);
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader. [%d, %s]\n", int(err),
                 aError_GetErrorText(err));
        return aErrTimeout;
    }
    err = AwaitReply(val_UPGRADE_LOAD, &length, reply);
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader (Reconnect). [%d, %s]\n", int(err),
                 aError_GetErrorText(err));
        return aErrTimeout;
    }
    err = sLoadRefusal(length, reply);
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Loader start refused (Reconnect) [%d, %s]\n", int(err),
                 aError_GetErrorText(err));
        return err;
    }
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start (Reconnect)\n");
    return aErrNone;
}

aErr UpdaterEntity::LoaderRunning() {
    const uint8_t request[] = {val_UPGRADE_LOAD};
    aErr err = SendRequest(sizeof request, request, val_UPGRADE_LOAD);
    if (err != aErrNone) return err;
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t length;
    err = AwaitReply(val_UPGRADE_LOAD, &length, reply);
    if (err != aErrNone) return err;
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader start answered [%d]\n", length > 2 ? reply[2] : -1);
    return length > 2 && reply[2] == 0 ? aErrNone : aErrMode;
}

// The init makes a firmware forget any loader bytes it took, so that the load request that
// follows cannot start a loader: a firmware refuses it, a loader says that it runs.
aErr UpdaterEntity::AskLoaderRuns(bool* loader) {
    if (!loader) return aErrParam;
    aErr err = LoaderInit();
    if (err == aErrNone) err = LoaderRunning();
    if (err != aErrNone && err != aErrMode) return err;
    *loader = err == aErrNone;
    return aErrNone;
}

aErr UpdaterEntity::_reconnect(uint32_t delay) {
    if (!module) return aErrResource;
    // The module went away, though its link may not show it yet: the search starts from no link.
    module->disconnect();
    FindAgain how;
    how.ways = {FindAgain::STORED};
    how.tries = kLoaderStartTries;
    how.pauseMs = delay;
    how.pauseAfterLast = true;
    how.refreshUsb = false;
    how.trace = true;
    if (_find_module_again(*module, 0, how)) return aErrNone;
    // A freshly started loader may come back over USB under the placeholder serial number.
    how.ways = {FindAgain::PLACEHOLDER};
    return _find_module_again(*module, PLACEHOLDER_SERIAL_NUMBER, how) ? aErrNone : aErrConnection;
}

aErr UpdaterEntity::CheckUEIDataSupport() {
    if (!module) return aErrResource;
    aErr answer = module->hasUEI(cmdUPGRADE, val_UPGRADE_DATA_UEI, getIndex(), ueiOPTION_SET);
    Log::log(DEBUG_Network_FIRM, "NETWORK: CheckUEIDataSupport: Error: %d\n", int(answer));
    if (answer == aErrNone) useUEIData = true;
    return answer;
}

aErr UpdaterEntity::CheckPooledPacketsSupport() {
    SystemClass system;
    system.init(module, 0);
    uint32_t features = 0;
    aErr err = system.getProtocolFeatures(&features);
    Log::log(DEBUG_Network_FIRM, "NETWORK: Protocol Version: %d Error: %d\n", int(features), int(err));
    if (err != aErrNone || !(features & kPooledPackets)) return err;
    Link* l = link();
    if (!l) return aErrConnection;
    return l->enablePooledPackets(true);
}

aErr UpdaterEntity::LoaderReboot(UpdaterDisplayInterface& display) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: LoaderReboot {cmdUPGRADE, val_UPGRADE_REBOOT}\n");
    const uint8_t request[] = {val_UPGRADE_REBOOT};
    aErr result = sendPacket(cmdUPGRADE, sizeof request, request);
    if (result != aErrNone) Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending Loader REBOOT\n");
    // The link drops when the module reboots; through a link module it stays up, so one pass
    // is all that can be waited. A socket link reconnects by itself once the module is back,
    // so the drop may last little more than a tenth of a second: each pass looks often.
    // A direct link may also stay up: a module that reboots in place keeps it, and one whose
    // connection stays open and silent after the reboot is found gone only when the host sends.
    // So a pass that ends with the link up asks the module whether its loader still runs: a
    // module that answers as its firmware has rebooted.
    constexpr uint32_t kDropPollMs = 10;
    const uint64_t bound = uint64_t(waits.rebootPasses) * waits.rebootPassMs;
    const uint64_t start = aTime_GetMSTicks();
    bool dropped = false;
    while (!dropped && module && module->isConnected()) {
        if (aTime_GetMSTicks() - start >= bound) {
            Log::log(DEBUG_Network_FIRM, "NETWORK: link still up after %d ms; the module did not reboot\n",
                     int(aTime_GetMSTicks() - start));
            if (result == aErrNone) result = aErrTimeout;
            break;
        }
        for (uint32_t waited = 0; waited < waits.rebootPassMs && !dropped; waited += kDropPollMs) {
            aTime_MSSleep(std::min(kDropPollMs, waits.rebootPassMs - waited));
            dropped = !module->isConnected();
        }
        display.update_spinner(true, kRebootLabel);
        Log::log(DEBUG_Network_FIRM, "Waiting for link to drop.\n");
        Log::log(DEBUG_Network_FIRM, "Rebooting Device\n");
        if (indirect) break;
        bool loader = true;
        if (!dropped && module->isConnected() && AskLoaderRuns(&loader) == aErrNone && !loader) {
            Log::log(DEBUG_Network_FIRM, "NETWORK: the module runs its firmware: it rebooted with its link up\n");
            break;
        }
    }
    display.update_spinner(false, kRebootLabel);
    return result;
}
