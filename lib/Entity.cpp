/*
 * Client side of the entity request protocol over a Link. EntityClass is bound by init to a
 * module, command and index, and turns typed get and set calls into uei records sent with sendUEI
 * and answered through receiveUEI. A get is first tried against the link's stream cache and goes
 * to the module only on aErrNotFound. Multi-packet byte values are gathered by UEIBytesReceiver:
 * receiveUEI calls its filter for each packet, and its next decides whether to keep waiting. Store
 * requests go through a temporary entity on the store command, and I2CClass sends raw packets
 * carrying its own stored speed.
 */
#include "Entity.h"

#include <algorithm>
#include <cstring>

namespace {

// Longest I2C read or write accepted; a write request is 4 header bytes plus the data.
constexpr uint8_t kI2CMaxLength = 23;

// The error bit of the index; filter also sets it itself when the buffer would overflow.
bool isErrorReply(const uei& record) { return (record.index & ueiINDEX_ERROR) != 0; }

// The error an error reply names. A code of 0 names none but is an error all the same: what
// the reply stands in for (a value, an acknowledgement) never came.
aErr errorOf(const uei& record) { return record.value.byteVal != aErrNone ? aErr(record.value.byteVal) : aErrUnknown; }

// A sender may cut the value into chunks as it likes, but each packet before the last
// carries at least one byte of it: more packets than the buffer holds bytes, plus these,
// is a reply that never ends (a module sending empty "more" packets, for example).
constexpr size_t kSpareBytesPackets = 4;

}  // namespace

UEIBytesReceiver::UEIBytesReceiver(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t* buffer,
                                   size_t capacity)
    : record{} {
    record.module = module;
    record.command = command;
    record.option = option;
    record.index = index;
    record.sequence = 0;
    record.more = 0;
    // length holds the capacity, not the bytes received; filter checks each packet against it.
    record.length = capacity;
    record.value.bytes = buffer;
    // record.received points at this receiver's own counter, which filter advances and count
    // reports.
    record.received = &received;
    // Not typed as a byte array: each packet of the reply gets the ordinary wait.
    record.type = ueiTypeNone;
}

// Appends each packet of the sequence in order. The expected sequence number wraps at 128
// as the sender's numbering does.
bool UEIBytesReceiver::filter(const aPacket* packet, void* reference) {
    uei* record = static_cast<uei*>(reference);
    aUEIReplyMatch match = aUEI_MatchReply(packet, record);
    // A reply that does not match is rejected, except an error reply, which is accepted so that
    // next can report it.
    if (match != aUEIReplyValue) return match == aUEIReplyError;
    // A packet out of order is not accepted. record->sequence starts at 0 and next advances it;
    // after sequence 127 it becomes 128 and compares as 0 through the mask.
    if (aUEI_getBytesSequence(packet) != (record->sequence & ueiBYTES_SEQUENCE_MASK)) return false;
    size_t n = packet->length >= 4 ? packet->length - 4u : 0;
    // An overflow turns the record into an aErrMemory error reply without copying any of this
    // packet, so next ends the wait with that error.
    if (*record->received + n > record->length) {
        record->index |= ueiINDEX_ERROR;
        record->value.byteVal = aErrMemory;
        return true;
    }
    if (n) std::memcpy(record->value.bytes + *record->received, &packet->data[3], n);
    *record->received += n;
    // The packet's own number is stored, so next's increment gives the number expected after it.
    record->sequence = aUEI_getBytesSequence(packet);
    record->more = aUEI_getBytesContinue(packet) ? 1 : 0;
    return true;
}

aErr UEIBytesReceiver::next() {
    // packets counts every accepted packet, whether it carries a value or an error.
    ++packets;
    if (isErrorReply(record)) return errorOf(record);
    if (!record.more) return aErrNone;
    // For example, a 16-byte buffer allows 20 packets, and a 21st that is still marked more gives
    // aErrOverrun.
    if (packets > record.length + kSpareBytesPackets) return aErrOverrun;
    ++record.sequence;
    // aErrNotReady makes getUEIBytes wait for the next packet.
    return aErrNotReady;
}

struct EntityClass::impl {
    explicit impl(EntityClass& o) : owner(o) {}
    EntityClass& owner;
    // Borrowed: the destructor deletes only impl, never the module.
    Module* module = nullptr;
    uint8_t entityCommand = 0;
    uint8_t entityIndex = 0;
};

