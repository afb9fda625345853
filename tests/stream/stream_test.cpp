// Generic stream operations: all-or-nothing block reads, the push-back ring, records,
// strings, write dispatch, copy, and the file streams.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "FakeTransport.h"
#include "aStream.h"

namespace {

// Each test gets a stream over a fake with get, put and write; TearDown destroys it unless the
// test already did.
struct StreamFixture : ::testing::Test {
    FakeTransport t;
    aStream* s = nullptr;
    void SetUp() override { s = t.stream(); }
    void TearDown() override {
        if (s) aStream_Destroy(&s);
    }
    // Reads everything the stream still holds (push-back first), up to the fake's end.
    std::string drain() {
        std::string out;
        uint8_t b;
        while (aStream_Read(s, &b, 1) == aErrNone) out.push_back(static_cast<char>(b));
        return out;
    }
};

TEST_F(StreamFixture, SlowTransportNeverCausesPartialDelivery) {
    t.bytes("abc");
    uint8_t buf[5];
    memset(buf, 'x', sizeof(buf));
    // Only three of five bytes exist, so the read fails without touching buf; those three are
    // already taken from the fake and kept inside the stream.
    EXPECT_EQ(aStream_Read(s, buf, 5), aErrNotReady);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "xxxxx");
    t.bytes("d");
    EXPECT_EQ(aStream_Read(s, buf, 5), aErrNotReady);
    t.bytes("efg");
    // Four kept bytes plus one new one make the five, and f and g stay in the stream for drain.
    ASSERT_EQ(aStream_Read(s, buf, 5), aErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "abcde");
    EXPECT_EQ(drain(), "fg");
}

// 700 bytes handed back while the ring already holds bytes at a wrapped position: the ring
// grows past 512 bytes and keeps their order.
TEST_F(StreamFixture, PushBackGrowsAndKeepsOrder) {
    std::vector<uint8_t> first(300), second(600);
    for (size_t i = 0; i < first.size(); i++) first[i] = static_cast<uint8_t>(i);
    for (size_t i = 0; i < second.size(); i++) second[i] = static_cast<uint8_t>(i * 7 + 3);
    t.bytes(first);
    std::vector<uint8_t> buf(800);
    // Reading 301 of 300 fails and leaves all 300 bytes held; reading 200 then leaves 100 held,
    // starting at offset 200.
    ASSERT_EQ(aStream_Read(s, buf.data(), 301), aErrNotReady);
    ASSERT_EQ(aStream_Read(s, buf.data(), 200), aErrNone);
    EXPECT_TRUE(std::equal(first.begin(), first.begin() + 200, buf.begin()));

    t.bytes(second);
    // With 100 + 600 = 700 held, the 800-byte read fails, so all of second joins the push-back
    // behind the older 100.
    ASSERT_EQ(aStream_Read(s, buf.data(), 800), aErrNotReady);
    t.bytes(std::vector<uint8_t>{0xEE});
    // 701 = 100 left from first, 600 from second and the 0xEE byte, which is how expected is
    // built.
    ASSERT_EQ(aStream_Read(s, buf.data(), 701), aErrNone);
    std::vector<uint8_t> expected(701, 0xEE);
    std::copy(first.begin() + 200, first.end(), expected.begin());
    std::copy(second.begin(), second.end(), expected.begin() + 100);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 701), expected);
}

TEST_F(StreamFixture, EndAndFailureOfTheSource) {
    uint8_t buf[5] = {};
    t.bytes("ab");
    t.result(aErrEOF);
    // End of source delivers the bytes obtained before it: ab lands in buf together with aErrEOF.
    EXPECT_EQ(aStream_Read(s, buf, 5), aErrEOF);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 2), "ab");

    // A failure drops what was obtained.
    t.bytes("cd");
    t.result(aErrIO);
    t.bytes("e");
    // cd is dropped with the failure, while e, queued after the result, is still unread.
    EXPECT_EQ(aStream_Read(s, buf, 5), aErrIO);
    EXPECT_EQ(drain(), "e");
}

