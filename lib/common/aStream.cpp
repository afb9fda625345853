// Generic stream operations: the stream object, its push-back ring, block and record
// reads, and stream-to-stream copy.
#include "aStream.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {
constexpr uint16_t kStreamTag = 0x4321;
constexpr size_t kPushBackStep = 512;
// Reads of up to this many bytes use a scratch buffer on the stack, so the link's
// byte-at-a-time reader allocates nothing.
constexpr size_t kStackScratch = 64;
}  // namespace

struct aStream {
    aStreamGetProc get;
    aStreamPutProc put;
    aStreamWriteProc write;
    aStreamDeleteProc del;
    void* reference;
    // Push-back ring: bytes read but handed back, returned before any new byte.
    uint8_t* ring;
    size_t ringSize;
    size_t ringRead;
    size_t ringWrite;
    size_t ringCount;
    uint16_t tag;
};

static bool sValid(const aStream* stream) { return stream && stream->tag == kStreamTag; }

// Appends one byte to the push-back ring, creating it (512 bytes) or growing it by 512
// bytes, oldest byte first, when it holds capacity - 1 bytes.
static aErr sPushBack(aStream* stream, uint8_t byte) {
    if (!stream->ring || stream->ringCount >= stream->ringSize - 1) {
        size_t newSize = stream->ringSize + kPushBackStep;
        uint8_t* grown = static_cast<uint8_t*>(malloc(newSize));
        if (!grown) return aErrMemory;
        // Copies the live bytes oldest first into the front of the new block, which is why the
        // read index can restart at 0 and the write index at the count.
        for (size_t i = 0; i < stream->ringCount; i++)
            grown[i] = stream->ring[(stream->ringRead + i) % stream->ringSize];
        free(stream->ring);
        stream->ring = grown;
        stream->ringSize = newSize;
        stream->ringRead = 0;
        stream->ringWrite = stream->ringCount;
    }
    stream->ring[stream->ringWrite] = byte;
    stream->ringWrite = (stream->ringWrite + 1) % stream->ringSize;
    stream->ringCount++;
    return aErrNone;
}

// Takes the oldest pushed-back byte, first in first out, and returns false when the ring is empty.
static bool sTakePushedBack(aStream* stream, uint8_t* byte) {
    if (stream->ringCount == 0) return false;
    *byte = stream->ring[stream->ringRead];
    stream->ringRead = (stream->ringRead + 1) % stream->ringSize;
    stream->ringCount--;
    return true;
}

// Hands bytes back so that the next read sees them first, in order. Callers only do
// this after the ring ran empty, so appending keeps the order.
static aErr sPushBackAll(aStream* stream, const uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count; i++) {
        aErr err = sPushBack(stream, bytes[i]);
        if (err != aErrNone) return err;
    }
    return aErrNone;
}

