// Starting the game and seeing programs run, with real processes: the test
// stub stands in for the game, as a native program and as a Windows one (run
// by Wine on Linux).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/text.h"
#include "game/game_launch.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/std_filesystem.h"
#include "support/error_of.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"
#include "update/launcher_service.h"

namespace {

// Checks the launcher's process detection and game start against copies of a stub program placed
// in temporary folders. Table tests pin how a path is cut to its stem and which running stems
// count as the game. The tests that start real processes create a stop file first, start the
// copied stub, poll until its effects show, and end through stopStubs. That order matters: a stub
// runs only while its stop file exists, and a folder can be cleared only once its programs have
// ended.
const std::filesystem::path kNativeStub = VORNELA_NATIVE_STUB;
const std::filesystem::path kWindowsStub = VORNELA_WINDOWS_STUB;

// A file that can't be opened gives an empty vector, so callers can poll before the stub has
// written it. Binary mode keeps any carriage return in the line, where a comparison would show it.
std::vector<std::string> lines(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Stops the stubs that wait for `stopFile`, then waits until `exe` can be
// deleted (on Windows only when no process runs it any more).
void stopStubs(const std::filesystem::path& stopFile, const std::filesystem::path& exe) {
    std::filesystem::remove(stopFile);
    EXPECT_TRUE(waitFor(
        [&] {
            std::error_code ec;
            // remove returns false both on failure and when the file is already gone, so the
            // exists check turns the second case into success. The error code overload keeps a
            // still locked file from throwing and ending the poll.
            return std::filesystem::remove(exe, ec) || !std::filesystem::exists(exe);
        },
        30));
}

TEST(ExecutableStem, FollowsTheFileSystemLibrary) {
    struct Case {
        const wchar_t* name;
        const wchar_t* stem;
    };
    // Only the last extension goes, so archive.tar.gz gives archive.tar, while a leading dot
    // belongs to the name. Both kinds of slash separate folders on every platform, and letter case
    // is kept.
    const Case cases[] = {
        {L"elementclient_64.exe", L"elementclient_64"},
        {L"C:\\Games\\PW\\element\\x64\\ELEMENTCLIENT_64.EXE", L"ELEMENTCLIENT_64"},
        {L"/usr/lib/wine/wine64", L"wine64"},
        {L"Z:\\tmp/mixed\\game.exe", L"game"},
        {L"elementclient_64_old.exe", L"elementclient_64_old"},
        {L"archive.tar.gz", L"archive.tar"},
        {L"trailing.", L"trailing"},
        {L".hidden", L".hidden"},
        {L".", L"."},
        {L"..", L".."},
        {L"game.exe:stream", L"game"},
        {L"", L""},
    };
    for (const auto& c : cases) EXPECT_EQ(executableStem(c.name), c.stem) << toUtf8(c.name);
}

TEST(GameIsRunning, MeansTheConfiguredExecutableAndTheOldClientOnlyWhereAsked) {
    struct Case {
        const wchar_t* executable;
        GameClients clients;
        std::vector<std::wstring> running;  // stems, as the process scan matches them
        bool expected;
    };
    // The legacy choice adds the stem elementclient to the configured one, compared whole:
    // elementclient_64_old matches neither. The last row reports an empty stem as running and
    // still expects false, so an empty setting never counts as a running game.
    const Case cases[] = {
        {L"x64\\elementclient_64.exe", GameClients::Configured, {L"elementclient_64"}, true},
        {L"x64\\elementclient_64.exe", GameClients::Configured, {L"elementclient"}, false},
        {L"x64\\elementclient_64.exe", GameClients::ConfiguredAndLegacy, {L"elementclient"}, true},
        {L"x64\\elementclient_64.exe", GameClients::ConfiguredAndLegacy, {L"elementclient_64_old"}, false},
        {L"bin/Другая Игра.exe", GameClients::Configured, {L"Другая Игра"}, true},
        {L"bin/Другая Игра.exe", GameClients::Configured, {L"elementclient_64"}, false},
        {L"bin/Другая Игра.exe", GameClients::ConfiguredAndLegacy, {L"elementclient"}, true},
        {L"", GameClients::Configured, {L""}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(toUtf8(c.executable) + (c.clients == GameClients::Configured ? "" : " +legacy"));
        LauncherSettings settings = defaultSettings();
        settings.gameExecutable = c.executable;
        // Takes the place of the process scan, so the table needs no real processes. It compares
        // exactly, including letter case.
        const auto running = [&](std::wstring_view stem) {
            return std::find(c.running.begin(), c.running.end(), stem) != c.running.end();
        };
        EXPECT_EQ(gameIsRunning(settings, c.clients, running), c.expected);
    }
}

TEST(ProcessScan, SeesARunningProgramByItsStemInAnyLetterCase) {
    TempDir dir;
    // A stem nothing else on the machine has, so that "not running" can be asserted.
    const std::string unique = "vornela_probe_" + std::to_string(platform::currentProcessId());
    const std::filesystem::path game = dir.path / "a" / "ELEMENTCLIENT_64.EXE";
    const std::filesystem::path other = dir.path / "b" / (unique + "_old.exe");
    const std::filesystem::path stop = dir.path / "stop";
    for (const auto& exe : {game, other}) {
        std::filesystem::create_directories(exe.parent_path());
        std::filesystem::copy_file(kNativeStub, exe);
    }
    // Must come before the starts: a stub that found no stop file would have nothing to wait for.
    writeAllBytes(stop, {});
    for (const auto& exe : {game, other})
        ASSERT_TRUE(platform::startProcess(platform::widePath(exe), {L"--until-removed", platform::widePath(stop)},
                                           platform::widePath(exe.parent_path())));

    // Polled because a new process may not be visible to the scan at once. Once it has been seen,
    // the other spelling can be checked without waiting.
    EXPECT_TRUE(waitFor([] { return isProcessRunning(L"elementclient_64"); }, 30));
    EXPECT_TRUE(isProcessRunning(L"ElementClient_64"));
    EXPECT_TRUE(waitFor([&] { return isProcessRunning(fromUtf8(unique + "_OLD")); }, 30));
    // Checked only after the longer name was seen, otherwise it would also pass because nothing
    // had started yet.
    EXPECT_FALSE(isProcessRunning(fromUtf8(unique)));  // a longer name is another program

    stopStubs(stop, game);
    // The one stop file ends both stubs, but stopStubs waits only for the first executable, so the
    // second is awaited here before the folder goes away.
    EXPECT_TRUE(waitFor([&] { return !isProcessRunning(fromUtf8(unique + "_old")); }, 30));
}

TEST(LaunchGame, StartsTheGameInItsFolderWithItsArguments) {
    TempDir dir;
    const std::filesystem::path x64 = dir.path / "element" / "x64";
    std::filesystem::create_directories(x64);
    std::filesystem::copy_file(kWindowsStub, x64 / "elementclient_64.exe");
    writeAllBytes(x64 / "stub-stop", {});

    LauncherSettings settings = defaultSettings();
    settings.baseDir = platform::widePath(dir.path);
    // The relative stub-stop is found only if the game starts in its own folder. Quotes join two
    // words into one argument, and the escaped quote reaches the game as say"hi.
    settings.gameArguments = L"--until-removed stub-stop -mode \"two words\" say\\\"hi";
    launchGame(settings);

    // Once seen under Wine: the file there but read empty a moment after the stub renamed it.
    std::vector<std::string> seen;
    // Six lines are the working folder followed by the five arguments. The exact count asserted
    // next also guards the indexing of seen[0] after a timeout.
    EXPECT_TRUE(waitFor([&] { return (seen = lines(x64 / "stub-started.txt")).size() >= 6; }, 60));
    ASSERT_EQ(seen.size(), 6u);
    // The game sees Windows paths (under Wine on Linux, on a drive letter).
    const std::string folder = "\\" + dir.path.filename().string() + "\\element\\x64";
    EXPECT_TRUE(seen[0].ends_with(folder)) << seen[0];
    EXPECT_EQ(std::vector<std::string>(seen.begin() + 1, seen.end()),
              (std::vector<std::string>{"--until-removed", "stub-stop", "-mode", "two words", "say\"hi"}));
    EXPECT_TRUE(isProcessRunning(L"elementclient_64"));

    stopStubs(x64 / "stub-stop", x64 / "elementclient_64.exe");
}

TEST(LaunchGame, AMissingGameIsNamedByItsUsualPlace) {
    TempDir dir;
    LauncherSettings settings = defaultSettings();
    settings.baseDir = platform::widePath(dir.path);
    const std::string expected = "element\\x64\\elementclient_64.exe not found";
    EXPECT_EQ(errorOf([&] { launchGame(settings); }), expected);
    // With the folder present but no executable in it, the message stays the same.
    std::filesystem::create_directories(dir.path / "element" / "x64");
    EXPECT_EQ(errorOf([&] { launchGame(settings); }), expected);
    // Even another configured executable is reported under the usual path, not its own.
    settings.gameExecutable = L"bin\\other.exe";
    EXPECT_EQ(errorOf([&] { launchGame(settings); }), expected);
}

}  // namespace
