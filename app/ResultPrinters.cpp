/*
 * Prints the fingerprint words and the token that main reports itself, each as a single INFO
 * message through the display interface.
 */
#include "ResultPrinters.h"

void _display_fingerprint(UpdaterDisplayInterface& display, const Fingerprint& fingerprint) {
    display.message(INFO, "[ %08X %08X %08X %08X ]", fingerprint.words[0], fingerprint.words[1], fingerprint.words[2],
                    fingerprint.words[3]);
}

void _display_jwt(UpdaterDisplayInterface& display, const std::string& token) {
    display.message(INFO, "%s", token.c_str());
}
