/*
 * Tests the console side of the program: printf-style messages through RecordingDisplay, how
 * CLI_Display draws progress bars and spinner frames on a pseudo-terminal, and that it draws
 * nothing into a pipe. It also tests how Log filters lines by package bits, and that control
 * characters in formatted arguments are replaced. The terminal tests point standard output at a
 * descriptor with WithStdoutOn and then read the other end with ReadUntil. Each block ends with an
 * info message whose text and newline serve as the end marker. The Log tests write into a memory
 * stream and put Log's globals back through ScopedSetting.
 */
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "CLI_Display.h"
#include "Log.h"
#include "RecordingDisplay.h"
#include "aScopedSetting.h"

namespace {

// message() formats first and then routes by level: ERROR goes to error_message, and every other
// level, 7 here as well as INFO, goes to info_message.
TEST(DisplayMessage, LevelsMutingAndLength) {
    RecordingDisplay display;
    display.message(INFO, "build %d of %s", 12, "x");
    display.message(ERROR, "failed %08X", 0x1234u);
    display.message(7, "other levels are information");
    EXPECT_EQ(display.infos, (std::vector<std::string>{"build 12 of x", "other levels are information"}));
    EXPECT_EQ(display.errors, std::vector<std::string>{"failed 00001234"});

    // A 3000-character text arrives as 2047 characters, so a formatted message is cut at that
    // length.
    std::string longText(3000, 'a');
    display.message(INFO, "%s", longText.c_str());
    EXPECT_EQ(display.infos.back(), std::string(2047, 'a'));

    // While muted, message() drops both levels, but a direct error_message call still gets
    // through. So errors gains only "direct", and infos stays at the three lines from above.
    display.mute_messages(true);
    display.message(ERROR, "hidden");
    display.message(INFO, "hidden");
    display.error_message("direct");
    EXPECT_EQ(display.errors, (std::vector<std::string>{"failed 00001234", "direct"}));
    EXPECT_EQ(display.infos.size(), 3u);

    display.mute_messages(false);
    display.message(ERROR, "again");
    EXPECT_EQ(display.errors.back(), "again");
}

// Runs body with standard output sent to fd, then puts standard output back.
void WithStdoutOn(int fd, const std::function<void()>& body) {
    // Flushing before the swap sends buffered text to the old output. Flushing after body keeps
    // body's text on fd rather than on the restored descriptor.
    std::fflush(stdout);
    // dup keeps the original output open so dup2 can restore it. A failed ASSERT returns from
    // WithStdoutOn only, with body not run.
    int saved = dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_GE(dup2(fd, STDOUT_FILENO), 0);
    body();
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
}

// Reads from fd until the marker arrives (or nothing comes for a long while) and returns
// what came before it.
std::string ReadUntil(int fd, const std::string& marker) {
    std::string text;
    char buffer[512];
    while (text.find(marker) == std::string::npos) {
        // Each wait lasts up to 5000 ms. A timeout, a read error or end of stream stops the loop,
        // and the failure then shows what was read so far.
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) break;
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    size_t at = text.find(marker);
    EXPECT_NE(at, std::string::npos) << "output so far: " << text;
    return at == std::string::npos ? text : text.substr(0, at);
}

// Calls each drawing method once, with and without a label, for a test where none of them may
// draw.
void DrawEverything(CLI_Display& display) {
    display.display_progress(true);
    display.update_progress(0.5, nullptr);
    display.update_progress(1.0, "Loading");
    display.display_progress(false);
    display.update_spinner(true, "Downloading");
    display.update_spinner(false, nullptr);
}

// The line a bar or spinner leaves behind when taken down: a carriage return, 88 spaces, and
// another return.
const std::string kClear = "\r" + std::string(88, ' ') + "\r";

TEST(CLIDisplay, DrawsOnATerminal) {
    CLI_Display display;
    int master = -1, slave = -1;
    // The display writes to the slave end, so it sees a terminal; the test reads what arrived from
    // the master end.
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios raw;
    ASSERT_EQ(tcgetattr(slave, &raw), 0);
    // Raw mode turns off output processing, so "\n" is not turned into "\r\n" and the master sees
    // exactly the bytes written.
    cfmakeraw(&raw);
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &raw), 0);

    WithStdoutOn(slave, [&] {
        display.display_progress(true);  // draws nothing until the first update
        display.update_progress(0.5, nullptr);
        display.update_progress(1.0, nullptr);
        display.update_progress(0.0, "Loading");
        display.update_progress(0.5, "Loading");
        display.display_progress(false);
        display.info_message("#1");
    });
    // Worked numbers: at 50% without a label the bar has 34 '=' and then the arrow. The percentage
    // is padded to three columns, as in "( 50% )". display_progress(false) adds kClear before
    // "#1".
    EXPECT_EQ(ReadUntil(master, "#1\n"), "\r[" + std::string(34, '=') + ">" + std::string(34, ' ') + "] ( 50% ) " +
                                             "\r[" + std::string(69, '=') + "> ] (100% ) " +
                                             // with a label the bar is 69 - 7 - 4 = 58 long
                                             "\r (Loading) [>" + std::string(57, ' ') + "] (  0% ) " +
                                             "\r (Loading) [" + std::string(29, '=') + ">" + std::string(28, ' ') +
                                             "] ( 50% ) " + kClear);

    // Nine frames: the eight of the cycle and the first again, wherever the cycle stood.
    WithStdoutOn(slave, [&] {
        // The first frame has no label and the next eight carry "Downloading";
        // update_spinner(false) then clears the line.
        for (int i = 0; i < 9; ++i) display.update_spinner(true, i == 0 ? nullptr : "Downloading");
        display.update_spinner(false, "Downloading");
        display.info_message("#2");
    });
    std::string spun = ReadUntil(master, "#2\n");
    const char* frames[] = {".", "..", "...", "....", ".....", "....", "...", ".."};
    size_t start = 8;
    // rfind at position 0 is a prefix test, used to find which frame the output begins with.
    for (size_t s = 0; s < 8 && start == 8; ++s) {
        if (spun.rfind(std::string("\r ") + frames[s] + "      \r", 0) == 0) start = s;
    }
    ASSERT_LT(start, 8u) << spun;
    std::string expected;
    // Frames wrap with % 8, so the ninth equals the first. A label is written in parentheses
    // between the return and the frame.
    for (size_t i = 0; i < 9; ++i) {
        const char* frame = frames[(start + i) % 8];
        expected +=
            i == 0 ? std::string("\r ") + frame + "      \r" : std::string("\r (Downloading) ") + frame + "      \r";
    }
    EXPECT_EQ(spun, expected + kClear);

    close(slave);
    close(master);
}

