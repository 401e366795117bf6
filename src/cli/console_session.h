#pragma once
// What every engine command of the console front end shares: the settings of
// the chosen folder, the launcher log, the service whose status lines go to
// stdout as they come, and a one-line progress bar on a terminal's stderr.

#include <string>

#include "app/launcher_log.h"
#include "app/operations.h"
#include "cli/progress_line.h"
#include "settings/settings.h"
#include "update/launcher_service.h"

// The settings of `folder` for one command; a launcher.ini that could not be
// read is said on stderr and in launcher.log. `debug` turns diagnostic
// logging on for this run only.
LauncherSettings loadConsoleSettings(const std::wstring& folder, bool debug, SettingsLoad mode);

struct ConsoleSession {
    ConsoleSession(const std::wstring& folder, bool debug, SettingsLoad mode = SettingsLoad::WriteBack,
                   unsigned connections = kDefaultConnections);

    // Prints a line to stdout without tearing the progress bar.
    void print(const std::wstring& text);

    std::wstring lastLine;
    LauncherSettings settings;
    LauncherLog log;
    ProgressLine bar;
    LauncherService service;
    FrontEnd frontEnd;
};
