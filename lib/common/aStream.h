// Byte streams: a transport-neutral channel (get one byte, put one byte, write a block,
// delete) over a transport's own state, with block, record and string reads on top.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include "aError.h"

typedef struct aStream aStream;

// Transport operations. Each receives the stream's reference as its last argument.
// Get returns aErrNone with one byte, aErrNotReady when no byte is available now (the
// caller tries again), aErrEOF when the source has ended, anything else on failure.
typedef aErr (*aStreamGetProc)(uint8_t* byte, void* reference);
typedef aErr (*aStreamPutProc)(uint8_t byte, void* reference);
typedef aErr (*aStreamWriteProc)(const uint8_t* data, size_t count, void* reference);
typedef aErr (*aStreamDeleteProc)(void* reference);

// A new stream over the given operations (any may be null) and reference; null when
// memory runs out. The stream owns the reference: aStream_Destroy calls delete on it.
aStream* aStream_Create(aStreamGetProc get, aStreamPutProc put, aStreamWriteProc write, aStreamDeleteProc del,
                        void* reference);

// Calls delete, frees the stream and nulls the caller's pointer (also on failure).
aErr aStream_Destroy(aStream** stream);

// Reads exactly count bytes, or nothing (aErrNotReady: bytes obtained so far are kept for
// the next read), or a failure. With aErrEOF the bytes obtained before the end are delivered.
aErr aStream_Read(aStream* stream, uint8_t* buffer, size_t count);

// Writes count bytes: one write call for a block, or one put per byte.
aErr aStream_Write(aStream* stream, const uint8_t* data, size_t count);

// Reads one record ended by the delimiter (not stored) or by its size-th byte.
// length (may be null) receives the record length.
aErr aStream_ReadRecord(aStream* stream, uint8_t* buffer, size_t* length, size_t size, const uint8_t* delimiter,
                        size_t delimiterLength);
aErr aStream_WriteRecord(aStream* stream, const uint8_t* data, size_t dataLength, const uint8_t* delimiter,
                         size_t delimiterLength);

// Zero-terminated text: a record ended by a zero byte, at most size - 1 characters.
aErr aStream_ReadCString(aStream* stream, char* buffer, size_t size);
aErr aStream_WriteCString(aStream* stream, const char* text);
// Text records ended by the characters of delimiterText; writing sends the delimiter
// text with its terminating zero.
aErr aStream_ReadCStringRecord(aStream* stream, char* buffer, size_t size, const char* delimiterText);
aErr aStream_WriteCStringRecord(aStream* stream, const char* text, const char* delimiterText);

// Copies bytes from input to output until the input ends (aErrNone) or fails.
aErr aStream_Flush(aStream* input, aStream* output);

// Concrete streams. Each leaves *stream null on failure.
aErr aStream_CreateFileInput(const char* path, aStream** stream);
aErr aStream_CreateFileOutput(const char* path, aStream** stream);

// TCP connection to an IPv4 address given in network byte order. Reconnects by itself
// when a read or write finds the connection lost, at once the first time and then at
// growing intervals (up to 1 s) while the connections keep dropping. Every failure gives
// aErrResource.
aErr aStream_CreateSocket(uint32_t address, uint16_t port, aStream** stream);
// Bound on opening (and reopening) a socket stream's connection, 3000 ms; a connection not
// made in time counts as refused. Process-wide; tests shorten it with a ScopedSetting.
extern std::atomic<uint32_t> aStreamSocketConnectTimeoutMS;

// Serial port in raw mode. rateIndex 0..7 selects 2400, 4800, 9600, 19200, 38400, 57600,
// 115200, 230400 bits per second; parity non-zero selects even parity; dataBits 0 is 8
// bits, 1 is 7; stopBits 0 is one stop bit, 1 is two.
aErr aStream_CreateSerial(const char* path, uint32_t rateIndex, uint32_t parity, uint32_t dataBits, uint32_t stopBits,
                          aStream** stream);
// The same port wrapped in the packet framing of aStream_CreateCobsEncoding.
aErr aStream_CreateSerial_Packetized(const char* path, uint32_t rateIndex, uint32_t parity, uint32_t dataBits,
                                     uint32_t stopBits, aStream** stream);

// Frames whole packets (written in wire form) as COBS(packet, CRC-8) + 0x00 over an
// underlying byte transport, and delivers the packets of valid received frames.
aErr aStream_CreateCobsEncoding(aStreamGetProc get, aStreamPutProc put, aStreamWriteProc write, aStreamDeleteProc del,
                                void* reference, aStream** stream);

// Byte stream over the USB module with that serial number (see aUSB.h).
aErr aStream_CreateUSB(uint32_t serialNumber, aStream** stream);

// Client of a link-sharing server: address (IPv4, network byte order) and port of the
// server's frontend. Each write becomes one frame to the server; frames from the server are
// read byte by byte. Connecting does not wait for the server: an absent server shows up
// as missing replies. Put-back is not supported.
aErr aStream_CreateClient(uint32_t address, uint16_t port, aStream** stream);
// The one frame a client is told that the server has no place for it: a single 0, which no
// frame of packets begins with (no packet has address 0). The stream then fails every read
// and write.
constexpr uint8_t aSERVER_REFUSED = 0;

// How long a socket or serial get waits for a byte before it answers aErrNotReady, so
// that a reader polling an idle stream sleeps in the kernel instead of spinning.
constexpr int aStreamReadWaitMS = 20;
