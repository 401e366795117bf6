#pragma once
// A launcher's folder for the updater tests, with real processes: the stand-in
// (tests/support/launcher_stand_in.cpp) as Launcher.exe, a newer build of it
// as Launcher.update.exe, launcher.ini, and an updater copy of the stand-in in
// a folder of its own.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "settings/settings.h"
#include "core/md5.h"
#include "core/text.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/std_filesystem.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

inline const std::filesystem::path kStandIn = VORNELA_STAND_IN;
constexpr std::uint32_t kProcessLimitMs = 120000;

// The file's lines without their line ends; none when it is missing.
inline std::vector<std::string> textLines(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(line);
    }
    return out;
}

inline std::string utf8Path(const std::filesystem::path& path) { return toUtf8(platform::widePath(path)); }

// Copies the stand-in, keeping it executable; `marker` makes it another
// build of the same program (bytes after the image change nothing).
inline void copyStandIn(const std::filesystem::path& to, const std::string& marker = {}) {
    std::filesystem::copy_file(kStandIn, to);
    if (marker.empty()) return;
    std::ofstream out(to, std::ios::binary | std::ios::app);
    out << marker;
}

inline std::wstring digestOf(const std::filesystem::path& file) {
    return LegacyFormat::md5HexFile(platform::enginePath(file));
}

// An old launcher that does not end until `stop` is removed: a copy of the
// stand-in started from `folder`. Its process id, 0 when it did not start.
inline std::uint32_t startLauncherThatStays(const std::filesystem::path& folder, std::filesystem::path& stop) {
    const std::filesystem::path old = folder / "old-launcher.exe";
    stop = folder / "stop";
    copyStandIn(old);
    writeAllBytes(stop, {});
    std::uint32_t pid = 0;
    if (!platform::startProcess(platform::widePath(old), {L"--stand-in-until-removed", platform::widePath(stop)},
                                platform::widePath(folder), &pid))
        return 0;
    return pid;
}

// A process id that no process has: what the updater is given when the old
// launcher has ended before it looked (the id of an ended process would do
// as well, but Wine hands such ids out again at once).
constexpr std::uint32_t kNoSuchProcess = 0xFFFFFFFCu;

struct LauncherFolder {
    LauncherFolder() {
        copyStandIn(launcher);
        copyStandIn(newFile, "a newer launcher");
        oldImage = digestOf(launcher);
        newImage = digestOf(newFile);
        loadSettings(platform::widePath(dir.path));  // LauncherVer 1
        copyStandIn(updater);
    }
    // The processes started from here may still be ending.
    ~LauncherFolder() {
        waitFor(
            [&] {
                std::error_code ec;
                std::filesystem::remove(launcher, ec);
                return !std::filesystem::exists(launcher);
            },
            30);
    }
    LauncherFolder(const LauncherFolder&) = delete;
    LauncherFolder& operator=(const LauncherFolder&) = delete;

    std::wstring wide(const std::filesystem::path& p) const { return platform::widePath(p); }

    // Runs the updater copy as the launcher starts it; its exit code.
    std::uint32_t runUpdater(const std::wstring& pid, const std::wstring& version) const {
        return runUpdaterWith({L"--self-update", pid, wide(launcher), wide(newFile), wide(ini), version});
    }
    std::uint32_t runUpdater(std::uint32_t pid, std::int32_t version) const {
        return runUpdater(decimal(pid), decimal(version));
    }
    std::uint32_t runUpdaterWith(const std::vector<std::wstring>& arguments) const {
        std::uint32_t code = 999;
        EXPECT_TRUE(platform::runProcess(wide(updater), arguments, wide(dir.path), kProcessLimitMs, &code));
        return code;
    }

    std::vector<std::string> starts() const { return textLines(dir.path / "stand-in-starts.txt"); }
    // Waits until the stand-ins started here have recorded `count` starts.
    std::vector<std::string> awaitStarts(std::size_t count) const {
        waitFor([&] { return starts().size() >= count; }, 60);
        return starts();
    }
    std::vector<std::string> boxes() const { return textLines(dir.path / "stand-in-boxes.txt"); }
    std::vector<std::string> log() const { return textLines(dir.path / "launcher-selfupdate.log"); }
    std::int32_t launcherVer() const {
        return settingsFromMap(readSettingsFile(wide(ini))).LauncherVer;
    }

    TempDir dir, temp;
    std::filesystem::path launcher = dir.path / "Launcher.exe";
    std::filesystem::path newFile = dir.path / "Launcher.update.exe";
    std::filesystem::path ini = dir.path / "launcher.ini";
    std::filesystem::path updater = temp.path / "VornelaLauncherUpdater_1_2.exe";
    // Digests of the two builds (whole images would fill a failure's report).
    std::wstring oldImage, newImage;
};

// The text of a launcher-selfupdate.log line after its "[Y-M-D H:M] " stamp
// (numbers without leading zeros), or "<no stamp>".
inline std::string logText(const std::string& line) {
    static const std::regex stamp(
        R"(^\[[0-9]{4}-([1-9]|1[0-2])-([1-9]|[12][0-9]|3[01]) ([0-9]|1[0-9]|2[0-3]):([0-9]|[1-5][0-9])\] )");
    std::smatch match;
    if (!std::regex_search(line, match, stamp)) return "<no stamp>";
    return match.suffix();
}
