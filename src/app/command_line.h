#pragma once
// The launcher's command line, read first by its entry point: updater mode
// (--self-update), removing the updater copy after a self-update
// (--cleanup-updater) and skipping the self-update for one run
// (--skip-self-update-once).

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// Exit codes of the command line itself; updater mode adds its own.
constexpr std::int32_t kExitBadArgumentCount = 10;
constexpr std::int32_t kExitBadUpdaterArgument = 11;

// Set by --skip-self-update-once and never cleared: the start-up check and
// the client update of this run leave the launcher as it is.
extern std::atomic<bool> skipSelfUpdateOnce;

struct CommandLineResult {
    std::int32_t exitCode = 0;
    bool stopNow = false;  // return exitCode at once: no mutex, no window
};

// Reads this process's command line. With --self-update it runs updater mode
// to its end and says stop; otherwise it starts the background deletion of
// an updater copy when asked, sets skipSelfUpdateOnce when asked, and says go
// on. Option names match in any letter case.
CommandLineResult parseCommandLine();
// The same for given arguments, the program name first.
CommandLineResult parseCommandLine(const std::vector<std::wstring>& arguments);

// Whether --cleanup-updater may delete this file: only an updater copy by
// its name ("VornelaLauncherUpdater_*.exe"), so that the option cannot be
// turned against any other file.
bool isUpdaterCopyName(const std::wstring& path);
