// The updater's pieces that need no second process: quoting, the log, the
// retried replacement, the temporary copy's name, the clean-up option.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "core/text.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/std_filesystem.h"
#include "selfupdate/updater.h"
#include "support/fault_guard.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace {

namespace fs = std::filesystem;

// Builds a command line as it is handed to a new process and splits it again. The list holds what
// breaks simple quoting: an empty argument, spaces, a tab, backslashes at the end, and quotes with
// backslashes before them. One slip would shift or merge the arguments after it, so the whole list
// is compared.
TEST(QuoteArgument, SplitsBackUnchanged) {
    const std::vector<std::wstring> arguments = {
        L"plain",
        L"",
        L"C:\\Program Files\\Vornela PW\\Launcher.exe",
        L"C:\\Program Files\\Vornela PW\\",
        L"C:\\Игры\\Vornela PW\\launcher.ini",
        L"trailing\\\\",
        L"say \"hi\"",
        L"back\\\"quote",
        L"two\\\\\"quotes\"\"",
        L"\\\\server\\share\\a b",
        L"tab\there",
        L"--self-update",
    };
    const std::wstring program = L"C:\\Games\\Vornela PW\\Launcher.exe";
    std::wstring line = quoteArgument(program);
    for (const auto& argument : arguments) line += L" " + quoteArgument(argument);
    std::vector<std::wstring> expected{program};
    expected.insert(expected.end(), arguments.begin(), arguments.end());
    EXPECT_EQ(platform::splitCommandLine(line), expected) << toUtf8(line);
}

// Backslashes are doubled only where a quote follows them, be it one in the text or the closing
// one. The path ending in one backslash therefore ends in two. Two backslashes before a quote
// become five: four for the pair and one for the quote itself. A backslash before a letter stays
// single.
TEST(QuoteArgument, QuotesEveryArgumentAndEscapesOnlyWhereNeeded) {
    EXPECT_EQ(quoteArgument(L"abc"), L"\"abc\"");
    EXPECT_EQ(quoteArgument(L"C:\\a b\\"), L"\"C:\\a b\\\\\"");
    EXPECT_EQ(quoteArgument(L"a\\\\\"b"), L"\"a\\\\\\\\\\\"b\"");
    EXPECT_EQ(quoteArgument(L"a\\b"), L"\"a\\b\"");
}

// The fields run from the year down to the milliseconds, and the line stops at the minutes: 9, 5,
// 7 and 120 become "9:5". An empty message keeps the space after the bracket.
TEST(SelfUpdateLog, LinesCarryTheLocalDateWithoutLeadingZeros) {
    EXPECT_EQ(selfUpdateLogLine({2025, 2, 3, 9, 5, 7, 120}, L"Основной процесс не завершился за 45 секунд"),
              L"[2025-2-3 9:5] Основной процесс не завершился за 45 секунд\r\n");
    EXPECT_EQ(selfUpdateLogLine({2024, 12, 31, 23, 59, 59, 999}, L"x"), L"[2024-12-31 23:59] x\r\n");
    EXPECT_EQ(selfUpdateLogLine({2026, 1, 1, 0, 0, 0, 0}, L""), L"[2026-1-1 0:0] \r\n");
}

TEST(SelfUpdateLog, AppendsUtf8LinesBesideTheLauncherAndSkipsAFolderThatIsMissing) {
    TempDir dir;
    const std::wstring launcher = dir.file(L"Launcher.exe");
    // An existing log must be added to, not replaced, so the file starts with a line of its own.
    writeAllBytes(dir.path / "launcher-selfupdate.log", bytesOf("earlier\r\n"));
    appendSelfUpdateLog(launcher, L"Launcher.exe всё ещё занят (Win32=32)");
    appendSelfUpdateLog(launcher, L"second");
    const Bytes bytes = readAllBytes(dir.path / "launcher-selfupdate.log");
    const std::string text(bytes.begin(), bytes.end());
    ASSERT_TRUE(text.starts_with("earlier\r\n[")) << text;
    // 9 is the length of "earlier" with its line break, so this cuts out the first appended line
    // without its ending. The date in it is the current one, which is why only the text after the
    // bracket is compared.
    const std::string first = text.substr(9, text.find("\r\n", 9) - 9);
    EXPECT_TRUE(first.ends_with("] Launcher.exe всё ещё занят (Win32=32)")) << first;
    EXPECT_TRUE(text.ends_with("] second\r\n")) << text;
    EXPECT_NE(text.find("\r\n[", 9), std::string::npos);

    // A log that cannot be written must not stop the update: the line is dropped, nothing is
    // thrown and no folder is created.
    appendSelfUpdateLog(platform::widePath(dir.path / "missing" / "Launcher.exe"), L"lost");
    EXPECT_FALSE(fs::exists(dir.path / "missing"));
}

