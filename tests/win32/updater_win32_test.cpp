// The updater against what only Windows (or Wine) does: a Launcher.exe that
// another process holds open, a read-only launcher.ini, and the whole
// self-update of a launcher from an update server.

#include <gtest/gtest.h>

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
#include "support/launcher_folder.h"
#include "support/test_http_server.h"

namespace {

namespace fs = std::filesystem;

using Lines = std::vector<std::string>;

// Another process holding a file open for reading, without delete sharing,
// as a virus scanner does, until `stop` is removed.
struct Holder {
    explicit Holder(const fs::path& file) : stop(scratch.path / "stop") {
        copyStandIn(scratch.path / "holder.exe");
        writeAllBytes(stop, {});
        EXPECT_TRUE(platform::startProcess(platform::widePath(scratch.path / "holder.exe"),
                                           {L"--stand-in-hold", platform::widePath(file), platform::widePath(stop)},
                                           platform::widePath(scratch.path)));
        // The holder may still be closing the marker when it appears.
        const fs::path held = file.string() + ".held";
        EXPECT_TRUE(waitFor(
            [&] {
                std::error_code ec;
                return fs::remove(held, ec);
            },
            60));
    }
    ~Holder() {
        release();
        waitFor([&] { return textLines(scratch.path / "stand-in-starts.txt").size() == 1 && canRemoveHolder(); }, 60);
    }
    void release() const {
        std::error_code ec;
        fs::remove(stop, ec);
    }
    bool canRemoveHolder() const {
        std::error_code ec;
        fs::remove(scratch.path / "holder.exe", ec);
        return !fs::exists(scratch.path / "holder.exe");
    }

    TempDir scratch;
    fs::path stop;
};

bool isInUseCode(std::uint32_t code) { return code == platform::kErrorAccessDenied || code == platform::kErrorSharingViolation; }

TEST(UpdaterModeWin32, ATargetHeldByAnotherProcessIsReplacedOnceItIsReleased) {
    LauncherFolder f;
    Holder holder(f.launcher);
    // What the updater meets: the target cannot be replaced while held.
    writeAllBytes(f.temp.path / "probe", bytesOf("probe"));
    EXPECT_FALSE(platform::moveReplace(platform::widePath(f.temp.path / "probe"), f.wide(f.launcher)));
    EXPECT_TRUE(isInUseCode(platform::lastError())) << platform::lastError();

    std::thread releaser([&] {
        platform::sleepMs(2000);
        holder.release();
    });
    const std::uint64_t before = platform::monotonicMs();
    EXPECT_EQ(f.runUpdater(kNoSuchProcess, 6), 0u);
    EXPECT_GE(platform::monotonicMs() - before, 2000u);
    releaser.join();

    EXPECT_EQ(digestOf(f.launcher), f.newImage);
    EXPECT_EQ(f.launcherVer(), 6);
    EXPECT_EQ(f.awaitStarts(1), Lines{"--cleanup-updater | " + utf8Path(f.updater) + " skip=0"});
    EXPECT_TRUE(f.log().empty());
    EXPECT_TRUE(f.boxes().empty());
}

TEST(UpdaterModeWin32, ATargetThatStaysHeldIsGivenUpAndTheOldLauncherRestarted) {
    LauncherFolder f;
    Holder holder(f.launcher);
    const std::uint64_t before = platform::monotonicMs();
    EXPECT_EQ(f.runUpdater(kNoSuchProcess, 6), 2u);
    // 150 attempts 100 ms apart.
    EXPECT_GE(platform::monotonicMs() - before, 14900u);

    const Lines log = f.log();
    ASSERT_EQ(log.size(), 1u);
    const std::string text = logText(log[0]);
    EXPECT_TRUE(text == "Launcher.exe всё ещё занят (Win32=5)" || text == "Launcher.exe всё ещё занят (Win32=32)")
        << log[0];
    EXPECT_EQ(f.boxes(), Lines{"error | Vornela PW — обновление лаунчера | Не удалось завершить самообновление "
                               "лаунчера.\\n\\n" + text + "\\n\\nФайл обновления оставлен рядом с Launcher.exe."
                               "\\nБудет запущена предыдущая версия лаунчера."});
    EXPECT_EQ(f.awaitStarts(1), Lines{"--skip-self-update-once skip=1"});
    EXPECT_EQ(digestOf(f.newFile), f.newImage);
    EXPECT_EQ(f.launcherVer(), 1);
}

TEST(UpdaterModeWin32, ALauncherIniThatCannotBeReplacedGivesTheWarningAndBothOptions) {
    LauncherFolder f;
    // Read but not replaced: the version cannot be saved. (A read-only
    // attribute would do on Windows; Wine replaces such a file all the same.)
    Holder holder(f.ini);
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
    http.put("/files/Launcher.exe", readAllBytes(f.newFile));
    const std::string ini = "Version=1\r\nLauncherVer=2\r\nLauncherFile=files\\Launcher.exe\r\nLauncherMD5=" +
                            toUtf8(asciiLower(f.newImage)) + "\r\n";
    http.put("/version.ini", bytesOf(ini));
    LauncherSettings settings = loadSettings(f.wide(f.dir.path));
    settings.updateServers = {{1, L"Test", http.baseUrl()}};
    saveSettings(settings);
    fs::remove(f.newFile);  // the launcher downloads it

    std::uint32_t code = 999, pid = 0;
    ASSERT_TRUE(platform::runProcess(f.wide(f.launcher), {L"--stand-in-self-update"}, f.wide(f.dir.path),
                                     kProcessLimitMs, &code, &pid));
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(textLines(f.dir.path / "stand-in-status.txt"),
              (Lines{"Доступна новая версия лаунчера: 1 -> 2", "Загружаю новый Launcher.exe...",
                     "Новая версия лаунчера загружена. Перезапускаю Launcher.exe..."}));

    const Lines starts = f.awaitStarts(2);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_TRUE(starts[1].starts_with("--cleanup-updater | ") &&
                starts[1].find("VornelaLauncherUpdater_" + std::to_string(pid) + "_") != std::string::npos)
        << starts[1];
    EXPECT_EQ(digestOf(f.launcher), f.newImage);
    EXPECT_EQ(f.launcherVer(), 2);
    EXPECT_FALSE(fs::exists(f.newFile));
    const std::string prefix = "--cleanup-updater | ";
    const fs::path copy = platform::fsPath(fromUtf8(starts[1].substr(prefix.size(), starts[1].size() - prefix.size() - 7)));
    EXPECT_TRUE(waitFor([&] { return !fs::exists(copy); }, 60));
}

}  // namespace
