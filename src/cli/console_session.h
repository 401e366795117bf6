#pragma once
// What every engine command of the console front end shares: the settings of
// the chosen folder, the launcher log, the service whose status lines go to
// stdout as they come, and a one-line progress bar on a terminal's stderr.

#include <cstdint>
#include <optional>
#include <string>

#include "app/launcher_log.h"
#include "app/operations.h"
#include "settings/settings.h"
#include "update/launcher_service.h"

class ProgressLine {
public:
    explicit ProgressLine(bool enabled) : enabled_(enabled) {}
    void update(std::int32_t done, std::int32_t total);
    // Before a status line is printed, so the two never share a line.
    void clear();
    void redraw();
    // After the last status line: the bar stays as it ended.
    void finish();

private:
    bool enabled_;
    bool shown_ = false;
    std::int32_t done_ = 0, total_ = 0;
    std::uint64_t sampleBytes_ = 0, sampleMs_ = 0;
    double bytesPerSecond_ = 0;
};

struct ConsoleSession {
    // `debug` turns diagnostic logging on for this run only.
    ConsoleSession(const std::wstring& folder, bool debug);

    // Prints a line to stdout without tearing the progress bar.
    void print(const std::wstring& text);

    std::wstring lastLine;
    LauncherSettings settings;
    LauncherLog log;
    ProgressLine bar;
    LauncherService service;
    FrontEnd frontEnd;
};
