// Entities: addressable function blocks of a module, named by a command number (the entity
// class) and an index. EntityClass turns option numbers (0-63) into UEI get, set and call
// requests and decodes the replies; SystemClass (command 3) and I2CClass (command 8) are the
// entity classes of the system and the I2C bus.
#pragma once
#include <cstddef>
#include <cstdint>

#include "Link.h"
#include "Module.h"

// Reassembly of a byte-array reply into the caller's buffer. The link filter takes the
// reply's packets in sequence into `record` (its reference); after each packet it took,
// next() tells whether more are due.
class UEIBytesReceiver {
public:
    UEIBytesReceiver(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t* buffer, size_t capacity);
    UEIBytesReceiver(const UEIBytesReceiver&) = delete;
    UEIBytesReceiver& operator=(const UEIBytesReceiver&) = delete;

    static bool filter(const aPacket* packet, void* record);
    // aErrNotReady while more packets are due, aErrNone when the value is complete, else
    // what ends the receive: the module's error reply (aErrUnknown for one with code 0),
    // aErrMemory for a value longer than the buffer, aErrOverrun for a reply that goes on
    // without bringing the value.
    aErr next();
    size_t count() const { return size_t(received); }

    uei record;

private:
    uint64_t received = 0;
    size_t packets = 0;
};

class EntityClass {
public:
    EntityClass();
    virtual ~EntityClass();
    EntityClass(const EntityClass&) = delete;
    EntityClass& operator=(const EntityClass&) = delete;

    void init(Module* module, uint8_t command, uint8_t index);
    uint8_t getIndex() const;

    aErr sendPacket(uint8_t command, uint8_t length, const uint8_t* data);
    aErr receivePacket(const uint8_t* match, uint8_t* length, uint8_t* buffer);

    // A record of type 1 carries a subindex in its byte value.
    aErr getUEI(uint8_t option, uei* record);
    aErr setUEI(uint8_t option, uei* record);
    aErr setUEI(uint8_t option, uint8_t subindex, uei* record);
    aErr callUEI(uint8_t option);

    aErr getUEI8(uint8_t option, uint8_t* value);
    aErr getUEI8(uint8_t option, uint8_t subindex, uint8_t* value);
    aErr getUEI16(uint8_t option, uint16_t* value);
    aErr getUEI16(uint8_t option, uint8_t subindex, uint16_t* value);
    aErr getUEI32(uint8_t option, uint32_t* value);
    aErr getUEI32(uint8_t option, uint8_t subindex, uint32_t* value);
    aErr setUEI8(uint8_t option, uint8_t value);
    aErr setUEI8(uint8_t option, uint8_t subindex, uint8_t value);
    aErr setUEI16(uint8_t option, uint16_t value);
    aErr setUEI16(uint8_t option, uint8_t subindex, uint16_t value);
    aErr setUEI32(uint8_t option, uint32_t value);
    aErr setUEI32(uint8_t option, uint8_t subindex, uint32_t value);

    aErr setUEIBytes(uint8_t option, const uint8_t* data, size_t length);
    aErr getUEIBytes(uint8_t option, uint8_t* buffer, size_t capacity, size_t* count);
    // Turns a byte count into a count of unit-sized elements; aErrMemory when it does not divide.
    static aErr getUEIBytesCheck(size_t* count, size_t unit);

    // Waits for an unsolicited 32-bit value of this entity and option.
    aErr awaitUEI32Val(uint8_t option, uint32_t* value);
    aErr drainUEI(uint8_t option);

    aErr setStreamEnabled(bool on);
    aErr registerOptionCallback(uint8_t option, bool on, StreamCallback callback, void* userData);
    aErr getStreamStatus(StreamStatusEntry* entries, size_t capacity, size_t* count);

    aErr saveEntityToStore();
    aErr resetEntityToFactoryDefaults();
    aErr loadEntityFromStore();

    struct impl;

protected:
    Link* link() const;
    uint8_t moduleAddress() const;

private:
    aErr storeRequest(uint8_t option);
    aErr setUEIRequest(uint8_t option, const uint8_t* subindex, uei* record);
    impl* m_impl;
};

class SystemClass : public EntityClass {
public:
    using EntityClass::init;
    void init(Module* module, uint8_t index) { EntityClass::init(module, cmdSYSTEM, index); }

