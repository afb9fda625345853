/*
 * Exercises the aDirectory path, listing, creation, deletion and process-path helpers against real
 * files. The build helper pads up to eleven components with nulls and adds a final null, so table
 * rows can call the variadic joiner with any count. ScratchTest fixtures work under root through
 * at() and write(), making directories, files and symbolic links there. Permission and
 * home-directory cases run the call through privilege::runUnprivileged or privilege::runAs, return
 * the result as an int status, and skip through SKIP_UNLESS_RAN when that run did not happen.
 * Table loops use SCOPED_TRACE so a failing row names its inputs.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <map>
#include <string>
#include <vector>

#include "../support/privilege.h"
#include "aDirectory.h"
#include "aFile.h"
#include "scratch.h"

namespace {
// Calls the variadic joiner with the given components (at most eleven).
aErr build(char* buffer, size_t size, const std::vector<const char*>& parts) {
    // Unused slots stay null, so a short list ends at the first empty slot; parts past the
    // eleventh are dropped.
    const char* p[11] = {};
    for (size_t i = 0; i < parts.size() && i < 11; ++i) p[i] = parts[i];
    // The trailing typed null is always present, so even with all eleven slots filled the joiner
    // finds an end; rows show it accepts ten components and returns aErrParam for eleven.
    return aDirectory_BuildPath(buffer, size, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10],
                                static_cast<const char*>(nullptr));
}
}  // namespace

TEST(BuildPath, JoinsWithOneSeparatorAtEachSeam) {
    struct Case {
        std::vector<const char*> parts;
        size_t size;
        aErr result;
        const char* path;
    };
    // Rows fix the seam rule: a separator is added only when neither side has one, both are kept
    // when both have one ("a/" + "/b" gives "a//b"), and an empty component adds nothing. Sizes
    // show success needs the joined length to be at most size minus two: "abc" fits in 5 but
    // "abcd" does not, and "ab/cd" needs 7. On overrun the part already written stays, as in
    // "ab/".
    const Case cases[] = {
        {{"a", "b"}, 64, aErrNone, "a/b"},
        {{"a/", "b"}, 64, aErrNone, "a/b"},
        {{"a", "/b"}, 64, aErrNone, "a/b"},
        {{"a/", "/b"}, 64, aErrNone, "a//b"},
        {{"/", "home", "u", ".telvarin"}, 64, aErrNone, "/home/u/.telvarin"},
        {{"a"}, 64, aErrNone, "a"},
        {{"", "b"}, 64, aErrNone, "b"},
        {{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}, 64, aErrNone, "a/b/c/d/e/f/g/h/i/j"},
        {{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"}, 64, aErrParam, ""},
        {{"abcd"}, 5, aErrOverrun, ""},  // first component of size - 1
        {{"abc"}, 5, aErrNone, "abc"},
        {{"ab", "cd"}, 6, aErrOverrun, "ab/"},  // "ab/cd" needs 6 bytes with its end
        {{"ab", "cd"}, 7, aErrNone, "ab/cd"},
        {{nullptr}, 64, aErrParam, ""},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const char* part : c.parts) label += std::string("[") + (part ? part : "null") + "]";
        SCOPED_TRACE(label + " size " + std::to_string(c.size));
        char buffer[64];
        // Filling with 'X' makes EXPECT_STREQ prove a terminator is written on failures too, where
        // an empty string is expected.
        memset(buffer, 'X', sizeof buffer);
        EXPECT_EQ(build(buffer, c.size, c.parts), c.result);
        EXPECT_STREQ(buffer, c.path);
    }
}

// The output buffer may not be the same pointer as either component, nor null; a separate buffer
// joins normally.
TEST(BuildPath, RefusesBufferThatIsAComponent) {
    char buffer[32] = "a";
    EXPECT_EQ(aDirectory_JoinPath(buffer, sizeof buffer, buffer, "b"), aErrParam);
    strcpy(buffer, "b");
    EXPECT_EQ(aDirectory_JoinPath(buffer, sizeof buffer, "a", buffer), aErrParam);
    EXPECT_EQ(aDirectory_JoinPath(nullptr, 32, "a", "b"), aErrParam);
    EXPECT_EQ(aDirectory_JoinPath(buffer, sizeof buffer, "dir", "file"), aErrNone);
    EXPECT_STREQ(buffer, "dir/file");
}

using Directory = ScratchTest;

TEST_F(Directory, EnsureCreatesMissingLevels) {
    // Relative, from an empty working directory.
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    // The relative path resolves under root; the result is kept and the old directory restored
    // before any assertion, so a failure does not leave the process inside the scratch tree.
    ASSERT_EQ(chdir(root.c_str()), 0);
    aErr relative = aDirectory_Ensure("x/y/z", 0755);
    bool made = aDirectory_Exists("x") && aDirectory_Exists("x/y") && aDirectory_Exists("x/y/z");
    ASSERT_EQ(chdir(previous), 0);
    EXPECT_EQ(relative, aErrNone);
    EXPECT_TRUE(made);

    struct Case {
        std::string path;
        aErr result;
        std::string check;
    };
    write("file", "x");
    // Repeating a path shows an existing tree is success; doubled and trailing slashes are
    // accepted; a regular file at the path or as a parent gives aErrPermission.
    const Case cases[] = {
        {at("p/q/r"), aErrNone, at("p/q/r")}, {at("p/q/r"), aErrNone, at("p/q/r")},  // already there
        {at("s//t/"), aErrNone, at("s/t")},   {at("file"), aErrPermission, ""},      // a file is in the way
        {at("file/sub"), aErrPermission, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(aDirectory_Ensure(c.path.c_str(), 0755), c.result);
        if (!c.check.empty()) {
            EXPECT_TRUE(aDirectory_Exists(c.check.c_str()));
        }
    }
    EXPECT_EQ(aDirectory_Ensure(nullptr, 0755), aErrParam);

    struct stat st;
    // Mode 0700 is checked on the intermediate level "m", so created parents get the requested
    // mode, not only the leaf.
    ASSERT_EQ(aDirectory_Ensure(at("m/n").c_str(), 0700), aErrNone);
    ASSERT_EQ(stat(at("m").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777 & ~0077u, 0700u);
    EXPECT_EQ(st.st_mode & 0077, 0u);
}

// Paths reported are full paths under root, and size is the byte count of a file, 5 for "a.txt";
// the six entries are ".", "..", the file, the directory and both links.
TEST_F(Directory, ListReportsEveryEntry) {
    write("a.txt", "12345");
    ASSERT_EQ(mkdir(at("sub").c_str(), 0755), 0);
    // Links are reported as themselves, never followed: not directories, dangling ones too.
    ASSERT_EQ(symlink(at("sub").c_str(), at("link").c_str()), 0);
    ASSERT_EQ(symlink(at("missing").c_str(), at("dangling").c_str()), 0);
    struct Seen {
        uint32_t size;
        bool isDirectory;
    };
    std::map<std::string, Seen> seen;
    auto collect = [](const aDirectoryListData* data, void* reference) {
        (*static_cast<std::map<std::string, Seen>*>(reference))[data->path] = {data->size, data->isDirectory};
        return true;
    };
    EXPECT_EQ(aDirectory_List(root.c_str(), collect, &seen), aErrNone);
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_TRUE(seen[at(".")].isDirectory);
    EXPECT_TRUE(seen[at("..")].isDirectory);
    EXPECT_TRUE(seen[at("sub")].isDirectory);
    EXPECT_FALSE(seen[at("a.txt")].isDirectory);
    EXPECT_EQ(seen[at("a.txt")].size, 5u);
    EXPECT_FALSE(seen[at("link")].isDirectory);
    EXPECT_FALSE(seen[at("dangling")].isDirectory);

    int calls = 0;
    // Returning false stops the walk after the first entry, and List still reports aErrNone.
    auto stop = [](const aDirectoryListData*, void* reference) {
        ++*static_cast<int*>(reference);
        return false;
    };
    EXPECT_EQ(aDirectory_List(root.c_str(), stop, &calls), aErrNone);
    EXPECT_EQ(calls, 1);
    // A missing directory fails before any callback with aErrNotFound.
    EXPECT_EQ(aDirectory_List(at("missing").c_str(), stop, &calls), aErrNotFound);
}

// A directory whose path is just short enough to open, holding an entry whose full path
// is too long for the system: the entry is reported as a failure, not skipped in silence.
TEST_F(Directory, ListReportsAnEntryItCannotLookAt) {
    std::string path = root;
    // Each level adds a 200-character component, under the single-name limit, until the path
    // reaches at least 3900 characters.
    while (path.size() < 3900) {
        path += "/" + std::string(200, 'p');
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    }
    const std::string name(255, 'e');
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    // The 255-character entry is made relative to the open descriptor, because its full path
    // exceeds the system limit and cannot be used directly.
    ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
    std::vector<std::string> seen;
    auto collect = [](const aDirectoryListData* data, void* reference) {
        static_cast<std::vector<std::string>*>(reference)->push_back(data->path);
        return true;
    };
    // List reports "." and ".." and then stops with aErrFileNameLength at the entry whose full
    // path is too long.
    EXPECT_EQ(aDirectory_List(path.c_str(), collect, &seen), aErrFileNameLength);
    EXPECT_EQ(seen.size(), 2u);  // "." and ".."
    // Removal also goes through the descriptor, for the same length reason.
    unlinkat(fd, name.c_str(), AT_REMOVEDIR);
    close(fd);
}

TEST_F(Directory, DeleteAndDeleteTree) {
    ASSERT_EQ(aDirectory_Ensure(at("tree/a/b").c_str(), 0755), aErrNone);
    write("tree/f", "x");
    write("tree/a/b/g", "y");
    // A link to a directory outside the tree is removed, not followed.
    ASSERT_EQ(mkdir(at("outside").c_str(), 0755), 0);
    std::string kept = write("outside/keep", "z");
    ASSERT_EQ(symlink(at("outside").c_str(), at("tree/a/link").c_str()), 0);

    // Plain Delete on a non-empty directory returns aErrUnknown, while DeleteTree removes contents
    // first; the link is removed itself, so outside/keep still reads "z".
    EXPECT_EQ(aDirectory_Delete(at("tree").c_str()), aErrUnknown);  // not empty
    EXPECT_EQ(aDirectory_DeleteTree(at("tree").c_str()), aErrNone);
    EXPECT_FALSE(aDirectory_Exists(at("tree").c_str()));
    EXPECT_EQ(slurp(kept), "z");
    // A second DeleteTree on the gone path returns aErrNotFound.
    EXPECT_EQ(aDirectory_DeleteTree(at("tree").c_str()), aErrNotFound);

    EXPECT_EQ(aDirectory_Delete(at("outside").c_str()), aErrUnknown);
    ASSERT_EQ(unlink(kept.c_str()), 0);
    EXPECT_EQ(aDirectory_Delete(at("outside").c_str()), aErrNone);
    EXPECT_FALSE(aDirectory_Exists(at("outside").c_str()));
    EXPECT_FALSE(aDirectory_Exists(nullptr));
}

TEST_F(Directory, DeleteTreeReportsFileItCannotUnlink) {
    ASSERT_EQ(aDirectory_Ensure(at("tree/locked").c_str(), 0755), aErrNone);
    write("tree/locked/f", "x");
    // With the directory at 0555 an unprivileged user cannot unlink the file inside, so DeleteTree
    // must fail there.
    ASSERT_EQ(chmod(at("tree/locked").c_str(), 0555), 0);
    int out = open(at("out").c_str(), O_WRONLY | O_CREAT, 0644);
    int err = open(at("err").c_str(), O_WRONLY | O_CREAT, 0644);
    privilege::Outcome run = privilege::runUnprivileged([&] {
        // Standard output and error go to the files opened above, so the messages DeleteTree
        // prints can be compared below.
        dup2(out, 1);
        dup2(err, 2);
        return int(aDirectory_DeleteTree(at("tree").c_str()));
    });
    // Descriptors are closed before the skip check, so a skipped run does not leave them open.
    close(out);
    close(err);
    SKIP_UNLESS_RAN(run);
    EXPECT_EQ(run.status, int(aErrUnknown));
    // DeleteTree prints a line naming the file on standard output and a permission message on
    // standard error, returns aErrUnknown, and leaves the file in place.
    EXPECT_EQ(slurp(at("out")), "---error unlink-ing file [" + at("tree/locked/f") + "]\n");
    EXPECT_EQ(slurp(at("err")), "aDirectory_DeleteTree: Permission denied\n");
    EXPECT_TRUE(aFile_Exists(at("tree/locked/f").c_str()));
}

TEST(ProcessPaths, WorkingDirectoryAndExecutable) {
    char buffer[4096];
    char expected[4096];
    ASSERT_NE(getcwd(expected, sizeof expected), nullptr);
    EXPECT_EQ(aDirectory_CWD(buffer, sizeof buffer), aErrNone);
    EXPECT_STREQ(buffer, expected);
    // A one-byte buffer or a null buffer is refused with aErrParam.
    EXPECT_EQ(aDirectory_CWD(buffer, 1), aErrParam);
    EXPECT_EQ(aDirectory_CWD(nullptr, 0), aErrParam);

    EXPECT_EQ(aDirectory_ExecutableFilePath(buffer, sizeof buffer), aErrNone);
    std::string exe = buffer;
    EXPECT_EQ(exe.substr(exe.rfind('/') + 1), "test_common");
    // Unlike the home lookup, a short buffer here is cut to fit and still reports aErrNone: five
    // bytes hold the first four characters.
    EXPECT_EQ(aDirectory_ExecutableFilePath(buffer, 5), aErrNone);
    EXPECT_EQ(std::string(buffer), exe.substr(0, 4));
}

TEST(ProcessPaths, HomeComesFromTheUserDatabase) {
    struct passwd* entry = getpwuid(getuid());
    if (!entry || !entry->pw_dir || !*entry->pw_dir) GTEST_SKIP() << "no user database entry";
    std::string home = entry->pw_dir;
    char buffer[4096];
    EXPECT_EQ(aDirectory_GetHomeDirectory(buffer, sizeof buffer), aErrNone);
    EXPECT_EQ(buffer, home);
    // One that does not fit is not cut short.
    EXPECT_EQ(aDirectory_GetHomeDirectory(buffer, home.size()), aErrOverrun);
    EXPECT_STREQ(buffer, "");
}

TEST(ProcessPaths, HomeFallsBackToEnvironment) {
    uid_t stranger = 54321;
    while (getpwuid(stranger)) ++stranger;
    const privilege::User user{stranger, stranger, "uid " + std::to_string(stranger) + " (no database entry)"};
    struct Case {
        const char* home;  // null: unset
        aErr result;
        const char* stored;
    };
    const Case cases[] = {
        {"/srv/elsewhere", aErrNone, "/srv/elsewhere"},
        {"", aErrNotFound, ""},
        {nullptr, aErrNotFound, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.home ? c.home : "unset");
        privilege::Outcome run = privilege::runAs(user, [&] {
            if (c.home) {
                setenv("HOME", c.home, 1);
            } else {
                unsetenv("HOME");
            }
            char buffer[256];
            // Filling with 'X' lets the strcmp below prove the stored string is terminated,
            // including the empty result when HOME is empty or unset.
            memset(buffer, 'X', sizeof buffer);
            aErr result = aDirectory_GetHomeDirectory(buffer, sizeof buffer);
            // Checks are made inside the run and reported as status 0 or 1, since only the status
            // comes back to the test.
            return result == c.result && strcmp(buffer, c.stored) == 0 ? 0 : 1;
        });
        SKIP_UNLESS_RAN(run);
        EXPECT_EQ(run.status, 0);
    }
}
