#pragma once
// What every engine command of the console front end shares: the settings of
// the chosen folder, the launcher log, the service whose status lines go to
// stdout as they come, and a one-line progress bar on a terminal's stderr.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/launcher_log.h"
#include "app/operations.h"
#include "settings/settings.h"
#include "update/launcher_service.h"

// The bar: files done, the bytes of the file coming now, the speed over the
// last second and the time the run still needs. A file can take minutes, so
// while a run goes a ticker thread redraws it a few times a second, not only
// when a file completes. All output to the terminal goes through here, under
// one lock, so a status line and a redraw never share a line or tear.
class ProgressLine {
public:
    explicit ProgressLine(bool enabled) : enabled_(enabled) {}
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // done of total files completed; the first call of a run starts the ticker.
    void update(std::int32_t done, std::int32_t total);
    // A status line on stdout, with the bar taken away and drawn again below it.
    void print(const std::wstring& line);
    // After the last status line: the ticker stops and the bar stays as it ended.
    void finish();

private:
    struct Sample {
        std::uint64_t ms, bytes;
    };
    void tick();
    void sampleLocked(std::uint64_t now);
    void drawLocked(std::uint64_t now);
    void stopTicker();

    const bool enabled_;
    std::mutex mutex_;  // held for every terminal write and every field below
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread ticker_;
    bool shown_ = false;
    std::int32_t done_ = 0, total_ = 0;
    std::uint64_t runStartMs_ = 0;
    std::uint64_t fileStartBytes_ = 0;
    std::deque<Sample> samples_;
    double bytesPerSecond_ = 0;
};

// The settings of `folder` for one command; a launcher.ini that could not be
// read is said on stderr and in launcher.log. `debug` turns diagnostic
// logging on for this run only.
LauncherSettings loadConsoleSettings(const std::wstring& folder, bool debug, SettingsLoad mode);

struct ConsoleSession {
    ConsoleSession(const std::wstring& folder, bool debug, SettingsLoad mode = SettingsLoad::WriteBack);

    // Prints a line to stdout without tearing the progress bar.
    void print(const std::wstring& text);

    std::wstring lastLine;
    LauncherSettings settings;
    LauncherLog log;
    ProgressLine bar;
    LauncherService service;
    FrontEnd frontEnd;
};
