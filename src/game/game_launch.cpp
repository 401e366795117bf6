/*
 * Starts the configured client and tells whether it runs by comparing executable stems. launchGame
 * builds the path, checks that the file is there and starts it; gameIsRunning cuts the configured
 * name to its stem and passes it to the given test, by default isProcessRunning, which cuts each
 * process name the same way. No state is kept between calls.
 */
#include "game/game_launch.h"

#include <system_error>
#include <vector>

#include "core/error.h"
#include "core/text.h"
#include "core/virtual_path.h"
#include "platform/files.h"
#include "platform/process.h"

void launchGame(const LauncherSettings& settings) {
    const platform::Path exe =
        toLocalPath(platform::Path(settings.baseDir) / platform::Path(L"element"), settings.gameExecutable);
    const std::wstring exePath = platform::widePath(exe);
    const platform::PathKind kind = platform::pathKindOrThrow(exePath, "exists");
    // The text names the default place whatever gameExecutable says: it is
    // what the player is told to look for.
    if (kind == platform::PathKind::Missing) {
        constexpr const char* kNotFound = "element\\x64\\elementclient_64.exe not found";
        throw LauncherError(kNotFound,
                            ErrorDetail{ErrorKind::NotFound, kNotFound, platform::kErrorFileNotFound, 0, exePath});
    }
    const std::wstring workingDir = platform::widePath(exe.parent_path());
    if (!platform::startWindowsProgram(exePath, settings.gameArguments, workingDir)) {
        // Read at once, before another call can replace it; it picks the error kind and goes into
        // the detail.
        const std::uint32_t code = platform::lastError();
        throw LauncherError("cannot start game",
                            ErrorDetail{errorKindOfCode(code), "cannot start game", code, 0, exePath});
    }
}

std::wstring executableStem(std::wstring_view name) {
    const std::size_t slash = name.find_last_of(L"\\/");
    std::wstring_view file = slash == std::wstring_view::npos ? name : name.substr(slash + 1);
    // The folder has to go first: in "C:\x\a.exe" the drive's colon is already gone here, and the
    // cut at ":" leaves "a.exe" whole.
    file = file.substr(0, file.find(L':'));
    if (file == L"." || file == L"..") return std::wstring(file);
    const std::size_t dot = file.rfind(L'.');
    // A dot at the front begins the name, not an extension: ".exe" stays whole, while
    // "x64\elementclient_64.exe" gives "elementclient_64".
    if (dot == std::wstring_view::npos || dot == 0) return std::wstring(file);
    return std::wstring(file.substr(0, dot));
}

bool isProcessRunning(std::wstring_view stem) {
    std::vector<std::wstring> names;
    if (!platform::runningProcessNames(names)) return false;
    const std::wstring wanted = asciiLower(stem);
    for (const auto& name : names)
        if (asciiLower(executableStem(name)) == wanted) return true;
    return false;
}

bool gameIsRunning(const LauncherSettings& settings, GameClients clients, const ProcessRunningTest& processRunning) {
    const std::wstring configured = executableStem(settings.gameExecutable);
    // An empty name would match nothing real; the scan is not asked for it.
    if (!configured.empty() && processRunning(configured)) return true;
    return clients == GameClients::ConfiguredAndLegacy && processRunning(L"elementclient");
}
