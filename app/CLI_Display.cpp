/*
 * Draws the updater's console output: plain messages, plus a progress bar and a spinner that
 * redraw one line in place with carriage returns. The bar and spinner draw only when standard
 * output is a terminal, so redirected output gets only the messages. The spinner's frame counter
 * is file state shared by every call, and each draw advances it.
 */
#include "CLI_Display.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr int kBarLength = 69;
constexpr char kBar[] = "=====================================================================";
static_assert(sizeof kBar - 1 == kBarLength);
constexpr int kClearWidth = 88;
// The dots grow to five and shrink again, so the frames loop with no jump.
constexpr const char* kSpinnerFrames[8] = {".", "..", "...", "....", ".....", "....", "...", ".."};

uint8_t sSpinnerCounter = 0;

bool sOnTerminal() { return isatty(STDOUT_FILENO) == 1; }

// Writes 88 spaces and returns to the line start, blanking whatever the bar or spinner left.
void sClearLine() { std::fprintf(stdout, "\r%*s\r", kClearWidth, " "); }

}  // namespace

CLI_Display::CLI_Display() {
    std::fflush(stdout);
    std::fflush(stderr);
    // Unbuffered streams show each carriage-return redraw at once and keep stdout and stderr lines
    // in the order they were written.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
}

void CLI_Display::display_progress(bool show) {
    if (!sOnTerminal()) return;
    if (!show) sClearLine();
}

void CLI_Display::update_progress(double fraction, const char* label) {
    if (!sOnTerminal()) return;
    // Out-of-range fractions would overrun the bar (and the integer conversions below).
    if (!(fraction >= 0.0)) fraction = 0.0;
    if (fraction > 1.0) fraction = 1.0;
    int length = kBarLength;
    // With label "USB", the bar is 69-3-4 = 62 columns. At 0.5 that is 31 '=' characters, then
    // '>', then 30 spaces, shown as 50%.
    if (label != nullptr) length = kBarLength - static_cast<int>(std::strlen(label)) - 4;
    if (length < 0) length = 0;
    int percent = static_cast<int>(fraction * 100);
    int filled = static_cast<int>(length * fraction);
    if (label == nullptr) {
        std::fprintf(stdout, "\r[%.*s>%*s] (%3d%% ) ", filled, kBar, length - filled - 1, "", percent);
    } else {
        std::fprintf(stdout, "\r (%s) [%.*s>%*s] (%3d%% ) ", label, filled, kBar, length - filled - 1, "", percent);
    }
}

void CLI_Display::update_spinner(bool active, const char* label) {
    if (!sOnTerminal()) return;
    if (!active) {
        sClearLine();
        return;
    }
    const char* frame = kSpinnerFrames[sSpinnerCounter];
    if (label == nullptr) {
        // The trailing spaces erase dots left by a longer earlier frame. The final '\r' lets the
        // next output start over the frame.
        std::fprintf(stdout, "\r %s      \r", frame);
    } else {
        std::fprintf(stdout, "\r (%s) %s      \r", label, frame);
    }
    sSpinnerCounter = static_cast<uint8_t>((sSpinnerCounter + 1) % 8);
}

void CLI_Display::info_message(const char* text) { std::fprintf(stdout, "%s\n", text); }

void CLI_Display::error_message(const char* text) { std::fprintf(stderr, "%s\n", text); }