EntityClass::EntityClass() : m_impl(new impl(*this)) {}

EntityClass::~EntityClass() { delete m_impl; }

// Until init gives a module, link() is null and every request returns aErrResource.
void EntityClass::init(Module* module, uint8_t command, uint8_t index) {
    m_impl->module = module;
    m_impl->entityCommand = command;
    m_impl->entityIndex = index;
}

uint8_t EntityClass::getIndex() const { return m_impl->entityIndex; }

Link* EntityClass::link() const { return m_impl->module ? m_impl->module->getLink() : nullptr; }

uint8_t EntityClass::moduleAddress() const { return m_impl->module ? m_impl->module->getModuleAddress() : 0; }

aErr EntityClass::sendPacket(uint8_t command, uint8_t length, const uint8_t* data) {
    Link* l = link();
    if (!l) return aErrResource;
    return l->sendPacket(moduleAddress(), command, length, data);
}

aErr EntityClass::receivePacket(const uint8_t* match, uint8_t* length, uint8_t* buffer) {
    Link* l = link();
    if (!l) return aErrResource;
    return l->receivePacket(moduleAddress(), match, length, buffer);
}

aErr EntityClass::getUEI(uint8_t option, uei* record) {
    Link* l = link();
    if (!l) return aErrResource;
    if (!record) return aErrParam;
    uint8_t module = moduleAddress();
    // A byte-typed record brings its subindex in byteVal.
    uint8_t subindex = record->type == ueiTypeByte ? record->value.byteVal : 0;
    uint32_t cached = 0;
    // The stream cache answers first; aErrNotFound means nothing is cached, and the module is
    // asked.
    aErr err = l->getStreamValue(module, m_impl->entityCommand, option, m_impl->entityIndex, subindex, &cached);
    // Any other result, aErrStreamStale or a failure included, hands back the cached word as
    // intVal with the rest of the value cleared.
    if (err != aErrNotFound) {
        record->value.raw = 0;
        record->value.intVal = cached;
        return err;
    }

    record->module = module;
    record->command = m_impl->entityCommand;
    // The request flags go out in option and index, then are removed below so the reply is matched
    // under the plain keys.
    record->option = uint8_t(option | ueiOPTION_GET);
    record->index = uint8_t(m_impl->entityIndex | ueiINDEX_REQUEST);
    err = l->sendUEI(*record);
    if (err != aErrNone) return err;
    record->option = option;
    record->index = m_impl->entityIndex;
    record->value.raw = 0;
    err = l->receiveUEI(module, record->command, record->option, record->index, record);
    // An error reply arrives without a link error; its code becomes the result.
    if (err == aErrNone && isErrorReply(*record)) return errorOf(*record);
    return err;
}

aErr EntityClass::setUEI(uint8_t option, uei* record) { return setUEIRequest(option, nullptr, record); }

aErr EntityClass::setUEI(uint8_t option, uint8_t subindex, uei* record) {
    return setUEIRequest(option, &subindex, record);
}

// Sends a set request, with the subindex when one is given, and awaits its acknowledgement.
aErr EntityClass::setUEIRequest(uint8_t option, const uint8_t* subindex, uei* record) {
    Link* l = link();
    if (!l) return aErrResource;
    if (!record) return aErrParam;
    record->module = moduleAddress();
    record->command = m_impl->entityCommand;
    record->option = uint8_t(option | ueiOPTION_SET);
    record->index = uint8_t(m_impl->entityIndex | ueiINDEX_REQUEST);
    aErr err = subindex ? l->sendUEI(*record, *subindex) : l->sendUEI(*record);
    if (err != aErrNone) return err;
    // A set's acknowledgement is matched with the ACK flag in option, whereas a get reply is
    // matched under the plain option.
    record->option = uint8_t(option | ueiOPTION_ACK);
    record->index = m_impl->entityIndex;
    err = l->receiveUEI(record->module, record->command, record->option, record->index, record);
    if (err == aErrNone && isErrorReply(*record)) return errorOf(*record);
    return err;
}

aErr EntityClass::callUEI(uint8_t option) {
    // A set that carries no value.
    uei record{};
    record.type = ueiTypeNone;
    return setUEI(option, &record);
}

