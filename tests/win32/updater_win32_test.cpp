// The updater against what only Windows (or Wine) does: a Launcher.exe that
// another process holds open, a read-only launcher.ini, and the whole
// self-update of a launcher from an update server.

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/md5.h"
#include "core/text.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/std_filesystem.h"
#include "support/file_holder.h"
#include "support/launcher_folder.h"
#include "support/test_http_server.h"

namespace {

namespace fs = std::filesystem;

using Lines = std::vector<std::string>;

// The release has to come from a second thread, because runUpdater blocks this one until the
// updater has ended. The elapsed time then proves that the updater waited for the hold instead of
// failing at the first refusal.
TEST(UpdaterModeWin32, ATargetHeldByAnotherProcessIsReplacedOnceItIsReleased) {
    LauncherFolder f;
    Holder holder(f.launcher);
    // What the updater meets: the target cannot be replaced while held.
    writeAllBytes(f.temp.path / "probe", bytesOf("probe"));
    // Without this probe a holder that held nothing would go unnoticed until the timing check, and
    // the cause would be hard to see.
    EXPECT_FALSE(platform::moveReplace(platform::widePath(f.temp.path / "probe"), f.wide(f.launcher)));
    EXPECT_TRUE(isInUseCode(platform::lastError())) << platform::lastError();

    std::thread releaser([&] {
        platform::sleepMs(2000);
        holder.release();
    });
    const std::uint64_t before = platform::monotonicMs();
    // Between the start of the thread and its join only EXPECT is used: an ASSERT would return
    // early, and destroying a std::thread that is still joinable ends the whole test program.
    EXPECT_EQ(f.runUpdater(kNoSuchProcess, 6), 0u);
    EXPECT_GE(platform::monotonicMs() - before, 2000u);
    releaser.join();

    EXPECT_EQ(digestOf(f.launcher), f.newImage);
    EXPECT_EQ(f.launcherVer(), 6);
    EXPECT_EQ(f.awaitStarts(1), Lines{"--cleanup-updater | " + utf8Path(f.updater) + " skip=0"});
    EXPECT_TRUE(f.log().empty());
    EXPECT_TRUE(f.boxes().empty());
}

// Exit code 2 stands for giving up. The run must leave everything usable: the new image still
// beside the launcher, LauncherVer still 1, and the launcher started again with the option that
// shows up as skip=1.
TEST(UpdaterModeWin32, ATargetThatStaysHeldIsGivenUpAndTheOldLauncherRestarted) {
    LauncherFolder f;
    Holder holder(f.launcher);
    // 150 attempts have 149 pauses between them, and 149 * 100 ms = 14900 ms is the least such a
    // run can take.
    const std::uint64_t before = platform::monotonicMs();
    EXPECT_EQ(f.runUpdater(kNoSuchProcess, 6), 2u);
    // 150 attempts 100 ms apart.
    EXPECT_GE(platform::monotonicMs() - before, 14900u);

    const Lines log = f.log();
    ASSERT_EQ(log.size(), 1u);
    const std::string text = logText(log[0]);
    // A refused replacement can come back as access denied (5) or as a sharing violation (32), so
    // both are accepted. The same text is then looked for in the message box, which ties the box
    // to the code that was logged.
    EXPECT_TRUE(text == "Launcher.exe всё ещё занят (Win32=5)" || text == "Launcher.exe всё ещё занят (Win32=32)")
        << log[0];
    EXPECT_EQ(f.boxes(), Lines{"error | Vornela PW — обновление лаунчера | Не удалось завершить самообновление "
                               "лаунчера.\\n\\n" + text + "\\n\\nФайл обновления оставлен рядом с Launcher.exe."
                               "\\nБудет запущена предыдущая версия лаунчера."});
    EXPECT_EQ(f.awaitStarts(1),
              Lines{"--cleanup-updater | " + utf8Path(f.updater) + " | --skip-self-update-once skip=1"});
    EXPECT_EQ(digestOf(f.newFile), f.newImage);
    EXPECT_EQ(f.launcherVer(), 1);
    EXPECT_TRUE(waitFor([&] { return !fs::exists(f.updater); }, 60));
}

// The files the system is asked to delete at the next start.
// PendingFileRenameOperations holds pairs of strings, source then target,
// the source an NT path ("\??\C:\..."); an empty target means delete.
std::vector<std::wstring> deletionsAtRestart() {
    // If the key cannot be opened the list is empty, and the test that searches it fails.
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"System\\CurrentControlSet\\Control\\Session Manager", 0, KEY_QUERY_VALUE,
                        &key) != ERROR_SUCCESS)
        return {};
    DWORD type = 0, size = 0;
    std::vector<wchar_t> value;
    // The first call passes no buffer and only learns the size in bytes. If the value does not
    // exist, the vector stays empty and the loop below never runs.
    if (::RegQueryValueExW(key, L"PendingFileRenameOperations", nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
        // One element more than the data needs: resize fills with zeros, so the strings read below
        // end inside the buffer even if the stored value lacks its final terminator.
        value.resize(size / sizeof(wchar_t) + 1);
        ::RegQueryValueExW(key, L"PendingFileRenameOperations", nullptr, &type,
                           reinterpret_cast<BYTE*>(value.data()), &size);
    }
    ::RegCloseKey(key);
    std::vector<std::wstring> files;
    for (std::size_t at = 0; at < value.size() && value[at] != L'\0';) {
        const std::wstring from(value.data() + at);
        at += from.size() + 1;
        const std::wstring to = at < value.size() ? std::wstring(value.data() + at) : std::wstring();
        at += to.size() + 1;
        if (to.empty()) files.push_back(from.starts_with(L"\\??\\") ? from.substr(4) : from);
    }
    return files;
}