TEST(CLIDisplay, DrawsNothingIntoAPipe) {
    CLI_Display display;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    WithStdoutOn(fds[1], [&] {
        DrawEverything(display);
        display.info_message("message");
    });
    // Closing the write end lets the read loop stop at end of file instead of blocking.
    close(fds[1]);
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    EXPECT_EQ(text, "message\n");
}

TEST(LogTest, PackagesFilterLines) {
    char* text = nullptr;
    size_t size = 0;
    FILE* stream = open_memstream(&text, &size);
    ASSERT_NE(stream, nullptr);
    {
        // Both settings are restored at the end of the block, so Log's mask and stream are left as
        // they were found.
        ScopedSetting<uint32_t> mask(Log::package_bitmask, 0);
        ScopedSetting<FILE*> output(Log::fh, nullptr);

        // With no stream, log writes nothing and the call must still return normally.
        Log::log(0, "dropped without a stream\n");
        Log::SetOutput(stream);
        // Package 0 is always written; any other package needs one of its bits on in the mask.
        Log::log(DEBUG_BirdFile, "hidden %d\n", 1);
        Log::log(0, "always %d\n", 2);
        Log::ActivatePackage(DEBUG_Updater | DEBUG_BirdFile);
        Log::log(DEBUG_BirdFile, "shown %d\n", 3);
        Log::log(DEBUG_Network, "other package\n");  // 0x100, not the legacy 0x10
        // DEBUG_Network_Legacy is a different bit from DEBUG_Network, so turning it on does not
        // show the line below.
        Log::ActivatePackage(DEBUG_Network_Legacy);
        Log::log(DEBUG_Network, "still other\n");
        Log::DeactivatePackage(DEBUG_BirdFile);
        Log::log(DEBUG_BirdFile, "hidden again\n");
        // A line passes when any of its bits is active: BirdFile is off again, but Updater is
        // still on.
        Log::log(DEBUG_BirdFile | DEBUG_Updater, "any shared bit\n");
        std::fflush(stream);
        EXPECT_EQ(std::string(text, size), "always 2\nshown 3\nany shared bit\n");
    }
    // The memory stream's buffer is final only after fclose, and it must then be freed by the
    // caller.
    std::fclose(stream);
    std::free(text);
}

