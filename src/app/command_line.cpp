#include "app/command_line.h"

#include <exception>
#include <system_error>

#include "core/text.h"
#include "core/work_queue.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/process.h"
#include "selfupdate/updater.h"

std::atomic<bool> skipSelfUpdateOnce{false};

namespace {

constexpr int kCleanupAttempts = 60;
constexpr std::uint32_t kCleanupPauseMs = 250;

bool isOption(const std::wstring& argument, std::wstring_view name) { return asciiLower(argument) == name; }

// As the C library reads an unsigned number: blanks, then digits, the rest
// ignored. A minus sign, which the C library would wrap around, is refused.
bool parseLeadingUint32(std::wstring_view text, std::uint32_t& out) {
    std::size_t i = 0;
    while (i < text.size() && isWideSpace(text[i])) ++i;
    if (i < text.size() && text[i] == L'+') ++i;
    std::uint64_t value = 0;
    const std::size_t first = i;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        value = value * 10 + static_cast<std::uint64_t>(text[i] - L'0');
        if (value > 0xFFFFFFFFull) return false;
    }
    if (i == first) return false;
    out = static_cast<std::uint32_t>(value);
    return true;
}

// The updater may still be ending when the new launcher starts, so its
// file is tried a while, on the process's background queue: it lives until
// the process ends, whose teardown stops the attempts and joins the worker.
// Without a worker the copy stays in the temporary folder; the launcher
// starts all the same.
void deleteInBackground(const std::wstring& path) {
    static WorkQueue background(1, 1);
    background.schedule([path](unsigned, const CancelFlag* stop) {
        for (int attempt = 1; attempt <= kCleanupAttempts && !isCancelled(stop); ++attempt) {
            if (platform::deleteFile(path)) return;
            const std::uint32_t code = platform::lastError();
            if (code == platform::kErrorFileNotFound || code == platform::kErrorPathNotFound) return;
            if (attempt < kCleanupAttempts) platform::sleepMs(kCleanupPauseMs);
        }
    });
}

CommandLineResult updaterMode(const std::vector<std::wstring>& arguments) {
    if (arguments.size() != 7) return {kExitBadArgumentCount, true};
    std::uint32_t pid = 0;
    std::int32_t version = 0;
    if (!parseLeadingUint32(arguments[2], pid) || !parseLeadingInt32(arguments[6], version))
        return {kExitBadUpdaterArgument, true};
    try {
        return {runUpdaterMode(pid, arguments[3], arguments[4], arguments[5], version), true};
    } catch (...) {
        return {kExitBadUpdaterArgument, true};
    }
}

}  // namespace

bool isUpdaterCopyName(const std::wstring& path) {
    // Either separator ends a folder: a name never holds one on Windows.
    const std::size_t slash = path.find_last_of(L"\\/");
    const std::wstring name = asciiLower(slash == std::wstring::npos ? path : path.substr(slash + 1));
    return name.size() > 27 && name.starts_with(L"vornelalauncherupdater_") && name.ends_with(L".exe");
}

CommandLineResult parseCommandLine(const std::vector<std::wstring>& arguments) {
    if (arguments.size() >= 2 && isOption(arguments[1], L"--self-update")) return updaterMode(arguments);
    if (arguments.size() >= 3 && isOption(arguments[1], L"--cleanup-updater") && !arguments[2].empty() &&
        isUpdaterCopyName(arguments[2]))
        deleteInBackground(arguments[2]);
    for (std::size_t i = 1; i < arguments.size(); ++i)
        if (isOption(arguments[i], L"--skip-self-update-once")) skipSelfUpdateOnce = true;
    return {};
}

CommandLineResult parseCommandLine() {
    std::vector<std::wstring> arguments;
    if (!platform::processArguments(arguments)) return {};
    return parseCommandLine(arguments);
}
