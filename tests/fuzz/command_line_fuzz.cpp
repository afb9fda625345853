// Parses arbitrary command lines: the input split at zero bytes into at most 64 words
// after the program name. Parsing reports problems through the display only, never
// crashes, and a line it accepts (help aside, which wins over every error) names a
// transport the program knows.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "Log.h"
#include "Parameters.h"
#include "UpdaterDisplayInterface.h"

namespace {

class SilentDisplay : public UpdaterDisplayInterface {
public:
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char*) override {}
    void error_message(const char*) override { ++errors; }
    int errors = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Log::SetOutput(fopen("/dev/null", "w"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> words = {"Updater"};
    std::string word;
    for (size_t i = 0; i < size && words.size() <= 64; ++i) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word.push_back(char(data[i]));
        }
    }
    if (!word.empty() && words.size() <= 64) words.push_back(word);
    std::vector<const char*> argv;
    for (const std::string& w : words) argv.push_back(w.c_str());
    argv.push_back(nullptr);

    Log::package_bitmask = 0;
    SilentDisplay display;
    Parameters params;
    int32_t result = _get_params(display, int(words.size()), argv.data(), params);
    if (result == 0 && !params.commands.IsSet(HELP)) {
        if (params.transport != TRANSPORT_USB && params.transport != TRANSPORT_TCPIP &&
            params.transport != TRANSPORT_RECOVER)
            __builtin_trap();
        _validate_params(params);
    } else if (result != 0 && display.errors == 0) {
        __builtin_trap();  // a refused line says why
    }
    _release_params(params);
    return 0;
}