namespace {

template <typename T>
aErr typedGet(EntityClass& entity, uint8_t option, bool hasSubindex, uint8_t subindex, T* value) {
    if (!value) return aErrParam;
    uei record{};
    if (hasSubindex) {
        record.type = ueiTypeByte;
        record.value.byteVal = subindex;
    }
    aErr err = entity.getUEI(option, &record);
    // A stale stream value is still stored along with its error; the cast keeps the low 8 or 16
    // bits.
    if (err == aErrNone || err == aErrStreamStale) *value = T(record.value.intVal);
    return err;
}

template <typename T>
aErr typedSet(EntityClass& entity, uint8_t option, bool hasSubindex, uint8_t subindex, T value) {
    uei record{};
    // The record's type follows the width of T, so setUEI8 sends a byte value and setUEI16 a
    // short.
    if constexpr (sizeof(T) == 1) {
        record.type = ueiTypeByte;
        record.value.byteVal = value;
    } else if constexpr (sizeof(T) == 2) {
        record.type = ueiTypeShort;
        record.value.shortVal = value;
    } else {
        record.type = ueiTypeInt;
        record.value.intVal = value;
    }
    return hasSubindex ? entity.setUEI(option, subindex, &record) : entity.setUEI(option, &record);
}

}  // namespace

// Replies fill only as many value bytes as they carry and the rest of the value is cleared
// first, so the low byte or half of the 32-bit value is the 8- or 16-bit value.
aErr EntityClass::getUEI8(uint8_t option, uint8_t* value) { return typedGet(*this, option, false, 0, value); }
aErr EntityClass::getUEI8(uint8_t option, uint8_t subindex, uint8_t* value) {
    return typedGet(*this, option, true, subindex, value);
}
aErr EntityClass::getUEI16(uint8_t option, uint16_t* value) { return typedGet(*this, option, false, 0, value); }
aErr EntityClass::getUEI16(uint8_t option, uint8_t subindex, uint16_t* value) {
    return typedGet(*this, option, true, subindex, value);
}
aErr EntityClass::getUEI32(uint8_t option, uint32_t* value) { return typedGet(*this, option, false, 0, value); }
aErr EntityClass::getUEI32(uint8_t option, uint8_t subindex, uint32_t* value) {
    return typedGet(*this, option, true, subindex, value);
}
aErr EntityClass::setUEI8(uint8_t option, uint8_t value) { return typedSet(*this, option, false, 0, value); }
aErr EntityClass::setUEI8(uint8_t option, uint8_t subindex, uint8_t value) {
    return typedSet(*this, option, true, subindex, value);
}
aErr EntityClass::setUEI16(uint8_t option, uint16_t value) { return typedSet(*this, option, false, 0, value); }
aErr EntityClass::setUEI16(uint8_t option, uint8_t subindex, uint16_t value) {
    return typedSet(*this, option, true, subindex, value);
}
aErr EntityClass::setUEI32(uint8_t option, uint32_t value) { return typedSet(*this, option, false, 0, value); }
aErr EntityClass::setUEI32(uint8_t option, uint8_t subindex, uint32_t value) {
    return typedSet(*this, option, true, subindex, value);
}

aErr EntityClass::setUEIBytes(uint8_t option, const uint8_t* data, size_t length) {
    // A null pointer is accepted only with length 0, which sends an empty byte value.
    if (!data && length) return aErrParam;
    uei record{};
    record.type = ueiTypeBytes;
    record.value.bytes = const_cast<uint8_t*>(data);
    record.length = length;
    return setUEI(option, &record);
}

