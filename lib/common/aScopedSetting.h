// A process-wide setting replaced for one scope: the previous value is put back when the
// scope ends, so that a test never restores a default by typing it again.
#pragma once
#include <atomic>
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

// A setting that other threads read while it is replaced.
template <typename T>
class ScopedSetting<std::atomic<T>> {
public:
    ScopedSetting(std::atomic<T>& setting, T value) : setting(setting), saved(setting.exchange(value)) {}
    ~ScopedSetting() { setting.store(saved); }
    ScopedSetting(const ScopedSetting&) = delete;
    ScopedSetting& operator=(const ScopedSetting&) = delete;

private:
    std::atomic<T>& setting;
    T saved;
};
