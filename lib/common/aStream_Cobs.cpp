// Packet framing over a byte transport: each packet travels as COBS(address, length,
// data, CRC-8) followed by one 0x00 delimiter.
#include <cstring>
#include <new>

#include "aCRC8.h"
#include "aPacket.h"
#include "aStream.h"

namespace {
// Written into every state at creation and cleared before the state is freed; sState returns null
// for a reference whose tag differs, and each operation then answers aErrParam.
constexpr uint16_t kCobsTag = 0xC0B5;
// The largest packet is 30 bytes. With its CRC it is 31 bytes, which encode to at most 31 + 31 /
// 254 + 1 = 32 bytes.
constexpr size_t kMaxPacket = 30;              // address, length, 28 data bytes
constexpr size_t kMaxFrame = 32;               // encoded packet + CRC, without delimiter
constexpr size_t kMaxEncoded = kMaxFrame + 1;  // with the delimiter

// One state is shared by all four operations through the stream's reference, and sCobsDelete frees
// it.
struct CobsState {
    aStreamGetProc get;
    aStreamPutProc put;
    aStreamWriteProc write;
    aStreamDeleteProc del;
    void* reference;
    uint16_t tag;
    // Writer side: assembles the written bytes into packets.
    aPacket* assembler;
    // Reader side: the frame being received and the last accepted packet.
    uint8_t frame[kMaxFrame];
    // frameCount counts the encoded bytes received since the last 0x00. When a frame passes
    // kMaxFrame, frameOverrun is set, the extra bytes are dropped, and the whole frame is rejected
    // at its delimiter.
    size_t frameCount;
    bool frameOverrun;
    // Holds the decoded address, length and data without the CRC. A valid frame decodes to at most
    // 31 bytes, so the 30 kept bytes fit. readyPosition is the next byte to hand out.
    uint8_t ready[kMaxPacket];
    size_t readyCount;
    size_t readyPosition;
};
}  // namespace

// Standard COBS encoding; output must hold count + count / 254 + 1 bytes.
static size_t sCobsEncode(const uint8_t* in, size_t count, uint8_t* out) {
    // codeAt is where the pending code byte goes and o is the next output position. For example,
    // {11, 00, 22} becomes {02, 11, 02, 22} and the function returns 4.
    size_t codeAt = 0;
    size_t o = 1;
    uint8_t code = 1;
    for (size_t i = 0; i < count; i++) {
        if (in[i] == 0) {
            out[codeAt] = code;
            codeAt = o++;
            code = 1;
            continue;
        }
        out[o++] = in[i];
        // After 254 non-zero bytes the block is closed with code 0xFF, which carries no zero after
        // it.
        if (++code == 0xFF) {
            out[codeAt] = code;
            codeAt = o++;
            code = 1;
        }
    }
    out[codeAt] = code;
    return o;
}

// Decodes a COBS block (without delimiter) in place; returns the decoded size, or -1
// for a malformed block.
static long sCobsDecode(uint8_t* buffer, size_t count) {
    // out never gets ahead of in, so decoding in place is sound. For example, {02, 11, 02, 22}
    // decodes to {11, 00, 22} with size 3.
    size_t in = 0;
    size_t out = 0;
    while (in < count) {
        uint8_t code = buffer[in++];
        if (code == 0 || in + code - 1 > count) return -1;
        for (uint8_t k = 1; k < code; k++) buffer[out++] = buffer[in++];
        // No zero follows the last block, because that block ends the data rather than marking a
        // zero.
        if (code != 0xFF && in < count) buffer[out++] = 0;
    }
    return static_cast<long>(out);
}

static CobsState* sState(void* reference) {
    CobsState* state = static_cast<CobsState*>(reference);
    return state && state->tag == kCobsTag ? state : nullptr;
}

