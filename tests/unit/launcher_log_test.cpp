/*
 * Runs the launcher's log against real files: each file test opens a LauncherLog in its own
 * TempDir, sends lines through appendLog and reads the raw bytes back with logText. Filtering,
 * time stamp, encoding and line endings are thus judged by what reached the disk. formatLogLine
 * and errorMessageText are checked directly, without a file.
 */
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "app/launcher_log.h"
#include "core/text.h"
#include "support/temp_dir.h"

namespace {

// A missing file reads as an empty string, so a log that was never created and an empty one look
// the same to the tests.
std::string logText(const TempDir& dir) {
    if (!std::filesystem::exists(dir.path / "launcher.log")) return "";
    const Bytes b = readAllBytes(dir.path / "launcher.log");
    return std::string(b.begin(), b.end());
}

TEST(LauncherLog, WithoutDebugOnlySelfUpdateLinesAreKept) {
    TempDir dir;
    LauncherLog log(dir.file(L"launcher.log"));
    appendLog(log, L"Проверяем доступные обновления...");
    // Near misses of the prefix: no closing bracket, a leading blank, lower case.
    appendLog(log, L"[SELFUPDATE");
    appendLog(log, L" [SELFUPDATE] leading blank");
    appendLog(log, L"[selfupdate] lower case");
    EXPECT_EQ(logText(dir), "");
    appendLog(log, L"[SELFUPDATE] started");
    // regex_match has to cover the whole text, so this also proves that none of the earlier lines
    // was written late.
    EXPECT_TRUE(std::regex_match(logText(dir), std::regex(R"(\[\d\d:\d\d:\d\d\] \[SELFUPDATE\] started\r\n)")))
        << logText(dir);
}

TEST(LauncherLog, WithDebugEveryLineIsKeptAsUtf8) {
    EXPECT_EQ(formatLogLine(9, 5, 3, L"Обновление не требуется"), L"[09:05:03] Обновление не требуется\r\n");
    TempDir dir;
    LauncherLog log(dir.file(L"launcher.log"), true);
    appendLog(log, L"Обновление не требуется");
    appendLog(log, L"two\nlines");
    const std::string text = logText(dir);
    EXPECT_NE(text.find("] \xD0\x9E\xD0\xB1\xD0\xBD"), std::string::npos);  // UTF-8, no BOM
    EXPECT_EQ(text.rfind("\xEF\xBB\xBF", 0), std::string::npos);
    // The inner line feed stays as it is; only the end of the record gets \r\n.
    EXPECT_NE(text.find("] two\nlines\r\n"), std::string::npos);
}

TEST(LauncherLog, ConcurrentAppendsNeverInterleave) {
    TempDir dir;
    LauncherLog log(dir.file(L"launcher.log"), true);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&log, t] {
            for (int i = 0; i < 200; ++i)
                appendLog(log, L"thread " + std::to_wstring(t) + L" line " + std::to_wstring(i) + L" Ж");
        });
    for (auto& th : threads) th.join();
    // getline cuts at \n and leaves the \r, which is why the pattern ends in \r.
    std::istringstream lines(logText(dir));
    const std::regex shape(R"(\[\d\d:\d\d:\d\d\] thread \d line \d+ \xD0\x96\r)");
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) EXPECT_TRUE(std::regex_match(line, shape)) << line;
    // 4 threads times 200 lines; a lost or split record would change the sum.
    EXPECT_EQ(count, 800);
}

TEST(LauncherLog, MissingFolderLosesTheLineQuietly) {
    TempDir dir;
    LauncherLog log(dir.file(L"no/such/folder/launcher.log"), true);
    appendLog(log, L"lost");
    EXPECT_FALSE(std::filesystem::exists(dir.path / "no"));
}

TEST(LauncherLog, ErrorMessageText) {
    EXPECT_EQ(errorMessageText(nullptr), L"Неизвестная ошибка");
    EXPECT_EQ(errorMessageText(""), L"Неизвестная ошибка");
    EXPECT_EQ(errorMessageText("cannot start game"), L"cannot start game");
    EXPECT_EQ(errorMessageText("\xD0\x9E\xD1\x88\xD0\xB8\xD0\xB1\xD0\xBA\xD0\xB0"), L"Ошибка");
}

}  // namespace
