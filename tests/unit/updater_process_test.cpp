// Updater mode as the launcher runs it: separate processes for the old
// launcher, the updater copy and the new launcher, all of them the stand-in.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/text.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/std_filesystem.h"
#include "support/launcher_folder.h"

namespace {

namespace fs = std::filesystem;

using Lines = std::vector<std::string>;

TEST(UpdaterMode, WaitsForTheOldLauncherThenReplacesRecordsAndStartsTheNewOne) {
    LauncherFolder f;
    TempDir scratch;
    const fs::path old = scratch.path / "old-launcher.exe", stop = scratch.path / "stop";
    copyStandIn(old);
    // The file must exist before the process starts, because its removal is the signal to end.
    writeAllBytes(stop, {});
    std::uint32_t pid = 0;
    // The old launcher records its start and its end beside the launcher, so
    // the order of the lines shows whether the updater waited for it.
    ASSERT_TRUE(platform::startProcess(platform::widePath(old), {L"--stand-in-until-removed", platform::widePath(stop)},
                                       platform::widePath(f.dir.path), &pid));
    // Makes sure the old launcher is up and has written its first record before the updater sees
    // its pid and the three seconds begin.
    ASSERT_TRUE(waitFor([&] { return f.starts().size() == 1; }, 60));
    // Long enough for an updater that did not wait to have started the new
    // launcher well before.
    std::thread closer([&] {
        platform::sleepMs(3000);
        fs::remove(stop);
    });
    // An EXPECT, not an ASSERT: a return from here would destroy a thread that is still joinable,
    // which terminates the whole test program.
    EXPECT_EQ(f.runUpdater(pid, 7), 0u);
    closer.join();

    // A record is the arguments joined by " | ", then the skip flag. The new launcher is told
    // where the updater copy lies so that it can delete it; the updater cannot delete its own
    // running file.
    EXPECT_EQ(f.awaitStarts(3), (Lines{"--stand-in-until-removed | " + utf8Path(stop) + " skip=0", "ended",
                                       "--cleanup-updater | " + utf8Path(f.updater) + " skip=0"}));
    EXPECT_EQ(digestOf(f.launcher), f.newImage);
    // The update is moved, not copied, so nothing is left under its old name.
    EXPECT_FALSE(fs::exists(f.newFile));
    EXPECT_EQ(f.launcherVer(), 7);
    // The new launcher deletes the updater copy once the updater has ended.
    EXPECT_TRUE(waitFor([&] { return !fs::exists(f.updater); }, 60));
    EXPECT_TRUE(f.log().empty());
    EXPECT_TRUE(f.boxes().empty());
}

// With a pid that belongs to no process there is nothing to wait on, so the updater pauses for a
// fixed time instead. Only the lower bound of 500 ms is checked, since starting a process adds
// time of its own.
TEST(UpdaterMode, AnOldLauncherAlreadyGoneGetsHalfASecondThenTheReplacement) {
    LauncherFolder f;
    const std::uint64_t before = platform::monotonicMs();
    EXPECT_EQ(f.runUpdater(kNoSuchProcess, 3), 0u);
    EXPECT_GE(platform::monotonicMs() - before, 500u);
    EXPECT_EQ(f.awaitStarts(1), Lines{"--cleanup-updater | " + utf8Path(f.updater) + " skip=0"});
    EXPECT_EQ(digestOf(f.launcher), f.newImage);
    EXPECT_EQ(f.launcherVer(), 3);
    EXPECT_TRUE(waitFor([&] { return !fs::exists(f.updater); }, 60));
}

// When the move fails, the old image and the stored version 1 must stay as they were and the
// player must still get a launcher. That launcher receives both options: one to remove the updater
// copy, one that sets its skip flag to 1.
TEST(UpdaterMode, AFailedReplacementRestartsTheOldLauncherOnceWithoutSelfUpdateAndItRemovesTheCopy) {
    LauncherFolder f;
    // The download is gone: the move fails at once, with no retries.
    fs::remove(f.newFile);
    // This 2 is the updater's own exit code for a failed replacement. The "Win32=2" in the log
    // below is the system's code for a file not found; that the two are equal is chance.
    EXPECT_EQ(f.runUpdater(kNoSuchProcess, 3), 2u);

    EXPECT_EQ(f.awaitStarts(1),
              Lines{"--cleanup-updater | " + utf8Path(f.updater) + " | --skip-self-update-once skip=1"});
    const Lines log = f.log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(logText(log[0]), "Не удалось заменить Launcher.exe (Win32=2)");
    // A box is recorded on one line as kind, title and text, with its line breaks written out as a
    // backslash and an n. The text carries the same reason as the log line.
    EXPECT_EQ(f.boxes(), Lines{"error | Vornela PW — обновление лаунчера | Не удалось завершить самообновление "
                               "лаунчера.\\n\\nНе удалось заменить Launcher.exe (Win32=2)\\n\\nФайл обновления "
                               "оставлен рядом с Launcher.exe.\\nБудет запущена предыдущая версия лаунчера."});
    EXPECT_EQ(digestOf(f.launcher), f.oldImage);
    EXPECT_EQ(f.launcherVer(), 1);
    EXPECT_TRUE(waitFor([&] { return !fs::exists(f.updater); }, 60));
}

// The replacement itself worked, so the exit code stays 0 and the new launcher is started. The
// stored version could not be raised, though, so it is started with the skip option, and the
// player gets a warning instead of an error.
TEST(UpdaterMode, AVersionThatCannotBeRecordedIsReportedAndTheNewLauncherSkipsItsSelfUpdate) {
    LauncherFolder f;
    // launcher.ini cannot be read: a folder stands in its place.
    fs::remove(f.ini);
    fs::create_directory(f.ini);
    EXPECT_EQ(f.runUpdater(kNoSuchProcess, 4), 0u);

    EXPECT_EQ(f.awaitStarts(1),
              Lines{"--cleanup-updater | " + utf8Path(f.updater) + " | --skip-self-update-once skip=1"});
    EXPECT_EQ(digestOf(f.launcher), f.newImage);
    const Lines log = f.log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(logText(log[0]), "Launcher.exe заменён, но не удалось сохранить LauncherVer в launcher.ini");
    EXPECT_EQ(f.boxes(),
              Lines{"warning | Vornela PW | Launcher.exe обновлён, но не удалось сохранить LauncherVer в launcher.ini."});
    EXPECT_TRUE(waitFor([&] { return !fs::exists(f.updater); }, 60));
}

TEST(UpdaterMode, ANewLauncherThatDoesNotStartIsReportedWithItsCode) {
    LauncherFolder f;
    // A directory moved over Launcher.exe replaces it but cannot be started.
    fs::remove(f.newFile);
    fs::create_directory(f.newFile);
    // Frees the name first, because a directory cannot be moved onto an existing file.
    fs::remove(f.launcher);
    const std::uint32_t code = f.runUpdater(kNoSuchProcess, 5);
    EXPECT_EQ(code, 3u);
    EXPECT_TRUE(fs::is_directory(f.launcher));
    const Lines log = f.log();
    ASSERT_EQ(log.size(), 1u);
    // Only the start of the line is compared, as the code for a failed start is left to the
    // system.
    EXPECT_TRUE(logText(log[0]).starts_with("Новая версия не запустилась (Win32=")) << log[0];
    EXPECT_EQ(f.boxes(), Lines{"warning | Vornela PW | Лаунчер обновлён, но автоматически запустить новую версию не "
                               "удалось.\\nЗапустите Launcher.exe вручную."});
    // The version is stored before the start is tried, so a failed start does not undo the update:
    // 5 stays on record.
    EXPECT_EQ(f.launcherVer(), 5);
    fs::remove(f.launcher);
}

// This test really takes 45 seconds. The old launcher keeps its records in `scratch`, so an empty
// f.starts() means that nothing was started from the launcher's folder. The update file stays
// where it was, ready for another try.
TEST(UpdaterMode, AnOldLauncherThatDoesNotEndIsGivenUpAfter45SecondsAndThePlayerTold) {
    LauncherFolder f;
    TempDir scratch;
    fs::path stop;
    const std::uint32_t pid = startLauncherThatStays(scratch.path, stop);
    ASSERT_NE(pid, 0u);
    const std::uint64_t before = platform::monotonicMs();
    EXPECT_EQ(f.runUpdater(pid, 3), 4u);
    EXPECT_GE(platform::monotonicMs() - before, 45000u);
    // Lets the old launcher end before the ASSERT below, whose early return would otherwise leave
    // it running.
    fs::remove(stop);

    const Lines log = f.log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(logText(log[0]), "Основной процесс не завершился за 45 секунд");
    // The window is gone, so without the box the launcher would vanish
    // without a word.
    EXPECT_EQ(f.boxes(), Lines{"error | Vornela PW — обновление лаунчера | Не удалось обновить лаунчер: предыдущая "
                               "версия не закрылась.\\n\\nОсновной процесс не завершился за 45 секунд\\n\\n"
                               "Запустите Launcher.exe ещё раз."});
    EXPECT_TRUE(f.starts().empty());
    EXPECT_EQ(digestOf(f.launcher), f.oldImage);
    EXPECT_EQ(digestOf(f.newFile), f.newImage);
    // Two lines are its start and its end. Waiting for both keeps `scratch` in place until the
    // process has written its last record.
    EXPECT_TRUE(waitFor([&] { return textLines(scratch.path / "stand-in-starts.txt").size() == 2; }, 60));
}

// Code 10 means a wrong number of arguments, 11 a number that cannot be used. Six is the right
// count: option, pid, launcher, new file, ini and version. The option is recognised in any letter
// case. The pid is unsigned, so 4294967296 is the first value too large; the version is signed, so
// 2147483648 is already out of range.
TEST(CommandLine, AWrongUpdaterCommandLineEndsWithItsCodeAndStartsNothing) {
    LauncherFolder f;
    const std::wstring launcher = f.wide(f.launcher), newFile = f.wide(f.newFile), ini = f.wide(f.ini);
    const struct {
        const char* name;
        std::vector<std::wstring> arguments;
        std::uint32_t code;
    } cases[] = {
        {"five arguments", {L"--SELF-UPDATE", L"1", L"a", L"b", L"c"}, 10},
        {"seven arguments", {L"--self-update", L"1", launcher, newFile, ini, L"5", L"6"}, 10},
        {"only the option", {L"--Self-Update"}, 10},
        {"a pid that is no number", {L"--self-update", L"x", launcher, newFile, ini, L"5"}, 11},
        {"a negative pid", {L"--self-update", L"-1", launcher, newFile, ini, L"5"}, 11},
        {"a pid beyond 32 bits", {L"--self-update", L"4294967296", launcher, newFile, ini, L"5"}, 11},
        {"a version that is no number", {L"--self-update", L"1", launcher, newFile, ini, L"v5"}, 11},
        {"a version beyond 32 bits", {L"--self-update", L"1", launcher, newFile, ini, L"2147483648"}, 11},
    };
    for (const auto& c : cases) EXPECT_EQ(f.runUpdaterWith(c.arguments), c.code) << c.name;
    EXPECT_TRUE(f.starts().empty());
    EXPECT_TRUE(f.log().empty());
    // The cases share one folder and most name its real files, so a single check at the end shows
    // that none of them got as far as replacing anything.
    EXPECT_EQ(digestOf(f.launcher), f.oldImage);
    EXPECT_EQ(digestOf(f.newFile), f.newImage);
}

// Options are matched whole and in any letter case, but recorded as they were typed.
// "--self-update-later" is therefore an ordinary argument, and "--cleanup-updater" without a path
// still starts normally. With no arguments the record is just " skip=0", with the space in front.
TEST(CommandLine, AnOrdinaryStartNotesTheSkipOptionAnywhereAndCleansUpTheCopy) {
    LauncherFolder f;
    const struct {
        std::vector<std::wstring> arguments;
        std::string recorded;
    } cases[] = {
        {{}, " skip=0"},
        {{L"--skip-self-update-once"}, "--skip-self-update-once skip=1"},
        {{L"--cleanup-updater"}, "--cleanup-updater skip=0"},
        {{L"--other", L"--SKIP-Self-Update-Once"}, "--other | --SKIP-Self-Update-Once skip=1"},
        {{L"--cleanup-updater", f.wide(f.updater), L"--skip-self-update-once"},
         "--cleanup-updater | " + utf8Path(f.updater) + " | --skip-self-update-once skip=1"},
        {{L"--self-update-later"}, "--self-update-later skip=0"},
    };
    Lines expected;
    for (const auto& c : cases) {
        // 999 is a value no case expects, so a code that was never filled in cannot pass for
        // success.
        std::uint32_t code = 999;
        EXPECT_TRUE(platform::runProcess(f.wide(f.launcher), c.arguments, f.wide(f.dir.path), kProcessLimitMs, &code));
        EXPECT_EQ(code, 0u) << c.recorded;
        expected.push_back(c.recorded);
    }
    EXPECT_EQ(f.starts(), expected);
    EXPECT_FALSE(fs::exists(f.updater));
}

TEST(StartUpdater, HandsOverToACopyInTheTemporaryFolderThatTheNewLauncherRemoves) {
    LauncherFolder f;
    std::uint32_t code = 999, pid = 0;
    ASSERT_TRUE(platform::runProcess(f.wide(f.launcher), {L"--stand-in-start-updater", f.wide(f.newFile), L"9"},
                                     f.wide(f.dir.path), kProcessLimitMs, &code, &pid));
    EXPECT_EQ(code, 0u) << testing::PrintToString(textLines(f.dir.path / "stand-in-status.txt"));

    const Lines starts = f.awaitStarts(2);
    ASSERT_EQ(starts.size(), 2u);
    const std::string prefix = "--cleanup-updater | ";
    // Must hold before the path is cut out below: on a shorter record the unsigned subtraction
    // would wrap.
    ASSERT_TRUE(starts[1].starts_with(prefix) && starts[1].ends_with(" skip=0")) << starts[1];
    // Drops the 20 characters of the prefix and the 7 of " skip=0", which leaves the path alone.
    const fs::path copy = platform::fsPath(fromUtf8(starts[1].substr(prefix.size(), starts[1].size() - prefix.size() - 7)));
    EXPECT_EQ(copy, platform::fsPath(platform::temporaryFolder()) / copy.filename());
    // The pid in the name is that of the launcher that made the copy, not of the updater.
    EXPECT_TRUE(copy.filename().string().starts_with("VornelaLauncherUpdater_" + std::to_string(pid) + "_"))
        << copy.string();
    EXPECT_EQ(digestOf(f.launcher), f.newImage);
    EXPECT_FALSE(fs::exists(f.newFile));
    EXPECT_EQ(f.launcherVer(), 9);
    EXPECT_TRUE(waitFor([&] { return !fs::exists(copy); }, 60));
    EXPECT_TRUE(f.log().empty());
}

}  // namespace