// A target that others hold for a while: the first `busy` moves fail with
// `code`, the rest go through.
TEST(ReplaceLauncherFile, RetriesOnlyWhileTheTargetIsInUse) {
    struct Case {
        std::uint32_t code;
        int busy;
        bool replaced;
        // Counts every move tried, the successful one included: 3 busy answers give 4 attempts.
        int attempts;
        std::wstring reason;
    };
    // The first four codes say that someone holds the file, which may pass, so they are retried. A
    // missing file or a full disk ends it at the first attempt. With 1000 busy answers the updater
    // stops at 150, and the reason then says that the file is still in use, not that it could not
    // be replaced.
    const Case cases[] = {
        {platform::kErrorAccessDenied, 3, true, 4, L""},
        {platform::kErrorSharingViolation, 1, true, 2, L""},
        {platform::kErrorLockViolation, 10, true, 11, L""},
        {platform::kErrorUserMappedFile, 20, true, 21, L""},
        {platform::kErrorFileNotFound, 1, false, 1, L"Не удалось заменить Launcher.exe (Win32=2)"},
        {platform::kErrorDiskFull, 5, false, 1, L"Не удалось заменить Launcher.exe (Win32=112)"},
        {platform::kErrorSharingViolation, 1000, false, 150, L"Launcher.exe всё ещё занят (Win32=32)"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::wstring source = dir.file(L"Launcher.update.exe"), target = dir.file(L"Launcher.exe");
        writeAllBytes(dir.path / "Launcher.update.exe", bytesOf("new"));
        writeAllBytes(dir.path / "Launcher.exe", bytesOf("old"));
        int attempts = 0;
        std::wstring reason;
        bool replaced = false;
        {
            // A result other than 0 makes the operation fail with that code; 0 lets the real move
            // run. Other operations and other targets pass through uncounted.
            FaultGuard guard([&](platform::FileOp op, const std::wstring& path) -> std::uint32_t {
                if (op != platform::FileOp::Move || path != target) return 0;
                return ++attempts <= c.busy ? c.code : 0;
            });
            replaced = replaceLauncherFile(source, target, reason);
        }
        EXPECT_EQ(replaced, c.replaced) << c.code << " x" << c.busy;
        EXPECT_EQ(attempts, c.attempts) << c.code << " x" << c.busy;
        EXPECT_EQ(reason, c.reason) << c.code << " x" << c.busy;
        // A failure at any attempt must leave both files as they were; success leaves only the
        // target, with the new content.
        EXPECT_EQ(readAllBytes(dir.path / "Launcher.exe"), bytesOf(c.replaced ? "new" : "old"));
        EXPECT_EQ(fs::exists(dir.path / "Launcher.update.exe"), !c.replaced);
    }
}

// The name is made of a fixed prefix, this process's pid, a run of digits and ".exe".
TEST(TemporaryUpdaterPath, NamesAFreshCopyInTheTemporaryFolder) {
    const std::wstring folder = platform::temporaryFolder();
    ASSERT_FALSE(folder.empty());
    const fs::path path = platform::fsPath(temporaryUpdaterPath());
    EXPECT_EQ(path, platform::fsPath(folder) / path.filename());
    const std::string name = path.filename().string();
    const std::string prefix = "VornelaLauncherUpdater_" + std::to_string(platform::currentProcessId()) + "_";
    ASSERT_TRUE(name.starts_with(prefix) && name.ends_with(".exe")) << name;
    // The 4 is the length of ".exe". The ASSERT above guarantees both ends, so the length cannot
    // wrap.
    const std::string ticks = name.substr(prefix.size(), name.size() - prefix.size() - 4);
    // Needs a check of its own, because the search for other characters below finds nothing in an
    // empty string and would pass.
    EXPECT_FALSE(ticks.empty());
    EXPECT_EQ(ticks.find_first_not_of("0123456789"), std::string::npos) << name;
    // The clean-up deletes only names that this function accepts. If the two disagreed, the copies
    // would pile up in the temporary folder.
    EXPECT_TRUE(isUpdaterCopyName(platform::widePath(path)));
}

// The checks come in order: a missing update file is reported before a copy is tried, and a failed
// copy before anything is started.
TEST(StartUpdater, ReportsWhatIsMissingWithoutStartingAnything) {
    TempDir dir;
    std::wstring reason;
    EXPECT_FALSE(startUpdater(dir.file(L"Launcher.update.exe"), 5, reason));
    EXPECT_EQ(reason, L"Файл обновления лаунчера не найден");

    writeAllBytes(dir.path / "Launcher.update.exe", bytesOf("MZ"));
    std::vector<std::wstring> copies;
    {
        // Records where the copy was to go and refuses it. A single entry shows that a refused
        // copy is not retried, unlike a refused move in replaceLauncherFile.
        FaultGuard guard([&](platform::FileOp op, const std::wstring& path) -> std::uint32_t {
            if (op != platform::FileOp::Copy) return 0;
            copies.push_back(path);
            return platform::kErrorAccessDenied;
        });
        EXPECT_FALSE(startUpdater(dir.file(L"Launcher.update.exe"), 5, reason));
    }
    EXPECT_EQ(reason, L"Не удалось создать временный updater (Win32=5)");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_TRUE(isUpdaterCopyName(copies[0])) << toUtf8(copies[0]);
    EXPECT_FALSE(fs::exists(platform::fsPath(copies[0])));
}

// The path comes from the command line, so the name decides whether it may be deleted. The prefix
// and ".exe" match in any letter case, something must stand between them, and the name must be the
// last part of the path: a separator after it spoils the match.
TEST(CleanupUpdater, DeletesOnlyAnUpdaterCopyInTheBackground) {
    const struct {
        const wchar_t* name;
        bool copy;
    } names[] = {
        {L"VornelaLauncherUpdater_12_345.exe", true},
        {L"vornelalauncherupdater_1_2.EXE", true},
        {L"VornelaLauncherUpdater_.exe", false},
        {L"Launcher.exe", false},
        {L"VornelaLauncherUpdater_1_2.exe.txt", false},
        {L"VornelaLauncherUpdater_1_2.exe\\", false},
        {L"VornelaLauncherUpdater_1_2.exe/launcher.ini", false},
        {L"launcher.ini", false},
    };
    for (const auto& n : names)
        EXPECT_EQ(isUpdaterCopyName(std::wstring(L"C:\\Temp\\") + n.name), n.copy) << toUtf8(n.name);

    TempDir dir;
    const fs::path other = dir.path / "launcher.ini";
    const fs::path copy = dir.path / "VornelaLauncherUpdater_7_8.exe";
    writeAllBytes(other, bytesOf("keep"));
    writeAllBytes(copy, bytesOf("MZ"));
    // The path to be refused goes first. By the time the copy named second has vanished, a
    // deletion of launcher.ini would have had its chance too, so finding the file afterwards means
    // something.
    const CommandLineResult first = parseCommandLine({L"Launcher.exe", L"--cleanup-updater", platform::widePath(other)});
    const CommandLineResult second = parseCommandLine({L"Launcher.exe", L"--CLEANUP-UPDATER", platform::widePath(copy)});
    EXPECT_FALSE(first.stopNow || second.stopNow);
    EXPECT_TRUE(waitFor([&] { return !fs::exists(copy); }, 30));
    EXPECT_TRUE(fs::exists(other));
    // The clean-up option alone must leave this program-wide flag unset.
    EXPECT_FALSE(skipSelfUpdateOnce);

    // No path, or an empty one: nothing to do, a normal start.
    EXPECT_FALSE(parseCommandLine({L"Launcher.exe", L"--cleanup-updater"}).stopNow);
    EXPECT_FALSE(parseCommandLine({L"Launcher.exe", L"--cleanup-updater", L""}).stopNow);
}

}  // namespace