// Each call takes at most one transport byte. The call that completes a frame still answers
// aErrNotReady, and the packet's bytes come from ready on the following calls.
static aErr sCobsGet(uint8_t* byte, void* reference) {
    CobsState* state = sState(reference);
    if (!state) return aErrParam;
    if (state->readyPosition < state->readyCount) {
        *byte = state->ready[state->readyPosition++];
        if (state->readyPosition == state->readyCount) state->readyCount = state->readyPosition = 0;
        return aErrNone;
    }
    if (!state->get) return aErrMode;
    uint8_t in;
    // Every transport result other than a byte, including aErrEOF, is reported as aErrNotReady.
    if (state->get(&in, state->reference) != aErrNone) return aErrNotReady;
    if (in != 0) {
        if (state->frameCount < kMaxFrame)
            state->frame[state->frameCount++] = in;
        else
            state->frameOverrun = true;
        return aErrNotReady;
    }
    // Back-to-back delimiters form an empty frame, which is skipped.
    if (state->frameCount == 0 && !state->frameOverrun) return aErrNotReady;

    // The frame is reset before it is checked, so the next frame starts empty whatever this one's
    // outcome.
    bool overrun = state->frameOverrun;
    size_t encoded = state->frameCount;
    state->frameCount = 0;
    state->frameOverrun = false;
    if (overrun) return aErrPacket;
    long size = sCobsDecode(state->frame, encoded);
    // The decoded frame is address, length byte, data and CRC, so its size must be the length byte
    // plus 3. For example, length 2 gives size 5, and the CRC covers the first 4 bytes.
    if (size <= 2 || static_cast<size_t>(size) != static_cast<size_t>(state->frame[1]) + 3 ||
        crc8_create(state->frame, static_cast<size_t>(size) - 1) != state->frame[size - 1])
        return aErrPacket;
    state->readyCount = static_cast<size_t>(size) - 1;
    state->readyPosition = 0;
    memcpy(state->ready, state->frame, state->readyCount);
    return aErrNotReady;
}

// Written bytes feed the assembler one at a time, so a packet may span several calls. Each
// completed packet goes out as one framed transport write. A byte the assembler refuses discards
// the partial packet. The result is the error of the last failed transport write, and later
// packets are still sent.
static aErr sCobsWrite(const uint8_t* data, size_t count, void* reference) {
    CobsState* state = sState(reference);
    if (!state || (!data && count)) return aErrParam;
    if (!state->write) return aErrMode;
    aErr result = aErrNone;
    for (size_t i = 0; i < count; i++) {
        if (aPacket_AddByte(state->assembler, data[i]) != aErrNone) {
            aPacket_Reset(state->assembler);
            continue;
        }
        if (!aPacket_IsComplete(state->assembler)) continue;

        // One byte beyond the packet holds the CRC.
        uint8_t plain[kMaxPacket + 1];
        size_t n = 0;
        aPacket_GetBytes(state->assembler, plain, kMaxPacket, &n);
        aPacket_Reset(state->assembler);
        plain[n] = crc8_create(plain, n);
        uint8_t frame[kMaxEncoded];
        size_t length = sCobsEncode(plain, n + 1, frame);
        // The 0x00 delimiter is what tells the reader's sCobsGet that the frame is complete.
        frame[length++] = 0;
        aErr err = state->write(frame, length, state->reference);
        if (err != aErrNone) result = err;
    }
    return result;
}

// Bytes sent through put reach the transport unframed.
static aErr sCobsPut(uint8_t byte, void* reference) {
    CobsState* state = sState(reference);
    if (!state) return aErrParam;
    if (!state->put) return aErrMode;
    return state->put(byte, state->reference);
}

// The transport is deleted through its own delete first, and then the assembler and this state are
// freed.
static aErr sCobsDelete(void* reference) {
    CobsState* state = sState(reference);
    if (!state) return aErrParam;
    aErr err = state->del ? state->del(state->reference) : aErrNone;
    aPacket_Destroy(&state->assembler);
    state->tag = 0;
    delete state;
    return err;
}

aErr aStream_CreateCobsEncoding(aStreamGetProc get, aStreamPutProc put, aStreamWriteProc write, aStreamDeleteProc del,
                                void* reference, aStream** stream) {
    if (!stream) return aErrParam;
    *stream = nullptr;
    // Value-initialisation zeroes the frame and ready counters and the overrun flag.
    CobsState* state = new (std::nothrow) CobsState{};
    if (!state) return aErrMemory;
    state->assembler = aPacket_Create();
    if (!state->assembler) {
        delete state;
        return aErrMemory;
    }
    state->get = get;
    state->put = put;
    state->write = write;
    state->del = del;
    state->reference = reference;
    state->tag = kCobsTag;
    // The framing stream has get, put, write and delete whatever the transport offers;
    // an operation the transport lacks answers aErrMode.
    aStream* created = aStream_Create(sCobsGet, sCobsPut, sCobsWrite, sCobsDelete, state);
    if (!created) {
        // The transport stays with the caller: release only what was made here.
        aPacket_Destroy(&state->assembler);
        state->tag = 0;
        delete state;
        return aErrResource;
    }
    *stream = created;
    return aErrNone;
}