TEST(StreamWrite, PutOrWriteByCountAndOperations) {
    struct Case {
        size_t count;
        bool put, write;
        aErr result;
        size_t puts, writes;
    } cases[] = {
        {1, true, true, aErrNone, 1, 0},  {2, true, true, aErrNone, 0, 1},  {3, true, false, aErrNone, 3, 0},
        {1, false, true, aErrNone, 0, 1}, {0, false, true, aErrNone, 0, 1}, {2, false, false, aErrMode, 0, 0},
    };
    const uint8_t data[3] = {1, 2, 3};
    for (const Case& c : cases) {
        FakeTransport t;
        aStream* s = t.stream(true, c.put, c.write);
        EXPECT_EQ(aStream_Write(s, data, c.count), c.result) << c.count << c.put << c.write;
        EXPECT_EQ(t.putCalls, c.puts);
        EXPECT_EQ(t.writeCalls.size(), c.writes);
        aStream_Destroy(&s);
    }
    // Per-byte puts stop at the first failure.
    FakeTransport t;
    t.putResult = aErrIO;
    aStream* s = t.stream(true, true, false);
    EXPECT_EQ(aStream_Write(s, data, 3), aErrIO);
    EXPECT_EQ(t.putCalls, 1u);
    // A null data pointer with a nonzero count is refused with aErrParam.
    EXPECT_EQ(aStream_Write(s, nullptr, 3), aErrParam);
    aStream_Destroy(&s);
}

TEST(StreamRecord, RecordEndsAtDelimiterSizeOrEnd) {
    // The delimiter is consumed but not stored, a lone CR is kept as data, a full buffer ends the
    // record early with success, and end of source ends a nonempty record with success but an
    // empty one with aErrEOF.
    struct Case {
        const char* input;
        bool endOfSource;
        size_t size;
        std::string delimiter;
        aErr result;
        std::string record, rest;
    } cases[] = {
        {"ab\rc\r\nd", false, 16, "\r\n", aErrNone, "ab\rc", "d"},
        {"a\r\r\nb", false, 16, "\r\n", aErrNone, "a\r", "b"},
        {"abcdef", false, 3, "\r\n", aErrNone, "abc", "def"},
        {"ab", true, 16, "\r\n", aErrNone, "ab", ""},
        {"", true, 16, "\r\n", aErrEOF, "", ""},
        {"--x--end--y", false, 16, "--end--", aErrNone, "--x", "y"},
    };
    for (const Case& c : cases) {
        FakeTransport t;
        t.bytes(c.input);
        if (c.endOfSource) t.whenEmpty = aErrEOF;
        aStream* s = t.stream();
        uint8_t buf[16];
        // length starts at 99 to show that every case, aErrEOF included, rewrites it (to 0 there).
        size_t length = 99;
        EXPECT_EQ(aStream_ReadRecord(s, buf, &length, c.size, reinterpret_cast<const uint8_t*>(c.delimiter.data()),
                                     c.delimiter.size()),
                  c.result)
            << c.input;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), length), c.record) << c.input;
        std::string rest;
        uint8_t b;
        while (aStream_Read(s, &b, 1) == aErrNone) rest.push_back(static_cast<char>(b));
        EXPECT_EQ(rest, c.rest) << c.input;
        aStream_Destroy(&s);
    }
}

TEST_F(StreamFixture, DelimiterSplitAcrossReads) {
    const uint8_t crlf[] = {'\r', '\n'};
    uint8_t buf[16];
    size_t length = 0;
    t.bytes("ab\r");
    // The lone CR could begin the delimiter, so there is no record yet and length is 0; ab and the
    // CR stay buffered for the next call.
    EXPECT_EQ(aStream_ReadRecord(s, buf, &length, sizeof(buf), crlf, 2), aErrNotReady);
    EXPECT_EQ(length, 0u);
    t.bytes("\ncd\r");
    ASSERT_EQ(aStream_ReadRecord(s, buf, &length, sizeof(buf), crlf, 2), aErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), length), "ab");
    EXPECT_EQ(aStream_ReadRecord(s, buf, &length, sizeof(buf), crlf, 2), aErrNotReady);
    t.bytes("\n");
    ASSERT_EQ(aStream_ReadRecord(s, buf, &length, sizeof(buf), crlf, 2), aErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), length), "cd");
    // A zero-length delimiter is refused with aErrParam.
    EXPECT_EQ(aStream_ReadRecord(s, buf, &length, sizeof(buf), crlf, 0), aErrParam);
}

