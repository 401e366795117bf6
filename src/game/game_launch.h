#pragma once
// Starting the game client and finding out whether it runs.

#include <string>
#include <string_view>

#include "settings/settings.h"

// Starts baseDir\element\<gameExecutable> with gameArguments in its own
// folder and does not wait for it. Raises LauncherError
// "element\x64\elementclient_64.exe not found" or "cannot start game", or
// the filesystem_error "exists" when the file's status cannot be read.
void launchGame(const LauncherSettings& settings);

// True when a running process's executable has this stem, ignoring ASCII
// case. Never raises: a process list that cannot be had counts as no match.
bool isProcessRunning(std::wstring_view stem);

// The stem of an executable name as std::filesystem gives it on Windows: the
// part after the last "\" or "/", cut at a ":", without its last extension.
std::wstring executableStem(std::wstring_view name);