TEST(UpdaterModeWin32, AnOldLauncherThatDoesNotEndLeavesTheCopyToTheRestart) {
    LauncherFolder f;
    TempDir scratch;
    fs::path stop;
    const std::uint32_t pid = startLauncherThatStays(scratch.path, stop);
    ASSERT_NE(pid, 0u);
    EXPECT_EQ(f.runUpdater(pid, 3), 4u);
    fs::remove(stop);

    // Nothing is started that could delete it once the updater has ended.
    EXPECT_TRUE(f.starts().empty());
    const std::vector<std::wstring> deletions = deletionsAtRestart();
    // Both sides are lowered before comparing, since Windows paths do not depend on case and the
    // registry may spell them differently.
    const std::wstring updater = asciiLower(f.wide(f.updater));
    EXPECT_TRUE(std::any_of(deletions.begin(), deletions.end(),
                            [&](const std::wstring& file) { return asciiLower(file) == updater; }))
        << toUtf8(updater);
    EXPECT_TRUE(waitFor([&] { return textLines(scratch.path / "stand-in-starts.txt").size() == 2; }, 60));
}

TEST(UpdaterModeWin32, ALauncherIniThatCannotBeReplacedGivesTheWarningAndBothOptions) {
    LauncherFolder f;
    // Read but not replaced: the version cannot be saved. (A read-only
    // attribute would do on Windows; Wine replaces such a file all the same.)
    Holder holder(f.ini);
    // The code is 0 although the save fails, because the launcher itself was replaced. The failure
    // shows only in the log, the warning box, the skip option and the LauncherVer that stays 1.
    EXPECT_EQ(f.runUpdater(kNoSuchProcess, 8), 0u);
    holder.release();

    EXPECT_EQ(f.awaitStarts(1),
              Lines{"--cleanup-updater | " + utf8Path(f.updater) + " | --skip-self-update-once skip=1"});
    const Lines log = f.log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(logText(log[0]), "Launcher.exe заменён, но не удалось сохранить LauncherVer в launcher.ini");
    EXPECT_EQ(f.boxes(),
              Lines{"warning | Vornela PW | Launcher.exe обновлён, но не удалось сохранить LauncherVer в launcher.ini."});
    EXPECT_EQ(digestOf(f.launcher), f.newImage);
    EXPECT_EQ(f.launcherVer(), 1);
    EXPECT_TRUE(waitFor([&] { return !fs::exists(f.updater); }, 60));
}

TEST(SelfUpdateWin32, ALauncherUpdatesItselfFromItsServer) {
    LauncherFolder f;
    TestHttpServer http;
    // The new image is read into the server before its file is removed below, so a finished update
    // can only have come through the download.
    http.put("/files/Launcher.exe", readAllBytes(f.newFile));
    // LauncherFile is written with a backslash, while the server offers the same file under
    // /files/Launcher.exe, so the launcher has to turn the separator round to find it.
    const std::string ini = "Version=1\r\nLauncherVer=2\r\nLauncherFile=files\\Launcher.exe\r\nLauncherMD5=" +
                            toUtf8(asciiLower(f.newImage)) + "\r\n";
    http.put("/version.ini", bytesOf(ini));
    LauncherSettings settings = loadSettings(f.wide(f.dir.path));
    settings.updateServers = {{1, L"Test", http.baseUrl()}};
    saveSettings(settings);
    fs::remove(f.newFile);  // the launcher downloads it

    // 999 is a value the check below rejects, so a code that was never filled in cannot pass for
    // success.
    std::uint32_t code = 999, pid = 0;
    ASSERT_TRUE(platform::runProcess(f.wide(f.launcher), {L"--stand-in-self-update"}, f.wide(f.dir.path),
                                     kProcessLimitMs, &code, &pid));
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(textLines(f.dir.path / "stand-in-status.txt"),
              (Lines{"Доступна новая версия лаунчера: 1 -> 2", "Загружаю новый Launcher.exe...",
                     "Новая версия лаунчера загружена. Перезапускаю Launcher.exe..."}));

    const Lines starts = f.awaitStarts(2);
    ASSERT_EQ(starts.size(), 2u);
    // The updater's copy carries the process id of the launcher that was run, which ties this
    // restart to that very run.
    EXPECT_TRUE(starts[1].starts_with("--cleanup-updater | ") &&
                starts[1].find("VornelaLauncherUpdater_" + std::to_string(pid) + "_") != std::string::npos)
        << starts[1];
    EXPECT_EQ(digestOf(f.launcher), f.newImage);
    EXPECT_EQ(f.launcherVer(), 2);
    EXPECT_FALSE(fs::exists(f.newFile));
    const std::string prefix = "--cleanup-updater | ";
    // What is left between the prefix and the 7 characters of " skip=0" is the path of the
    // updater's copy.
    const fs::path copy = platform::fsPath(fromUtf8(starts[1].substr(prefix.size(), starts[1].size() - prefix.size() - 7)));
    EXPECT_TRUE(waitFor([&] { return !fs::exists(copy); }, 60));
}

}  // namespace