// A scratch buffer on the stack for small counts, on the heap for larger ones.
class Scratch {
public:
    // When size is over 64 and malloc fails, data() returns null; callers check for that and
    // return aErrResource. A size of 0 uses the stack buffer.
    explicit Scratch(size_t size)
        : mHeap(size > kStackScratch ? static_cast<uint8_t*>(malloc(size)) : nullptr),
          mData(size > kStackScratch ? mHeap : mStack) {}
    ~Scratch() { free(mHeap); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    uint8_t* data() { return mData; }

private:
    uint8_t mStack[kStackScratch];
    uint8_t* mHeap;
    uint8_t* mData;
};

aStream* aStream_Create(aStreamGetProc get, aStreamPutProc put, aStreamWriteProc write, aStreamDeleteProc del,
                        void* reference) {
    // calloc zeroes every field, so the ring starts null with a size of 0. Any of the procs may be
    // null; each operation checks for the proc it needs and returns aErrMode if it is missing.
    aStream* stream = static_cast<aStream*>(calloc(1, sizeof(aStream)));
    if (!stream) return nullptr;
    stream->get = get;
    stream->put = put;
    stream->write = write;
    stream->del = del;
    stream->reference = reference;
    stream->tag = kStreamTag;
    return stream;
}

aErr aStream_Destroy(aStream** stream) {
    if (!stream) return aErrParam;
    aStream* s = *stream;
    *stream = nullptr;
    if (!sValid(s)) return aErrParam;
    aErr err = aErrNone;
    // The stream is freed even if del fails, and del's error is what gets returned.
    if (s->del) err = s->del(s->reference);
    free(s->ring);
    // Zeroing the tag makes sValid reject this block if a stale copy of the pointer is passed in
    // again.
    s->tag = 0;
    free(s);
    return err;
}

aErr aStream_Read(aStream* stream, uint8_t* buffer, size_t count) {
    if (!sValid(stream) || !buffer) return aErrParam;
    if (!stream->get) return aErrMode;
    Scratch scratch(count);
    uint8_t* bytes = scratch.data();
    if (!bytes) return aErrResource;

    size_t got = 0;
    aErr err = aErrNone;
    while (got < count) {
        if (sTakePushedBack(stream, &bytes[got])) {
            got++;
            continue;
        }
        // get is only called once the ring is empty, so any bytes pushed back after aErrNotReady
        // sit after everything older.
        err = stream->get(&bytes[got], stream->reference);
        if (err != aErrNone) break;
        got++;
    }
    // For example, with count 4, two bytes arrive and then get returns aErrNotReady; both go back
    // on the ring, buffer is left untouched, and the next read starts with them.
    if (err == aErrNotReady) {
        // Deliver all or nothing: keep what arrived for the next read.
        aErr kept = sPushBackAll(stream, bytes, got);
        return kept == aErrNone ? aErrNotReady : kept;
    }
    // On aErrEOF, only the bytes that arrived are copied and the count is not reported. On any
    // other error, buffer is untouched and the bytes already read are discarded.
    if (err == aErrNone || err == aErrEOF) memcpy(buffer, bytes, got);
    return err;
}

aErr aStream_Write(aStream* stream, const uint8_t* data, size_t count) {
    if (!sValid(stream) || !data) return aErrParam;
    // write handles multi-byte writes, and single-byte writes when there is no put; a single byte
    // goes through put when put exists. With a count of 0 and a write proc, write is still called.
    if (stream->write && (count > 1 || !stream->put)) return stream->write(data, count, stream->reference);
    if (!stream->put) return aErrMode;
    for (size_t i = 0; i < count; i++) {
        aErr err = stream->put(data[i], stream->reference);
        if (err != aErrNone) return err;
    }
    return aErrNone;
}

aErr aStream_ReadRecord(aStream* stream, uint8_t* buffer, size_t* length, size_t size, const uint8_t* delimiter,
                        size_t delimiterLength) {
    // length is cleared first, so it reads 0 after any early failure.
    if (length) *length = 0;
    if (!sValid(stream) || !buffer || !delimiter || delimiterLength == 0) return aErrParam;
    if (!stream->get) return aErrMode;
    Scratch scratch(size);
    uint8_t* record = scratch.data();
    if (!record) return aErrResource;

    // Every byte read is stored; a completed delimiter at the end is cut off again, so
    // bytes of a match that failed stay in the record.
    size_t stored = 0;
    while (stored < size) {
        aErr err = aStream_Read(stream, &record[stored], 1);
        if (err == aErrNotReady) {
            // The partial record goes back on the ring, so a retry starts the record over from its
            // first byte.
            aErr kept = sPushBackAll(stream, record, stored);
            return kept == aErrNone ? aErrNotReady : kept;
        }
        if (err == aErrEOF) {
            // If the stream ends partway through a record, the partial record is returned with
            // aErrNone; aErrEOF comes back only when no byte was read.
            if (stored == 0) return aErrEOF;
            break;
        }
        if (err != aErrNone) return err;
        stored++;
        // With delimiter "\r\n" and input "a\rb\r\n", stored reaches 5 and matches, leaving
        // "a\rb". If size bytes arrive with no delimiter, all of them are returned with aErrNone.
        if (stored >= delimiterLength && memcmp(&record[stored - delimiterLength], delimiter, delimiterLength) == 0) {
            stored -= delimiterLength;
            break;
        }
    }
    memcpy(buffer, record, stored);
    if (length) *length = stored;
    return aErrNone;
}

aErr aStream_WriteRecord(aStream* stream, const uint8_t* data, size_t dataLength, const uint8_t* delimiter,
                         size_t delimiterLength) {
    if (!sValid(stream) || !data || !delimiter || delimiterLength == 0) return aErrParam;
    aErr err = aStream_Write(stream, data, dataLength);
    if (err != aErrNone) return err;
    return aStream_Write(stream, delimiter, delimiterLength);
}

aErr aStream_ReadCString(aStream* stream, char* buffer, size_t size) {
    static const uint8_t zero = 0;
    if (!buffer || size == 0) return aErrParam;
    size_t length = 0;
    // Passing size - 1 leaves room for the terminator, because length never exceeds the limit. On
    // aErrEOF, length is 0 and buffer becomes an empty string.
    aErr err = aStream_ReadRecord(stream, reinterpret_cast<uint8_t*>(buffer), &length, size - 1, &zero, 1);
    if (err == aErrNone || err == aErrEOF) buffer[length] = '\0';
    return err;
}

aErr aStream_WriteCString(aStream* stream, const char* text) {
    if (!text) return aErrParam;
    // strlen + 1 sends the terminating zero byte as well, and that byte is the delimiter
    // aStream_ReadCString stops at.
    return aStream_Write(stream, reinterpret_cast<const uint8_t*>(text), strlen(text) + 1);
}

aErr aStream_ReadCStringRecord(aStream* stream, char* buffer, size_t size, const char* delimiterText) {
    if (!buffer || size == 0 || !delimiterText) return aErrParam;
    size_t length = 0;
    aErr err = aStream_ReadRecord(stream, reinterpret_cast<uint8_t*>(buffer), &length, size - 1,
                                  reinterpret_cast<const uint8_t*>(delimiterText), strlen(delimiterText));
    if (err == aErrNone || err == aErrEOF) buffer[length] = '\0';
    return err;
}

aErr aStream_WriteCStringRecord(aStream* stream, const char* text, const char* delimiterText) {
    if (!text || !delimiterText) return aErrParam;
    return aStream_WriteRecord(stream, reinterpret_cast<const uint8_t*>(text), strlen(text),
                               reinterpret_cast<const uint8_t*>(delimiterText), strlen(delimiterText) + 1);
}

aErr aStream_Flush(aStream* input, aStream* output) {
    if (!sValid(input) || !sValid(output)) return aErrParam;
    if (!input->get || !output->put) return aErrMode;
    // Copies one byte at a time through put, and never through write, until the input reports
    // aErrEOF, which counts as success. Bytes on the input's ring go first.
    for (;;) {
        uint8_t byte;
        if (!sTakePushedBack(input, &byte)) {
            aErr err = input->get(&byte, input->reference);
            if (err == aErrEOF) return aErrNone;
            if (err != aErrNone) return err;
        }
        aErr err = output->put(byte, output->reference);
        // On any put or get error, bytes already copied stay written. The byte whose put failed is
        // not handed back to the input.
        if (err != aErrNone) return err;
    }
}