aErr EntityClass::getUEIBytes(uint8_t option, uint8_t* buffer, size_t capacity, size_t* count) {
    Link* l = link();
    if (!l) return aErrResource;
    if (!buffer || !count || capacity == 0) return aErrParam;
    *count = 0;
    uint8_t module = moduleAddress();
    uei request{};
    request.module = module;
    request.command = m_impl->entityCommand;
    request.option = uint8_t(option | ueiOPTION_GET);
    request.index = uint8_t(m_impl->entityIndex | ueiINDEX_REQUEST);
    request.type = ueiTypeNone;
    aErr err = l->sendUEI(request);
    if (err != aErrNone) return err;

    // The request went out under the GET and REQUEST flags, but the receiver matches on the plain
    // option and index.
    UEIBytesReceiver receiver(module, m_impl->entityCommand, option, m_impl->entityIndex, buffer, capacity);
    // Each receiveUEI returns once filter accepts a packet. next then reports the reply as
    // complete (aErrNone), failed, or still going on (aErrNotReady), and only the last repeats the
    // loop.
    do {
        err = l->receiveUEI(module, receiver.record.command, receiver.record.option, receiver.record.index,
                            &receiver.record, UEIBytesReceiver::filter);
        if (err == aErrNone) err = receiver.next();
    } while (err == aErrNotReady);
    *count = receiver.count();
    return err;
}

aErr EntityClass::getUEIBytesCheck(size_t* count, size_t unit) {
    if (!count || unit == 0) return aErrParam;
    // A byte count that is not a whole number of units is refused: 10 bytes of 4-byte words gives
    // aErrMemory, while 12 becomes 3.
    if (*count % unit) return aErrMemory;
    *count /= unit;
    return aErrNone;
}

// Waits for a value under the plain option and index without sending a request first.
aErr EntityClass::awaitUEI32Val(uint8_t option, uint32_t* value) {
    Link* l = link();
    if (!l) return aErrResource;
    if (!value) return aErrParam;
    uei record{};
    record.module = moduleAddress();
    record.command = m_impl->entityCommand;
    record.option = option;
    record.index = m_impl->entityIndex;
    aErr err = l->receiveUEI(record.module, record.command, record.option, record.index, &record);
    if (err != aErrNone) return err;
    if (isErrorReply(record)) return errorOf(record);
    *value = record.value.intVal;
    return aErrNone;
}

aErr EntityClass::drainUEI(uint8_t option) {
    Link* l = link();
    if (!l) return aErrResource;
    return l->dropMatchingUEIPackets(moduleAddress(), m_impl->entityCommand, option, m_impl->entityIndex);
}

aErr EntityClass::setStreamEnabled(bool on) {
    Link* l = link();
    if (!l) return aErrResource;
    return l->enableStream(moduleAddress(), m_impl->entityCommand, STREAM_KEY_WILDCARD, m_impl->entityIndex, on);
}

aErr EntityClass::registerOptionCallback(uint8_t option, bool on, StreamCallback callback, void* userData) {
    Link* l = link();
    if (!l) return aErrResource;
    return l->registerStreamCallback(moduleAddress(), m_impl->entityCommand, option, m_impl->entityIndex, on,
                                     std::move(callback), userData);
}

aErr EntityClass::getStreamStatus(StreamStatusEntry* entries, size_t capacity, size_t* count) {
    Link* l = link();
    if (!l) return aErrResource;
    return l->getStreamStatus(moduleAddress(), m_impl->entityCommand, STREAM_KEY_WILDCARD, m_impl->entityIndex,
                              STREAM_KEY_WILDCARD, entries, capacity, count);
}

aErr EntityClass::storeRequest(uint8_t option) {
    if (!link()) return aErrResource;
    // A temporary entity on cmdSTORE_ENTITY, index 0 of the same module, carries the request.
    EntityClass store;
    store.init(m_impl->module, cmdSTORE_ENTITY, 0);
    // The value packs this entity's command above its index; for example, command 0x12 and index 3
    // give 0x1203.
    return store.setUEI32(option, uint32_t(m_impl->entityCommand) << 8 | m_impl->entityIndex);
}

aErr EntityClass::saveEntityToStore() { return storeRequest(storeEntitySAVE); }
aErr EntityClass::resetEntityToFactoryDefaults() { return storeRequest(storeEntityRESET); }
aErr EntityClass::loadEntityFromStore() { return storeRequest(storeEntityLOAD); }

// The 32-bit value is reinterpreted as signed, so 0xFFFFFFFF gives -1; a stale value is still
// stored.
aErr SystemClass::getSigned(uint8_t option, int32_t* value) {
    if (!value) return aErrParam;
    uint32_t raw = 0;
    aErr err = getUEI32(option, &raw);
    if (err == aErrNone || err == aErrStreamStale) *value = int32_t(raw);
    return err;
}

