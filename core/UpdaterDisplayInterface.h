// The display sink of every workflow operation: messages, progress bar and spinner.
#pragma once

enum Level { INFO = 0, ERROR = 1 };

class UpdaterDisplayInterface {
public:
    virtual ~UpdaterDisplayInterface() = default;

    virtual void display_progress(bool show) = 0;
    virtual void update_progress(double fraction, const char* label) = 0;
    virtual void update_spinner(bool active, const char* label) = 0;
    virtual void info_message(const char* text) = 0;
    virtual void error_message(const char* text) = 0;

    // printf-style; ERROR goes to error_message, every other level to info_message.
    void message(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void mute_messages(bool mute) { muted = mute; }

    bool muted = false;
};