// Text from outside (a module's name, a server's token) reaches the console through the
// message and the trace formatters with every control character made a "?"; printable
// UTF-8 stays, and the program's own line ends and tabs in the format are kept.
TEST(PrintableText, ControlCharactersInArgumentsAreReplaced) {
    struct Case {
        const char* what;
        std::string text;
        std::string printed;
    };
    const Case cases[] = {
        {"plain", "Build 1.2.3", "Build 1.2.3"},
        {"retitle the terminal", "\x1b]0;owned\x07name", "?]0;owned?name"},
        {"clear the screen", "\x1b[2J\x1b[H", "?[2J?[H"},
        {"line ends, tab, DEL", "a\r\nb\tc\x7f", "a??b?c?"},
        {"UTF-8 kept",
         "Gr\xc3\xbc\xc3\x9f"
         "e \xe2\x82\xac \xf0\x9f\x94\xa7",
         "Gr\xc3\xbc\xc3\x9f"
         "e \xe2\x82\xac \xf0\x9f\x94\xa7"},
        {"C1 control CSI, as UTF-8 and as a lone byte",
         "a\xc2\x9b"
         "2Jb\x9b"
         "2J",
         "a?2Jb?2J"},
        {"bytes that are not UTF-8", "\xff\xc3(\xe2\x82\xed\xa0\x80",
         "??"
         "(?????"},
    };
    // Each case goes in as a %s argument at both levels. In the info format, "%-4.2s" turns "xyz"
    // into "xy  ". In the error format, the '\x1b' passed through %c also becomes "?", while the
    // format's own "\n" stays.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingDisplay display;
        display.message(INFO, "[%s]\t%-4.2s|", c.text.c_str(), "xyz");
        display.message(ERROR, "%c%s\nnext", '\x1b', c.text.c_str());
        EXPECT_EQ(display.infos, std::vector<std::string>{"[" + c.printed + "]\txy  |"});
        EXPECT_EQ(display.errors, std::vector<std::string>{"?" + c.printed + "\nnext"});
    }

    char* text = nullptr;
    size_t size = 0;
    FILE* stream = open_memstream(&text, &size);
    ASSERT_NE(stream, nullptr);
    {
        ScopedSetting<FILE*> output(Log::fh, stream);
        // A precision bounds what is read of a text that does not end with a zero.
        const char piece[] = {'o', 'k', '\x1b', 'c', '!'};
        // "%.*s" with 4 reads only four bytes of piece, which has no terminating zero. The escape
        // becomes "?", giving "ok?c", and '!' is never read.
        Log::log(0, "rcv [%.*s] %d %u %ld %zu %.2f %08X %p%%\n", 4, piece, -1, 2u, 3L, size_t{4}, 0.5, 0xABu,
                 static_cast<void*>(nullptr));
        std::fflush(stream);
        // The text for %p depends on the platform, so the expected line is built by snprintf from
        // the same null pointer.
        char expected[128];
        std::snprintf(expected, sizeof expected, "rcv [ok?c] -1 2 3 4 0.50 000000AB %p%%\n",
                      static_cast<void*>(nullptr));
        EXPECT_EQ(std::string(text, size), expected);
    }
    std::fclose(stream);
    std::free(text);
}

}  // namespace
