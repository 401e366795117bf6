/*
 * Turns an event into one timestamped UTF-8 line and appends it to the log file. Filtering, the
 * clock reading and the conversion run before the lock is taken, so threads wait for each other
 * only while the file is opened and written. A failed conversion or open drops the line silently.
 */
#include "app/launcher_log.h"


#include "core/text.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/text.h"

namespace {
constexpr std::wstring_view kSelfUpdateTag = L"[SELFUPDATE]";
constexpr const wchar_t* kUnknownError = L"Неизвестная ошибка";

// Keeps the last two decimal digits, zero-padded: 7 gives "07", 123 gives "23".
void twoDigits(std::wstring& out, int value) {
    out.push_back(static_cast<wchar_t>(L'0' + value / 10 % 10));
    out.push_back(static_cast<wchar_t>(L'0' + value % 10));
}
}  // namespace

std::wstring formatLogLine(int hour, int minute, int second, std::wstring_view text) {
    std::wstring line = L"[";
    twoDigits(line, hour);
    line.push_back(L':');
    twoDigits(line, minute);
    line.push_back(L':');
    twoDigits(line, second);
    line += L"] ";
    line += text;
    line += L"\r\n";
    return line;
}

void appendLog(LauncherLog& log, std::wstring_view text) {
    // The tag counts only at the very start of the text; a text shorter than the tag compares
    // unequal and is dropped while debug is off.
    if (!log.debug.load() && text.substr(0, kSelfUpdateTag.size()) != kSelfUpdateTag) return;
    try {
        const platform::LocalTime now = platform::localTime();
        std::string bytes;
        if (!platform::wideToUtf8(formatLogLine(now.hour, now.minute, now.second, text), bytes) || bytes.empty())
            return;
        // Declared before the file, so the file is closed before the lock is released.
        const platform::MutexLock guard(log.lock);
        platform::File file =
            platform::openFile(log.path, {platform::FileAccess::Append, platform::kShareRead | platform::kShareWrite,
                                          platform::FileCreate::OpenAlways, platform::kHintNone});
        if (file.isOpen()) platform::writeAll(file, bytes.data(), bytes.size());
    } catch (...) {
        // Out of memory while logging: the line is lost, the operation goes on.
    }
}

std::wstring errorMessageText(const char* text) { return errorText(text, kUnknownError, kUnknownError); }