aErr SystemClass::setInputPowerBehaviorConfig(const uint32_t* words, size_t count) {
    if (!words && count) return aErrParam;
    // The words go out as their in-memory bytes, in the host's byte order.
    return setUEIBytes(31, reinterpret_cast<const uint8_t*>(words), count * sizeof(uint32_t));
}

aErr SystemClass::getInputPowerBehaviorConfig(uint32_t* words, size_t capacity, size_t* count) {
    // capacity counts words and is turned into bytes for the receive; the byte count comes back in
    // count and is turned into words below.
    aErr err = getUEIBytes(31, reinterpret_cast<uint8_t*>(words), capacity * sizeof(uint32_t), count);
    if (err != aErrNone) return err;
    return getUEIBytesCheck(count, sizeof(uint32_t));
}

aErr SystemClass::getName(uint8_t* buffer, size_t capacity, size_t* count) {
    aErr err = getUEIBytes(32, buffer, capacity, count);
    if (err != aErrNone) return err;
    // A unit of 1 always divides, so the byte count stands.
    return getUEIBytesCheck(count, 1);
}

aErr I2CClass::setSpeed(uint8_t code) {
    // Only codes 0 to 3 are accepted. The code is only stored here and goes out as the fourth byte
    // of each read and write request.
    if (code > 3) return aErrParam;
    speed = code;
    return aErrNone;
}

aErr I2CClass::getSpeed(uint8_t* code) const {
    if (!code) return aErrParam;
    *code = speed;
    return aErrNone;
}

// Sends [8, request...] and waits for the reply starting with match; the reply's status byte
// (data byte 4) carries an error code in its low seven bits when bit 7 is set.
aErr I2CClass::transfer(const uint8_t* request, uint8_t requestLength, const uint8_t* match, uint8_t matchLength,
                        uint8_t* reply, uint8_t* replyLength) {
    aErr err = sendPacket(cmdI2C, requestLength, request);
    if (err != aErrNone) return err;
    *replyLength = matchLength;
    err = receivePacket(match, replyLength, reply);
    if (err != aErrNone) return err;
    // A reply too short to hold the status byte gives aErrPacket.
    if (*replyLength <= 4) return aErrPacket;
    if (reply[4] & replyERROR) return reply[4] & replyCODE_MASK;
    return aErrNone;
}

aErr I2CClass::read(uint8_t address, uint8_t length, uint8_t* buffer) {
    if (length > kI2CMaxLength) return aErrSize;
    if (!buffer && length) return aErrParam;
    // Bit 0 of the address is set for a read, in the request and in the match alike.
    const uint8_t request[] = {getIndex(), uint8_t(address | 1), length, speed};
    const uint8_t match[] = {cmdI2C, getIndex(), uint8_t(address | 1)};
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t replyLength;
    aErr err = transfer(request, sizeof request, match, sizeof match, reply, &replyLength);
    if (err != aErrNone) return err;
    // Copies the least of the reply's count byte, the caller's length and the bytes after the
    // status. For example, count 8, length 16 and replyLength 10 copy 5; replyLength is at least 5
    // here, so the subtraction cannot wrap.
    size_t count = std::min<size_t>({reply[3], length, size_t(replyLength - 5)});
    if (count) std::memcpy(buffer, &reply[5], count);
    return aErrNone;
}

aErr I2CClass::write(uint8_t address, uint8_t length, const uint8_t* data) {
    if (length > kI2CMaxLength) return aErrSize;
    if (!data && length) return aErrParam;
    // The request is the 4-byte header followed by up to 23 data bytes.
    uint8_t request[aPACKET_MAX_DATA] = {getIndex(), address, length, speed};
    if (length) std::memcpy(&request[4], data, length);
    const uint8_t match[] = {cmdI2C, getIndex(), address, 0};
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t replyLength;
    return transfer(request, uint8_t(4 + length), match, sizeof match, reply, &replyLength);
}

aErr I2CClass::setPullup(bool on) {
    // 1 sits where reads and writes put the address, in the request and in the match.
    const uint8_t request[] = {getIndex(), 1, uint8_t(on ? 1 : 0)};
    const uint8_t match[] = {cmdI2C, getIndex(), 1};
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t replyLength;
    return transfer(request, sizeof request, match, sizeof match, reply, &replyLength);
}
