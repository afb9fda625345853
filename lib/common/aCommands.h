// Names of the device protocol: reserved addresses, commands (data byte 0 of a packet), the
// sub-commands and flag bits of the system commands, the error bit of their replies, and the
// option and index bits of UEI requests. The library and the application use only these
// names; the virtual module keeps its own copy on purpose, so that a mistake made on one
// side cannot cancel out on the other.
#pragma once
#include <cstdint>

// Reserved link-level addresses.
// [0xAD, 0x00] asks the module at the other end for its address.
inline constexpr uint8_t aPACKET_MAGIC_ADDRESS = 0xAD;
// [0xAF, 0x01, on] tells the module whether to route its traffic to this link.
inline constexpr uint8_t cmdFORCEROUTE = 0xAF;

// Commands.
inline constexpr uint8_t cmdHEARTBEAT = 0;      // [0, state]: a module's heartbeat
inline constexpr uint8_t cmdSYSTEM = 3;         // the system entity (UEI)
inline constexpr uint8_t cmdSTORE = 4;          // store slots
inline constexpr uint8_t cmdI2C = 8;            // transfers on the module's I2C bus
inline constexpr uint8_t cmdDEBUG = 23;         // echo: the module sends the packet back
inline constexpr uint8_t cmdSYSINFO = 73;       // system information
inline constexpr uint8_t cmdSTORE_ENTITY = 92;  // saves, resets and loads entity settings (UEI)
inline constexpr uint8_t cmdSTREAM = 93;        // the stream entity (UEI)
inline constexpr uint8_t cmdFACTORY = 94;       // factory data
inline constexpr uint8_t cmdUPGRADE = 95;       // loads a loader and new firmware

// Heartbeat states (data byte 1); the host answers each with the state plus heartbeatANSWER.
inline constexpr uint8_t heartbeatUP = 0;
inline constexpr uint8_t heartbeatDOWN = 1;
inline constexpr uint8_t heartbeatANSWER = 2;

// Error bit of a system command's reply: set in the sub-command byte of a store-slot or
// factory-data reply, or in the status byte of an I2C reply, when the command failed. The
// status byte carries the error code in its other bits.
inline constexpr uint8_t replyERROR = 0x80;
inline constexpr uint8_t replyCODE_MASK = 0x7F;

// System-information sub-commands (data byte 1).
inline constexpr uint8_t sysinfoUEI = 1;             // does the module implement a UEI
inline constexpr uint8_t sysinfoCLASS_QUANTITY = 4;  // entities of a class
inline constexpr uint8_t sysinfoSUBCLASS_QUANTITY = 5;
inline constexpr uint8_t sysinfoENTITY_GROUP = 6;
inline constexpr uint8_t sysinfoBUILD = 0xFF;  // firmware build number

// Store-slot sub-commands (data byte 1). The first four name a store and slot, the others
// the handle that an open returned.
inline constexpr uint8_t storeCAPACITY = 1;
inline constexpr uint8_t storeSIZE = 2;
inline constexpr uint8_t storeOPEN_READ = 3;
inline constexpr uint8_t storeOPEN_WRITE = 4;
inline constexpr uint8_t storeREAD = 6;
inline constexpr uint8_t storeWRITE = 7;
inline constexpr uint8_t storeCLOSE = 8;

// Factory-data requests, data byte 1: a selector in the low four bits, and flags.
inline constexpr uint8_t factorySELECTOR_MASK = 0x0F;
inline constexpr uint8_t factoryDATA = 0x10;   // the packet carries data to the module
inline constexpr uint8_t factoryEND = 0x20;    // end of a transfer, with its byte count
inline constexpr uint8_t factoryFIRST = 0x40;  // first packet of a transfer

// Options of the store entity; the value names the entity ((command << 8) | index).
inline constexpr uint8_t storeEntitySAVE = 0;
inline constexpr uint8_t storeEntityRESET = 1;  // back to its factory defaults
inline constexpr uint8_t storeEntityLOAD = 2;

// Options of the stream entity: a set of streamENABLE starts the stream its value names, a
// set of streamDISABLE stops it; a get of streamENABLE tells whether the link streams.
inline constexpr uint8_t streamENABLE = 1;
inline constexpr uint8_t streamDISABLE = 2;

// The system entity's option that the library core reads itself: the module's model.
inline constexpr uint8_t systemMODEL = 8;

// UEI option byte (data byte 1).
#define ueiOPTION_MASK 0x3F
#define ueiOPTION_GET 0x40
#define ueiOPTION_SET 0x80
#define ueiOPTION_ACK 0xC0
// UEI index byte (data byte 2).
#define ueiINDEX_MASK 0x1F
#define ueiINDEX_REQUEST 0x20  // set by the host in every request
#define ueiINDEX_STREAM 0x40   // unsolicited stream sample
#define ueiINDEX_ERROR 0x80    // error reply; the aErr code follows in data byte 3

// UEI byte arrays: at most 24 value bytes per packet, then a sequence byte.
#define ueiBYTES_CHUNK 24
#define ueiBYTES_CONTINUE 0x80
#define ueiBYTES_SEQUENCE_MASK 0x7F