TEST_F(StreamFixture, CStrings) {
    char str[8];
    t.bytes(std::string("abcdef\0", 7));
    // A size of 4 holds three characters and the terminator; def and its zero are left for the
    // next call.
    ASSERT_EQ(aStream_ReadCString(s, str, 4), aErrNone);
    EXPECT_STREQ(str, "abc");
    ASSERT_EQ(aStream_ReadCString(s, str, sizeof(str)), aErrNone);
    EXPECT_STREQ(str, "def");

    t.bytes("OK\r\nrest");
    ASSERT_EQ(aStream_ReadCStringRecord(s, str, sizeof(str), "\r\n"), aErrNone);
    EXPECT_STREQ(str, "OK");

    // WriteCString sends the terminating zero, and WriteCStringRecord sends the text, then the
    // delimiter, then the zero.
    ASSERT_EQ(aStream_WriteCString(s, "hi"), aErrNone);
    ASSERT_EQ(aStream_WriteCStringRecord(s, "go", "\r\n"), aErrNone);
    EXPECT_EQ(text(t.written), std::string("hi\0go\r\n\0", 8));
}

TEST(StreamFlush, CopiesUntilEndOrFailure) {
    // The input ends with the given code: aErrEOF counts as success, any other code is returned
    // after the copy, and a failing put on the output copies nothing.
    struct Case {
        aErr end;
        aErr putResult;
        aErr result;
        std::string copied;
    } cases[] = {
        {aErrEOF, aErrNone, aErrNone, "hello"},
        {aErrIO, aErrNone, aErrIO, "hello"},
        {aErrNotReady, aErrNone, aErrNotReady, "hello"},
        {aErrEOF, aErrWrite, aErrWrite, ""},
    };
    for (const Case& c : cases) {
        FakeTransport in, out;
        in.bytes("hello");
        in.whenEmpty = c.end;
        out.putResult = c.putResult;
        aStream* input = in.stream();
        aStream* output = out.stream();
        EXPECT_EQ(aStream_Flush(input, output), c.result);
        EXPECT_EQ(text(out.written), c.copied);
        aStream_Destroy(&input);
        aStream_Destroy(&output);
    }
    FakeTransport in, out;
    aStream* input = in.stream(true, false, false);
    aStream* output = out.stream(true, false, true);
    // An output without put is refused with aErrMode even though it has write.
    EXPECT_EQ(aStream_Flush(input, output), aErrMode);
    aStream_Destroy(&input);
    aStream_Destroy(&output);
}

TEST(StreamDestroy, DeletesOnceAndNullsThePointer) {
    FakeTransport t;
    aStream* s = t.stream();
    EXPECT_EQ(aStream_Destroy(&s), aErrNone);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(t.deletes, 1);
    aStream* none = nullptr;
    // Destroying an already-null stream, or reading from a null one, answers aErrParam.
    EXPECT_EQ(aStream_Destroy(&none), aErrParam);
    EXPECT_EQ(aStream_Read(nullptr, reinterpret_cast<uint8_t*>(&t), 1), aErrParam);
}

TEST(FileStream, WriteThenReadBack) {
    char path[] = "/tmp/stream_file_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);

    aStream* out = nullptr;
    ASSERT_EQ(aStream_CreateFileOutput(path, &out), aErrNone);
    ASSERT_EQ(aStream_WriteCStringRecord(out, "line", "\n"), aErrNone);
    ASSERT_EQ(aStream_Write(out, reinterpret_cast<const uint8_t*>("x"), 1), aErrNone);
    uint8_t byte;
    EXPECT_EQ(aStream_Read(out, &byte, 1), aErrMode);
    ASSERT_EQ(aStream_Destroy(&out), aErrNone);

    aStream* in = nullptr;
    ASSERT_EQ(aStream_CreateFileInput(path, &in), aErrNone);
    char text[16];
    ASSERT_EQ(aStream_ReadCStringRecord(in, text, sizeof(text), "\n"), aErrNone);
    EXPECT_STREQ(text, "line");
    uint8_t rest[4];
    // The file holds line, LF, a zero and x; the record read stops at the LF, so the zero written
    // after the delimiter comes next.
    EXPECT_EQ(aStream_Read(in, rest, 2), aErrNone);
    EXPECT_EQ(rest[0], 0);
    EXPECT_EQ(rest[1], 'x');
    EXPECT_EQ(aStream_Read(in, rest, 1), aErrEOF);
    aStream_Destroy(&in);
    unlink(path);

    // missing is preset non-null to show that a failed open nulls it; a missing directory and a
    // null path both answer aErrResource.
    aStream* missing = reinterpret_cast<aStream*>(&byte);
    EXPECT_EQ(aStream_CreateFileInput("/nonexistent/dir/file", &missing), aErrResource);
    EXPECT_EQ(missing, nullptr);
    EXPECT_EQ(aStream_CreateFileOutput(nullptr, &missing), aErrResource);
}

}  // namespace
