#pragma once
// The three callbacks by which long operations reach the user: a status line,
// progress, and a diagnostic line for the launcher log. Every layer that
// reports takes them; only the front ends fill them.

#include <cstdint>
#include <functional>
#include <string>

using StatusSink = std::function<void(const std::wstring&)>;
using ProgressSink = std::function<void(std::int32_t done, std::int32_t total)>;
using LogSink = std::function<void(const std::wstring&)>;

// Progress out of 100, for steps that measure their own share; the sink may
// be unset.
inline void reportPercent(const ProgressSink& progress, std::int64_t percent) {
    if (progress) progress(static_cast<std::int32_t>(percent), 100);
}
