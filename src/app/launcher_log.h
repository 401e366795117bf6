#pragma once
// launcher.log: one "[hh:mm:ss] text" line per event, UTF-8, CR LF. With
// Debug off only self-update lines are kept. The file is opened per line and
// shared, so it can be tailed while the launcher runs.

#include <atomic>
#include <string>
#include <string_view>

#include "platform/mutex.h"

struct LauncherLog {
    explicit LauncherLog(std::wstring filePath, bool debugOn = false) : path(std::move(filePath)), debug(debugOn) {}

    std::wstring path;
    std::atomic<bool> debug;
    platform::Mutex lock;  // held around each append, so lines never interleave
};

// Callable from any thread; never raises. A line that cannot be written is lost.
void appendLog(LauncherLog& log, std::wstring_view text);

// "[hh:mm:ss] " + text + CR LF, for the given local time.
std::wstring formatLogLine(int hour, int minute, int second, std::wstring_view text);

// An error's narrow message as display text; "Неизвестная ошибка" when empty.
std::wstring errorMessageText(const char* text);
