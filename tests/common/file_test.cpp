/*
 * Exercises the aFile handle API on files under ScratchTest's root: argument checks on open,
 * existence, reads, writes and formatted output gated by the open mode, line reads, seeking and
 * closing. A handle from aFile_Open is passed to each call and released by aFile_Close, which
 * takes its address and sets it to null, so later calls see null and return aErrParam. The
 * permission case runs the delete through privilege::runUnprivileged and skips when that did not
 * run.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <string>

#include "../support/privilege.h"
#include "aFile.h"
#include "scratch.h"

using File = ScratchTest;

TEST_F(File, OpenRefusesBadArguments) {
    std::string existing = write("f", "x");
    std::string tooLong(4097, 'a');
    struct Case {
        const char* path;
        aFileMode mode;
    };
    // Null and empty paths, modes 3 and 100 beyond the defined ones, and a 4097-byte path all give
    // a null handle; so does a missing file opened read-only.
    const Case cases[] = {
        {nullptr, aFileModeReadOnly},         {"", aFileModeReadOnly}, {existing.c_str(), 3}, {existing.c_str(), 100},
        {tooLong.c_str(), aFileModeReadOnly},
    };
    for (const Case& c : cases) EXPECT_EQ(aFile_Open(c.path, c.mode), nullptr) << c.mode;
    EXPECT_EQ(aFile_Open(at("missing").c_str(), aFileModeReadOnly), nullptr);
}

// Exists is false for a directory, a missing path, null and an overlong path.
TEST_F(File, ExistsOnlyForNonDirectories) {
    std::string file = write("f", "");
    std::string tooLong(4097, 'a');
    EXPECT_TRUE(aFile_Exists(file.c_str()));
    EXPECT_FALSE(aFile_Exists(root.c_str()));
    EXPECT_FALSE(aFile_Exists(at("missing").c_str()));
    EXPECT_FALSE(aFile_Exists(nullptr));
    EXPECT_FALSE(aFile_Exists(tooLong.c_str()));
}

TEST_F(File, WriteReadAndModeChecks) {
    std::string path = at("data");
    aFile* out = aFile_Open(path.c_str(), aFileModeWriteOnly);
    ASSERT_NE(out, nullptr);
    // Starting at 99 makes the check prove Write stores the count.
    size_t count = 99;
    EXPECT_EQ(aFile_Write(out, reinterpret_cast<const uint8_t*>("hello"), 5, &count), aErrNone);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(aFile_Printf(out, " %s %d\n", "world", 42), aErrNone);
    uint8_t byte;
    // A write-only handle refuses reads and line reads with aErrMode; the read-only handle below
    // refuses Write, Printf and SetUnbuffered the same way.
    EXPECT_EQ(aFile_Read(out, &byte, 1, &count), aErrMode);
    EXPECT_EQ(aFile_ReadLine(out, reinterpret_cast<char*>(&byte), 1, &count), aErrMode);
    EXPECT_EQ(aFile_Close(&out), aErrNone);
    EXPECT_EQ(slurp(path), "hello world 42\n");

    aFile* in = aFile_Open(path.c_str(), aFileModeReadOnly);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(aFile_Write(in, &byte, 1, &count), aErrMode);
    EXPECT_EQ(aFile_Printf(in, "x"), aErrMode);
    EXPECT_EQ(aFile_SetUnbuffered(in), aErrMode);
    EXPECT_EQ(aFile_Read(in, nullptr, 1, &count), aErrParam);
    uint8_t buffer[64];
    EXPECT_EQ(aFile_Read(in, buffer, sizeof buffer, &count), aErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), count), "hello world 42\n");
    // At end of file Read returns aErrEOF with count zero, while a zero-length read still
    // succeeds.
    EXPECT_EQ(aFile_Read(in, buffer, sizeof buffer, &count), aErrEOF);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(aFile_Read(in, buffer, 0, &count), aErrNone);
    EXPECT_EQ(aFile_Close(&in), aErrNone);

    // Write mode truncates.
    out = aFile_Open(path.c_str(), aFileModeWriteOnly);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(aFile_Close(&out), aErrNone);
    EXPECT_EQ(slurp(path), "");
}

TEST_F(File, AppendWritesAtEndAndReadsBack) {
    std::string path = write("log", "abc");
    aFile* file = aFile_Open(path.c_str(), aFileModeAppend);
    ASSERT_NE(file, nullptr);
    size_t position = 0;
    EXPECT_EQ(aFile_GetPosition(file, &position), aErrNone);
    // Append mode opens positioned at the existing end, 3 for "abc", and allows reads as well.
    EXPECT_EQ(position, 3u);
    EXPECT_EQ(aFile_SetUnbuffered(file), aErrNone);
    EXPECT_EQ(aFile_Write(file, reinterpret_cast<const uint8_t*>("def"), 3, nullptr), aErrNone);

    // A read straight after a write, then a write straight after a read.
    EXPECT_EQ(aFile_Seek(file, 0, SEEK_SET), aErrNone);
    uint8_t buffer[8];
    size_t count = 0;
    EXPECT_EQ(aFile_Read(file, buffer, 2, &count), aErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), count), "ab");
    // The append write lands at the end whatever the position, giving "abcdefg", and the next read
    // meets end of file.
    EXPECT_EQ(aFile_Printf(file, "g"), aErrNone);
    EXPECT_EQ(aFile_Read(file, buffer, sizeof buffer, &count), aErrEOF);
    EXPECT_EQ(aFile_Close(&file), aErrNone);
    EXPECT_EQ(slurp(path), "abcdefg");
}

TEST_F(File, ReadLineLimits) {
    const size_t size = 2048;
    // With size 2048, 2046 'a' plus newline is 2047 bytes and fits with its terminator; 2047 'b'
    // plus newline needs 2048 and does not.
    std::string fits(size - 2, 'a');     // with its newline: exactly size - 1
    std::string tooLong(size - 1, 'b');  // with its newline: size
    std::string path = write("lines", fits + "\n" + tooLong + "\n" + "last");
    aFile* file = aFile_Open(path.c_str(), aFileModeReadOnly);
    ASSERT_NE(file, nullptr);
    // Filled with '?' so each terminator check below is meaningful.
    std::string buffer(size, '?');
    size_t length = 99;

    EXPECT_EQ(aFile_ReadLine(file, buffer.data(), size, &length), aErrNone);
    EXPECT_EQ(length, size - 1);
    EXPECT_EQ(std::string(buffer.c_str()), fits + "\n");

    // Overrun stores size - 1 bytes, the 2047 'b', and leaves the newline for the next call.
    EXPECT_EQ(aFile_ReadLine(file, buffer.data(), size, &length), aErrOverrun);
    EXPECT_EQ(length, size - 1);
    // The rest of the long line stays for the next read.
    EXPECT_EQ(aFile_ReadLine(file, buffer.data(), size, &length), aErrNone);
    EXPECT_STREQ(buffer.c_str(), "\n");

    EXPECT_EQ(aFile_ReadLine(file, buffer.data(), size, &length), aErrNone);
    EXPECT_STREQ(buffer.c_str(), "last");
    EXPECT_EQ(length, 4u);

    // At end of file the length is zero and the buffer is emptied.
    EXPECT_EQ(aFile_ReadLine(file, buffer.data(), size, &length), aErrEOF);
    EXPECT_EQ(length, 0u);
    EXPECT_STREQ(buffer.c_str(), "");
    EXPECT_EQ(aFile_Close(&file), aErrNone);
}

TEST_F(File, SeekStaysWithinTheFile) {
    std::string path = write("ten", "0123456789");
    aFile* file = aFile_Open(path.c_str(), aFileModeReadOnly);
    ASSERT_NE(file, nullptr);
    struct Case {
        long offset;
        int origin;
        aErr result;
        size_t position;  // after the call
    };
    // Valid targets are 0 through 10; a refused seek returns aErrRange and keeps the position, so
    // from 10 SEEK_CUR -3 gives 7, +3 gives 10, and +1 stays at 10. Origin 7 gives aErrParam.
    const Case cases[] = {
        {4, SEEK_SET, aErrNone, 4},    {10, SEEK_SET, aErrNone, 10}, {11, SEEK_SET, aErrRange, 10},
        {-1, SEEK_SET, aErrRange, 10}, {-3, SEEK_CUR, aErrNone, 7},  {3, SEEK_CUR, aErrNone, 10},
        {1, SEEK_CUR, aErrRange, 10},  {-10, SEEK_END, aErrNone, 0}, {-11, SEEK_END, aErrRange, 0},
        {1, SEEK_END, aErrRange, 0},   {0, SEEK_END, aErrNone, 10},  {0, 7, aErrParam, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << " from " << c.origin);
        EXPECT_EQ(aFile_Seek(file, c.offset, c.origin), c.result);
        size_t position = 99;
        EXPECT_EQ(aFile_GetPosition(file, &position), aErrNone);
        EXPECT_EQ(position, c.position);
    }

    // The size query leaves the position alone.
    EXPECT_EQ(aFile_Seek(file, 3, SEEK_SET), aErrNone);
    size_t size = 0, position = 0;
    EXPECT_EQ(aFile_GetSize(file, &size), aErrNone);
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(aFile_GetPosition(file, &position), aErrNone);
    EXPECT_EQ(position, 3u);
    uint8_t byte = 0;
    EXPECT_EQ(aFile_Read(file, &byte, 1, nullptr), aErrNone);
    EXPECT_EQ(byte, '3');
    // GetSize needs its output pointer.
    EXPECT_EQ(aFile_GetSize(file, nullptr), aErrParam);
    EXPECT_EQ(aFile_Close(&file), aErrNone);
}

TEST_F(File, HandleAfterCloseIsRefused) {
    aFile* file = aFile_Open(write("f", "abc").c_str(), aFileModeAppend);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(aFile_Close(&file), aErrNone);
    EXPECT_EQ(file, nullptr);
    // Close set the handle to null, so a second close and a null address both return aErrParam;
    // every call below refuses the null handle.
    EXPECT_EQ(aFile_Close(&file), aErrParam);
    EXPECT_EQ(aFile_Close(nullptr), aErrParam);

    uint8_t byte;
    char line[4];
    size_t value = 7;
    EXPECT_EQ(aFile_Read(file, &byte, 1, &value), aErrParam);
    EXPECT_EQ(aFile_Write(file, &byte, 1, &value), aErrParam);
    EXPECT_EQ(aFile_ReadLine(file, line, sizeof line, &value), aErrParam);
    EXPECT_EQ(aFile_Printf(file, "x"), aErrParam);
    EXPECT_EQ(aFile_Seek(file, 0, SEEK_SET), aErrParam);
    EXPECT_EQ(aFile_GetSize(file, &value), aErrParam);
    EXPECT_EQ(aFile_GetPosition(file, &value), aErrParam);
    EXPECT_EQ(aFile_SetUnbuffered(file), aErrParam);
}

TEST_F(File, DeleteMapsFailures) {
    std::string file = write("f", "x");
    std::string tooLong(4097, 'a');
    EXPECT_EQ(aFile_Delete(file.c_str()), aErrNone);
    EXPECT_FALSE(aFile_Exists(file.c_str()));
    EXPECT_EQ(aFile_Delete(file.c_str()), aErrNotFound);
    EXPECT_EQ(aFile_Delete(nullptr), aErrParam);
    EXPECT_EQ(aFile_Delete(tooLong.c_str()), aErrFileNameLength);
    // Deleting a directory gives aErrIO, separate from the not-found and length errors.
    EXPECT_EQ(aFile_Delete(root.c_str()), aErrIO);

    std::string locked = at("locked");
    ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
    std::string inside = write("locked/f", "x");
    ASSERT_EQ(chmod(locked.c_str(), 0555), 0);
    privilege::Outcome run = privilege::runUnprivileged([&] { return int(aFile_Delete(inside.c_str())); });
    // Permissions are restored right after the run, before any check or skip below.
    chmod(locked.c_str(), 0755);
    EXPECT_TRUE(aFile_Exists(inside.c_str()));
    SKIP_UNLESS_RAN(run);
    EXPECT_EQ(run.status, int(aErrPermission));
}
