// A process-wide setting replaced for one scope: the previous value is put back when the
// scope ends, so that a test never restores a default by typing it again.
#pragma once
#include <utility>

template <typename T>
class ScopedSetting {
public:
    ScopedSetting(T& setting, T value) : setting(setting), saved(std::exchange(setting, std::move(value))) {}
    ~ScopedSetting() { setting = std::move(saved); }
    ScopedSetting(const ScopedSetting&) = delete;
    ScopedSetting& operator=(const ScopedSetting&) = delete;

private:
    T& setting;
    T saved;
};
