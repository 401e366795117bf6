// Recovery declines while the game runs: a real stand-in process named like
// the game, natively and as a Windows program (run by Wine on Linux).

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "core/text.h"
#include "game/game_launch.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/std_filesystem.h"
#include "recovery/archive_recovery.h"
#include "support/damaged_archive.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"
#include "update/launcher_service.h"

namespace {

TEST(RecoveryWhileTheGameRuns, DeclinesAndWritesNothing) {
    struct Start {
        const char* name;
        // Starts the stand-in from `x64`, living until `stop` is removed.
        std::function<void(const std::filesystem::path& x64, LauncherSettings& settings)> run;
    };
    const Start starts[] = {
        {"native elementclient_64",
         [](const std::filesystem::path& x64, LauncherSettings&) {
             std::filesystem::copy_file(VORNELA_NATIVE_STUB, x64 / "elementclient_64.exe");
             // A failed ASSERT returns from this lambda only, so the test body goes on to the wait
             // below.
             ASSERT_TRUE(platform::startProcess(platform::widePath(x64 / "elementclient_64.exe"),
                                                {L"--until-removed", L"stub-stop"}, platform::widePath(x64)));
         }},
        {"Windows elementclient_64.exe",
         [](const std::filesystem::path& x64, LauncherSettings& settings) {
             std::filesystem::copy_file(VORNELA_WINDOWS_STUB, x64 / "elementclient_64.exe");
             settings.gameArguments = L"--until-removed stub-stop";
             launchGame(settings);
         }},
    };
    for (const Start& start : starts) {
        SCOPED_TRACE(start.name);
        TempDir dir;
        const std::filesystem::path x64 = dir.path / "element" / "x64";
        std::filesystem::create_directories(x64);
        const ArchiveMember cut{L"configs\\c.txt", interruptedData()};
        writeLayeredArchive(dir.path / "element" / "configs.pck", 2,
                            {{{L"configs\\a.txt", Bytes(10, 'a')}}, {{L"configs\\b.txt", Bytes(10, 'b')}}}, &cut);
        const Bytes damaged = readAllBytes(dir.path / "element" / "configs.pck");
        writeAllBytes(x64 / "stub-stop", {});
        LauncherSettings settings = defaultSettings();
        settings.baseDir = platform::widePath(dir.path);
        settings.Version = 24;
        start.run(x64, settings);
        // A started process may take a moment to show up by name; recovery called earlier could
        // miss it.
        EXPECT_TRUE(waitFor([] { return isProcessRunning(L"elementclient_64"); }, 60));

        std::vector<std::wstring> status;
        LauncherService service(settings, [&](const std::wstring& s) { status.push_back(s); }, nullptr, nullptr);
        const Outcome outcome = recoverArchivesIfNeeded(service, nullptr, isProcessRunning);
        EXPECT_FALSE(outcome.ok());
        // The text says to close the game before restoring the client's files. Comparing all of it
        // keeps a refusal for another reason from passing.
        EXPECT_EQ(outcome.error, L"закройте игру перед восстановлением файлов клиента");
        EXPECT_TRUE(status.empty());
        EXPECT_EQ(readAllBytes(dir.path / "element" / "configs.pck"), damaged);
        // rfind from position 0 matches only at the start of a name, so npos means the entry lacks
        // that prefix.
        for (const auto& entry : std::filesystem::directory_iterator(dir.path))
            EXPECT_EQ(entry.path().filename().string().rfind("pck-recovery-", 0), std::string::npos);

        // The process must be gone before the next round, which looks for the same name and would
        // otherwise find this one. Windows also refuses to delete the file of a running program
        // when the directory is cleaned up.
        std::filesystem::remove(x64 / "stub-stop");
        EXPECT_TRUE(waitFor([] { return !isProcessRunning(L"elementclient_64"); }, 60));
    }
}

}  // namespace
