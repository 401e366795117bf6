#pragma once
// Starting the game client and finding out whether it runs.

#include <functional>
#include <string>
#include <string_view>

#include "settings/settings.h"

// Starts baseDir\element\<gameExecutable> with gameArguments in its own
// folder and does not wait for it. Raises LauncherError
// "element\x64\elementclient_64.exe not found" or "cannot start game", or
// the FileSystemError "exists" when the file's status cannot be read.
void launchGame(const LauncherSettings& settings);

// True when a running process's executable has this stem, ignoring ASCII
// case. Never raises: a process list that cannot be had counts as no match.
bool isProcessRunning(std::wstring_view stem);

// Whether a process with this executable stem runs; isProcessRunning, or a
// test's own answer.
using ProcessRunningTest = std::function<bool(std::wstring_view stem)>;

// Which programs count as the game: the configured one, or also the old
// 32-bit client "elementclient" (the archive recovery refuses to touch the
// archives while either runs).
enum class GameClients { Configured, ConfiguredAndLegacy };

// True while the game runs: a process whose executable has the stem of
// settings.gameExecutable (or, when asked, "elementclient"), ignoring ASCII
// case. Never raises. Any thread.
bool gameIsRunning(const LauncherSettings& settings, GameClients clients = GameClients::Configured,
                   const ProcessRunningTest& processRunning = isProcessRunning);

// The stem of an executable name as std::filesystem gives it on Windows: the
// part after the last "\" or "/", cut at a ":", without its last extension.
std::wstring executableStem(std::wstring_view name);