    aErr getModule(uint8_t* address) { return getUEI8(1, address); }
    aErr setRouter(uint8_t address) { return setUEI8(2, address); }
    aErr getRouter(uint8_t* address) { return getUEI8(2, address); }
    aErr setHBInterval(uint8_t interval) { return setUEI8(3, interval); }
    aErr getHBInterval(uint8_t* interval) { return getUEI8(3, interval); }
    aErr setLED(uint8_t state) { return setUEI8(4, state); }
    aErr getLED(uint8_t* state) { return getUEI8(4, state); }
    aErr setBootSlot(uint8_t slot) { return setUEI8(6, slot); }
    aErr getBootSlot(uint8_t* slot) { return getUEI8(6, slot); }
    aErr getVersion(uint32_t* version) { return getUEI32(7, version); }
    aErr getModel(uint8_t* model) { return getUEI8(systemMODEL, model); }
    aErr getSerialNumber(uint32_t* serialNumber) { return getUEI32(9, serialNumber); }
    aErr save() { return callUEI(10); }
    aErr reset() { return callUEI(11); }
    aErr getInputVoltage(uint32_t* microvolts) { return getUEI32(12, microvolts); }
    aErr getModuleHardwareOffset(uint8_t* offset) { return getUEI8(13, offset); }
    aErr getModuleBaseAddress(uint8_t* address) { return getUEI8(14, address); }
    aErr setModuleSoftwareOffset(uint8_t offset) { return setUEI8(15, offset); }
    aErr getModuleSoftwareOffset(uint8_t* offset) { return getUEI8(15, offset); }
    aErr getRouterAddressSetting(uint8_t* address) { return getUEI8(16, address); }
    aErr routeToMe(uint8_t on) { return setUEI8(20, on); }
    aErr getInputCurrent(uint32_t* current) { return getUEI32(21, current); }
    aErr getUptime(uint32_t* uptime) { return getUEI32(22, uptime); }
    aErr getMaximumTemperature(int32_t* temperature) { return getSigned(23, temperature); }
    aErr logEvents() { return callUEI(24); }
    aErr getUnregulatedVoltage(int32_t* voltage) { return getSigned(25, voltage); }
    aErr getUnregulatedCurrent(int32_t* current) { return getSigned(26, current); }
    aErr getTemperature(int32_t* temperature) { return getSigned(27, temperature); }
    aErr getMinimumTemperature(int32_t* temperature) { return getSigned(28, temperature); }
    aErr getInputPowerSource(uint8_t* source) { return getUEI8(29, source); }
    aErr setInputPowerBehavior(uint8_t behavior) { return setUEI8(30, behavior); }
    aErr getInputPowerBehavior(uint8_t* behavior) { return getUEI8(30, behavior); }
    // The words travel as they lie in memory; count and capacity are in words.
    aErr setInputPowerBehaviorConfig(const uint32_t* words, size_t count);
    aErr getInputPowerBehaviorConfig(uint32_t* words, size_t capacity, size_t* count);
    aErr setName(const uint8_t* name, size_t length) { return setUEIBytes(32, name, length); }
    // count is the name's length in bytes (not terminated).
    aErr getName(uint8_t* buffer, size_t capacity, size_t* count);
    aErr getPowerLimit(uint32_t* limit) { return getUEI32(33, limit); }
    aErr setPowerLimitMax(uint32_t limit) { return setUEI32(34, limit); }
    aErr getPowerLimitMax(uint32_t* limit) { return getUEI32(34, limit); }
    aErr getPowerLimitState(uint32_t* state) { return getUEI32(35, state); }
    aErr resetDeviceToFactoryDefaults() { return callUEI(37); }
    aErr setLinkInterface(uint8_t interface) { return setUEI8(38, interface); }
    aErr getLinkInterface(uint8_t* interface) { return getUEI8(38, interface); }
    aErr getHardwareVersion(uint32_t* version) { return getUEI32(40, version); }
    aErr getErrors(uint32_t* errors) { return getUEI32(41, errors); }
    aErr setLEDMaxBrightness(uint8_t brightness) { return setUEI8(42, brightness); }
    aErr getLEDMaxBrightness(uint8_t* brightness) { return getUEI8(42, brightness); }
    aErr getBuild(uint32_t* build) { return getUEI32(43, build); }
    // Bit 31: the module accepts pooled packets.
    aErr getProtocolFeatures(uint32_t* features) { return getUEI32(45, features); }

private:
    aErr getSigned(uint8_t option, int32_t* value);
};

class I2CClass : public EntityClass {
public:
    using EntityClass::init;
    void init(Module* module, uint8_t index) { EntityClass::init(module, cmdI2C, index); }

    // Speed code 0-3, sent with every transfer.
    aErr setSpeed(uint8_t code);
    aErr getSpeed(uint8_t* code) const;
    aErr read(uint8_t address, uint8_t length, uint8_t* buffer);
    aErr write(uint8_t address, uint8_t length, const uint8_t* data);
    aErr setPullup(bool on);

private:
    aErr transfer(const uint8_t* request, uint8_t requestLength, const uint8_t* match, uint8_t matchLength,
                  uint8_t* reply, uint8_t* replyLength);
    uint8_t speed = 0;
};
