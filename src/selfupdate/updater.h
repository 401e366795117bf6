#pragma once
// The updater: a copy of the running launcher in the temporary folder that
// waits for the launcher to end, moves Launcher.update.exe over it, records
// the new version in launcher.ini and starts the new launcher. A running
// executable cannot overwrite itself, hence the copy.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/clock.h"

// How long the updater waits for the old launcher, and how hard it tries to
// replace a file that a virus scanner or the ending launcher still holds.
constexpr std::uint32_t kUpdaterWaitMs = 45000;
constexpr std::uint32_t kUpdaterGonePauseMs = 500;
constexpr int kReplaceAttempts = 150;
constexpr std::uint32_t kReplacePauseMs = 100;

// Exit codes of updater mode.
constexpr int kUpdaterDone = 0;
constexpr int kUpdaterReplaceFailed = 2;  // the old launcher was started again
constexpr int kUpdaterNotStarted = 3;     // replaced, but the new launcher did not start
constexpr int kUpdaterOldRunning = 4;     // the old launcher did not end

// Copies the running launcher to temporaryUpdaterPath and starts the copy in
// updater mode for `newFile` and `version`; does not wait for it. False with
// the reason (Russian, for the status line) when nothing was started. Raises
// the FileSystemError "exists" when the new file cannot even be looked for.
bool startUpdater(const std::wstring& newFile, std::int32_t version, std::wstring& reason);

// Updater mode, from the command line the launcher gave its copy. Returns
// the exit code (kUpdater*). Reports through launcher-selfupdate.log beside
// the launcher and through message boxes.
int runUpdaterMode(std::uint32_t launcherPid, const std::wstring& launcherPath, const std::wstring& newFile,
                   const std::wstring& settingsPath, std::int32_t version);

// Moves `source` over `target`, retrying while the target is in use (codes
// 5, 32, 33, 1224) up to kReplaceAttempts times. False with the reason.
bool replaceLauncherFile(const std::wstring& source, const std::wstring& target, std::wstring& reason);

// Appends one line to launcher-selfupdate.log in the launcher's folder;
// silently nothing when the file cannot be opened.
void appendSelfUpdateLog(const std::wstring& launcherPath, const std::wstring& text);
// "[2025-2-3 9:5] text" + CR LF: local time, no leading zeros, no seconds.
std::wstring selfUpdateLogLine(const platform::LocalTime& time, const std::wstring& text);

// "VornelaLauncherUpdater_<pid>_<ticks>.exe" in the user's temporary folder;
// empty when that folder cannot be read.
std::wstring temporaryUpdaterPath();

// Starts `executable` with the command line quoteArgument(executable) + " " +
// `arguments` (no blank when there are none) in `workingDir`; `flags` are
// platform::StartFlags. Does not wait.
bool startProcess(const std::wstring& executable, const std::wstring& arguments, const std::wstring& workingDir,
                  unsigned flags);

// Encloses the text in double quotes so that CommandLineToArgvW gives it back
// unchanged: backslashes before a quote and at the end are doubled and each
// quote is escaped; all other characters stay as they are.
std::wstring quoteArgument(std::wstring_view text);
