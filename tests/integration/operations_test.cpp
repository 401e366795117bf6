// The controller's operations as both front ends run them: the start-up
// check, the client update with and without a cached manifest, the full
// check, and what a raised error or a stop leaves on the status line.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>

#include "app/command_line.h"
#include "app/operations.h"
#include "core/md5.h"
#include "core/text.h"
#include "guild/png_to_dds.h"
#include "platform/files.h"
#include "platform/std_filesystem.h"
#include "selfupdate/self_update.h"
#include "support/client_fixture.h"
#include "support/fault_guard.h"
#include "support/pe_image.h"
#include "support/png_writer.h"

namespace {

namespace fs = std::filesystem;

// The text ends with a line break inside the [Version] section, so a caller can append further
// keys to it, as offer() does with the launcher's file name and digest.
std::string versionIni(int client, int launcher) {
    return "[Version]\r\nVersion=" + std::to_string(client) + "\r\nLauncherVer=" + std::to_string(launcher) + "\r\n";
}

// Each callback of the front end writes into a member here, so a test runs one operation and then
// reads what the operation reported. The recordings pile up across runs; a test that runs a second
// operation clears those it is about to check.
class Operations : public ::testing::Test {
protected:
    Operations() {
        // Version 10 is the installed client the tests start from: a server at 12 or 11 is newer,
        // 10 is equal and 9 is behind.
        settings = settingsWithServers(game.path, {main}, 10);
        settings.Enabled = false;  // the guild icons only where a test serves them
        frontEnd.postStatus = [this](const std::wstring& text) { shown.push_back(text); };
        frontEnd.postVersionInfo = [this](const VersionInfo& info) { versions.push_back(info); };
        frontEnd.cacheManifest = [this](const UpdateServer& from, const ServerManifest& manifest) {
            cachedUrl = from.baseUrl;
            cached = manifest;
        };
        frontEnd.promptUpdate = [this] { ++prompts; };
        frontEnd.appendLog = [this](const std::wstring& text) { logged.push_back(text); };
        frontEnd.failedBecause = [this](const ErrorDetail& detail) { causes.push_back(detail); };
    }

    // The one failure the front end heard of: a request for `url` answered
    // with `status`.
    void expectRefusedRequest(const std::wstring& url, std::uint32_t status) {
        // The ASSERT keeps causes[0] from being read when nothing was recorded. It leaves just
        // this helper, not the test that called it. The count covers the recordings since the last
        // clear, so an earlier failure has to be cleared first.
        ASSERT_EQ(causes.size(), 1u);
        EXPECT_EQ(causes[0].operation, "HTTP status");
        EXPECT_EQ(causes[0].httpStatus, status);
        EXPECT_EQ(causes[0].target, url);
    }

    // A guild icon set on the test server, as the community site has it.
    void serveGuildIcons() {
        settings.Enabled = true;
        settings.VersionUrl = server.url("/klan/version.txt");
        settings.ListUrl = server.url("/klan/iconlist_guild.txt");
        settings.ImageUrl = server.url("/klan/iconlist_guild.png");
        PngPicture picture;
        picture.width = 2;
        picture.height = 2;
        // 2 x 2 pixels with four samples each make 16; a change of width or height has to change
        // this count too.
        picture.samples.assign(16, 200);
        // Kept in the fixture so that a test can convert the same bytes with pngToDds and compare
        // them with the installed file.
        iconPng = encodePng(picture);
        server.put("/klan/version.txt", bytesOf("7"));
        server.put("/klan/iconlist_guild.txt", bytesOf("1 guild\r\n"));
        server.put("/klan/iconlist_guild.png", iconPng);
    }

    // The service's status lines and the controller's in one sequence, as
    // the window's status line shows them.
    LauncherService makeService() {
        // The lambda holds this fixture's pointer, so the service must not outlive the fixture.
        // The tests read settings after a run to see the version the service recorded there.
        return LauncherService(
            settings, [this](const std::wstring& s) { shown.push_back(s); }, nullptr, nullptr);
    }

    // An exception thrown by the operation does not reach the test: runOperation turns it into a
    // result and a status line, which is why the tests compare results even where a request fails.
    OperationResult run(const std::function<OperationResult()>& operation) {
        return runOperation(operation, frontEnd);
    }

    // Counts by prefix, because a request may carry a query after its path: rfind with position 0
    // can match at the start of the target and nowhere else. The count runs from the start of the
    // server, so tests compare it with an earlier value or a known total.
    std::size_t requestsFor(const std::string& path) const {
        std::size_t n = 0;
        for (const auto& r : server.requests()) n += r.target.rfind(path, 0) == 0 ? 1 : 0;
        return n;
    }
    // For lines that come somewhere in the middle of a run; the first and last lines are checked
    // through front() and back().
    bool shows(const std::wstring& line) const { return std::find(shown.begin(), shown.end(), line) != shown.end(); }

    // Has to stay declared before main, whose initializer asks it for the base URL; members are
    // initialized in order of declaration.
    TestHttpServer server;
    TempDir game;
    UpdateServer main{1, L"Main", server.baseUrl()};
    LauncherSettings settings;
    FrontEnd frontEnd;
    std::vector<std::wstring> shown;
    std::vector<VersionInfo> versions;
    // Empty means that cacheManifest was not called since the last reset, which a default manifest
    // could not tell apart from a real one.
    std::optional<ServerManifest> cached;
    std::wstring cachedUrl;
    int prompts = 0;
    std::vector<std::wstring> logged;
    // Filled by failedBecause. It stays empty for a stop and for failures with no request behind
    // them, so tests check its emptiness as well as its content.
    std::vector<ErrorDetail> causes;
    Bytes iconPng;
};

// With version 10 installed, 12 prompts once, while the equal 10 and the older 9 both end with the
// line that no update is needed.
TEST_F(Operations, StartUpCheckPromptsOnlyForANewerClient) {
    struct Case {
        int serverVersion;
        int prompts;
        std::wstring last;
    } cases[] = {
        {12, 1, L"Доступно обновление клиента до версии 12"},
        {10, 0, L"Обновление не требуется"},
        {9, 0, L"Обновление не требуется"},
    };
    // The fixture is shared by the three cases, so what the previous one recorded is cleared
    // before each run; otherwise the prompt count and the single version report would add up.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serverVersion);
        server.put("/version.ini", bytesOf(versionIni(c.serverVersion, 3)));
        shown.clear();
        versions.clear();
        prompts = 0;
        cached.reset();
        LauncherService service = makeService();

        EXPECT_EQ(run([&] { return checkVersionWork(service, main, nullptr, frontEnd); }), OperationResult::Ok);
        EXPECT_EQ(shown.back(), c.last);
        EXPECT_EQ(prompts, c.prompts);
        ASSERT_EQ(versions.size(), 1u);
        EXPECT_EQ(versions[0].version, c.serverVersion);
        EXPECT_EQ(versions[0].launcherVersion, 3);
        EXPECT_TRUE(versions[0].known);
        // The manifest is handed over for caching whether or not it is newer: the cases with 10
        // and 9 expect it too.
        ASSERT_TRUE(cached.has_value());
        EXPECT_EQ(cached->version, c.serverVersion);
        EXPECT_EQ(cachedUrl, main.baseUrl);
    }
}

TEST_F(Operations, ARaisedErrorEndsWithItsTextAndAnUnknownVersion) {
    // No version.ini on the server.
    LauncherService service = makeService();
    EXPECT_EQ(run([&] { return checkVersionWork(service, main, nullptr, frontEnd); }), OperationResult::Failed);
    EXPECT_EQ(shown.back(), L"Ошибка: HTTP status 404");
    // A failed check still reports a version once, marked as not known, so the display does not go
    // on showing an earlier number as current.
    ASSERT_EQ(versions.size(), 1u);
    EXPECT_FALSE(versions[0].known);
    EXPECT_EQ(prompts, 0);
    EXPECT_FALSE(cached.has_value());
    // The URL as the launcher asked for it, without the cache-busting token.
    expectRefusedRequest(server.url("/version.ini"), 404);

    shown.clear();
    causes.clear();
    // An int is not a std::exception, so there is no text to show and no detail for failedBecause.
    // The return type is spelled out because a lambda that just throws would be deduced as void
    // and would not fit the std::function.
    EXPECT_EQ(run([]() -> OperationResult { throw 42; }), OperationResult::Failed);
    EXPECT_EQ(shown, std::vector<std::wstring>{L"Произошла неизвестная ошибка."});
    EXPECT_TRUE(causes.empty());
}

TEST_F(Operations, AStopDuringTheVersionCheckIsReportedAsAStop) {
    server.put("/version.ini", bytesOf(versionIni(12, 1)));
    // Set before the operation begins. The server offers version 12, so without the stop this run
    // would report a version and prompt.
    CancelFlag cancel{true};
    LauncherService service = makeService();
    EXPECT_EQ(run([&] { return checkVersionWork(service, main, &cancel, frontEnd); }),
              OperationResult::Cancelled);
    EXPECT_EQ(shown, std::vector<std::wstring>{L"Операция остановлена"});
    EXPECT_TRUE(versions.empty());  // the display keeps what it showed
    EXPECT_EQ(prompts, 0);
}

TEST_F(Operations, UpdateAfterTheCheckUsesTheCachedManifest) {
    server.put("/version.ini", bytesOf(versionIni(12, 1)));
    // The update from 10 to 12 passes through one list for each version, so both update11.list and
    // update12.list have to be there.
    publishFiles(server, "update11.list", {{L"data/a.txt", bytesOf("a")}});
    publishFiles(server, "update12.list", {{L"data/b.txt", bytesOf("b")}});
    LauncherService service = makeService();
    ASSERT_EQ(run([&] { return checkVersionWork(service, main, nullptr, frontEnd); }), OperationResult::Ok);
    ASSERT_EQ(requestsFor("/version.ini"), 1u);

    shown.clear();
    // A copy separate from the member, which the cacheManifest callback assigns to.
    const std::optional<ServerManifest> taken = cached;
    EXPECT_EQ(run([&] { return updateClientWork(service, main, taken, nullptr, frontEnd); }), OperationResult::Ok);
    // Still the one request made by the check: the manifest passed in took the place of a second
    // one.
    EXPECT_EQ(requestsFor("/version.ini"), 1u);
    EXPECT_EQ(shown.back(), L"Обновление клиента завершено");
    EXPECT_EQ(readAllBytes(game.path / "element" / "data" / "b.txt"), bytesOf("b"));
    // Read back from the game folder, so this shows that the new version was saved and not just
    // changed in memory. The run below relies on it to find nothing to do.
    EXPECT_EQ(loadSettings(platform::widePath(game.path)).Version, 12);

    // Again, without a cache: the manifest is asked for, and nothing is left to do.
    shown.clear();
    EXPECT_EQ(run([&] { return updateClientWork(service, main, std::nullopt, nullptr, frontEnd); }),
              OperationResult::Ok);
    EXPECT_EQ(requestsFor("/version.ini"), 2u);
    EXPECT_EQ(shown.back(), L"Клиент готов к игре");
}

TEST_F(Operations, UpdateFailuresAndStopsHaveTheirOwnFinalLine) {
    server.put("/version.ini", bytesOf(versionIni(11, 1)));
    publishFiles(server, "update11.list", {{L"data/a.txt", bytesOf("a")}});
    // The list itself can be fetched; the failure comes one step later, at the file it names.
    server.fault(payloadPath(L"data/a.txt"), "status 500");
    LauncherService service = makeService();
    EXPECT_EQ(run([&] { return updateClientWork(service, main, std::nullopt, nullptr, frontEnd); }),
              OperationResult::Failed);
    // The line names the step, the file and the cause. The path appears with a backslash although
    // the list was published with a forward slash.
    EXPECT_EQ(shown.back(), L"Ошибка обновления: update11, data\\a.txt: HTTP status 500");
    // A step that failed part way must not advance the version, or the next update would start
    // after it and leave its files out.
    EXPECT_EQ(settings.Version, 10);
    // Relies on the refused file being the last thing requested; a request made after the failure
    // would make this compare the wrong URL.
    expectRefusedRequest(server.url(server.requests().back().target), 500);
    causes.clear();

    // Stopped while the run fetches: the run gives up, the controller says why.
    shown.clear();
    CancelFlag cancel{false};
    // With a manifest at hand the run does not ask for version.ini first, and the version is the
    // one field this test sets.
    ServerManifest manifest;
    manifest.version = 11;
    // The status callback doubles as the trigger: it raises the flag when the list's line appears,
    // which puts the stop at a fixed point of the run without a second thread. The 500 for
    // data/a.txt is still in force, so a run that missed the stop would end as Failed instead of
    // Cancelled.
    LauncherService stopping(settings, [&](const std::wstring& s) {
        shown.push_back(s);
        if (s == L"Загружаю update11.list") cancel.store(true);
    }, nullptr, nullptr);
    EXPECT_EQ(run([&] { return updateClientWork(stopping, main, manifest, &cancel, frontEnd); }),
              OperationResult::Cancelled);
    EXPECT_EQ(shown.back(), L"Операция остановлена");
    EXPECT_EQ(settings.Version, 10);
    // A stop is not a failure, so failedBecause stays silent.
    EXPECT_TRUE(causes.empty());
}

TEST_F(Operations, AStopThatCameTooLateIsNoStop) {
    // Ctrl-C or СТОП at a moment of the archive phase: "stopped" only while
    // the recorded version is the old one; once the new one is saved the
    // update finished and says so.
    struct Case {
        const char* what;
        std::wstring pathPart;  // the stop comes as a file of this name is opened
        OperationResult result;
        const wchar_t* last;
        std::int32_t version;
    };
    const Case cases[] = {
        {"the journal is written", L".pck-journal", OperationResult::Cancelled, L"Операция остановлена", 10},
        {"the version is saved", L"launcher.ini.tmp_", OperationResult::Ok, L"Обновление клиента завершено", 11},
    };
    // Each case gets a folder of its own, since the second one ends with the version and the
    // archive changed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir folder;
        settings = settingsWithServers(folder.path, {main}, 10);
        // The assignment above replaced the whole settings object, including the switch the
        // fixture's constructor had turned off.
        settings.Enabled = false;
        // The member exists with old content before the update, so the archive shows afterwards on
        // which side of the stop the run ended.
        makeArchive(folder.path / "element" / "configs.pck", {{L"configs/a.txt", bytesOf("old")}});
        server.put("/version.ini", bytesOf(versionIni(11, 1)));
        publishFiles(server, "update11.list", {{L"configs/a.txt", bytesOf("new")}});
        shown.clear();
        CancelFlag cancel{false};
        bool stopped = false;
        LauncherService service = makeService();
        {
            // The hook is used to watch, not to fail anything: it raises the flag when a matching
            // file is opened and returns 0 so that the operation goes ahead. The surrounding
            // braces end the guard before the checks below open the same files.
            FaultGuard stop([&](platform::FileOp op, const std::wstring& path) {
                if (op == platform::FileOp::Open && path.find(c.pathPart) != std::wstring::npos) {
                    stopped = true;
                    cancel.store(true);
                }
                return 0u;
            });
            EXPECT_EQ(run([&] { return updateClientWork(service, main, std::nullopt, &cancel, frontEnd); }),
                      c.result);
        }
        // Proves that the moment was reached. Without this the second case would also pass if no
        // such file were opened, because an update without a stop gives the same result.
        EXPECT_TRUE(stopped);
        EXPECT_EQ(shown.back(), c.last);
        EXPECT_EQ(settings.Version, c.version);
        // The version in memory, the saved one and the archive's content have to agree: 11 goes
        // with the new bytes, 10 with the old. A mix would mean that a stop had left the client
        // between two versions.
        EXPECT_EQ(loadSettings(platform::widePath(folder.path), SettingsLoad::InMemory).Version, c.version);
        EXPECT_EQ(archiveMember(folder.path / "element" / "configs.pck", L"configs\\a.txt"),
                  bytesOf(c.version == 11 ? "new" : "old"));
    }
}

TEST_F(Operations, FullCheckEndsWithTheRepairSummary) {
    server.put("/version.ini", bytesOf(versionIni(10, 1)));
    publishFiles(server, "md5files.list", {{L"data/a.txt", bytesOf("a")}, {L"data/b.txt", bytesOf("b")}});
    fs::create_directories(game.path / "element" / "data");
    // One file is present and correct and the other is missing, which gives the summary below: 2
    // checked, 1 repaired, 1 up to date, 0 changed, 1 absent.
    writeAllBytes(game.path / "element" / "data" / "a.txt", bytesOf("a"));
    LauncherService service = makeService();
    EXPECT_EQ(run([&] { return fullCheckWork(service, main, nullptr, frontEnd); }), OperationResult::Ok);
    EXPECT_EQ(shown.back(), L"Проверено: 2; исправлено: 1; ошибок: 0; актуальны: 1; изменено: 0; отсутствовало: 1.");
    EXPECT_EQ(readAllBytes(game.path / "element" / "data" / "b.txt"), bytesOf("b"));

    // Without a list nothing was compared, and the last line says so rather
    // than that some files could not be repaired.
    shown.clear();
    server.fault("/md5files.list", "status 404");
    EXPECT_EQ(run([&] { return fullCheckWork(service, main, nullptr, frontEnd); }), OperationResult::Failed);
    EXPECT_EQ(shown.back(), L"Проверка не выполнена: ни один файл не проверен (md5files.list: HTTP status 404)");
    expectRefusedRequest(server.url("/md5files.list"), 404);

    // An empty list: the same, with its own reason.
    shown.clear();
    causes.clear();
    publishFiles(server, "md5files.list", {});
    server.fault("/md5files.list", "");
    EXPECT_EQ(run([&] { return fullCheckWork(service, main, nullptr, frontEnd); }), OperationResult::Failed);
    EXPECT_EQ(shown.back(), L"Проверка не выполнена: ни один файл не проверен "
                            L"(md5files.list пуст или не содержит корректных записей)");
    // The list arrived but held no entries, so no request failed and there is no cause to pass on.
    EXPECT_TRUE(causes.empty());
}

// A mirror whose sync lags behind the installed version: the full check
// repairs nothing back to its version, and the update has nothing to do.
TEST_F(Operations, AMirrorBehindTheInstalledVersionDowngradesNothing) {
    server.put("/version.ini", bytesOf(versionIni(9, 1)));
    // Both files would be work for a full check: a.txt differs from the local copy and b.txt is
    // missing. That neither is touched shows that the version decides, not the comparison.
    publishFiles(server, "md5files.list", {{L"data/a.txt", bytesOf("version 9 a")}, {L"data/b.txt", bytesOf("b")}});
    fs::create_directories(game.path / "element" / "data");
    writeAllBytes(game.path / "element" / "data" / "a.txt", bytesOf("version 10 a"));
    LauncherService service = makeService();
    EXPECT_EQ(run([&] { return fullCheckWork(service, main, nullptr, frontEnd); }), OperationResult::Failed);
    EXPECT_EQ(shown.back(), L"Ошибка: сервер предлагает более старую версию");
    // The check gives up on the version alone, before the list is asked for.
    EXPECT_EQ(requestsFor("/md5files.list"), 0u);
    EXPECT_EQ(readAllBytes(game.path / "element" / "data" / "a.txt"), bytesOf("version 10 a"));
    EXPECT_FALSE(fs::exists(game.path / "element" / "data" / "b.txt"));

    // The same older server is a failure for the full check but not for the update, which counts a
    // client ahead of the server as ready to play.
    EXPECT_EQ(run([&] { return updateClientWork(service, main, std::nullopt, nullptr, frontEnd); }),
              OperationResult::Ok);
    EXPECT_EQ(shown.back(), L"Клиент готов к игре");
    EXPECT_EQ(readAllBytes(game.path / "element" / "data" / "a.txt"), bytesOf("version 10 a"));
    EXPECT_EQ(loadSettings(settings.baseDir).Version, 10);
}

TEST_F(Operations, BothChecksRefreshTheGuildIconsAndTheStartUpCheckEndsAsItStood) {
    server.put("/version.ini", bytesOf(versionIni(10, 1)));
    serveGuildIcons();
    LauncherService service = makeService();
    ASSERT_EQ(run([&] { return checkVersionWork(service, main, nullptr, frontEnd); }), OperationResult::Ok);
    EXPECT_EQ(settings.GuildIconVer, 7);
    const fs::path iconset = game.path / "element" / "surfaces" / "iconset";
    EXPECT_EQ(readAllBytes(iconset / "iconlist_guild.dds"), pngToDds(iconPng));
    // The line is shown once for the client's result and again after the icons, so that their
    // progress does not remain as the last word.
    EXPECT_EQ(std::count(shown.begin(), shown.end(), L"Обновление не требуется"), 2);
    EXPECT_EQ(shown.front(), L"Обновление не требуется");
    EXPECT_GT(shown.size(), 2u);  // the icons' lines came between
    EXPECT_EQ(shown.back(), L"Обновление не требуется");
    EXPECT_TRUE(logged.empty());

    // A broken icon server only reaches the log.
    shown.clear();
    // The recorded icon version already equals the served 7, so the installed files are removed to
    // give the refresh something to fetch again.
    fs::remove_all(iconset);
    server.fault("/klan/iconlist_guild.png", "status 500");
    ASSERT_EQ(run([&] { return checkVersionWork(service, main, nullptr, frontEnd); }), OperationResult::Ok);
    EXPECT_EQ(shown.back(), L"Обновление не требуется");
    EXPECT_EQ(logged, std::vector<std::wstring>{L"[GUILD] Автообновление иконок не удалось; игровой клиент не затронут."});

    // The full check asks for the icons before the file list.
    publishFiles(server, "md5files.list", {{L"data/a.txt", bytesOf("a")}});
    // Marks where this run's requests begin, since the server's record still holds those of the
    // two checks above.
    const std::size_t before = server.requests().size();
    // The result is left unchecked because this part is about the order of the requests. Queries
    // are cut off below; where there is none, find gives npos and substr keeps the whole target.
    run([&] { return fullCheckWork(service, main, nullptr, frontEnd); });
    std::vector<std::string> asked;
    for (std::size_t i = before; i < server.requests().size(); ++i)
        asked.push_back(server.requests()[i].target.substr(0, server.requests()[i].target.find('?')));
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front(), "/klan/version.txt");
    EXPECT_NE(std::find(asked.begin(), asked.end(), "/md5files.list"), asked.end());
}

// The launcher's own update, as the window runs it: selfUpdate with an
// updater that is only recorded, not started.
class SelfUpdateStep : public Operations {
protected:
    // The base constructor has already set the other callbacks; this adds the two that the
    // self-update needs. The launcher member is initialized before the body runs, so it can be
    // served here.
    SelfUpdateStep() {
        frontEnd.updateLauncher = [this](LauncherService& service, const UpdateServer& from,
                                         const ServerManifest& manifest, const CancelFlag* cancel) {
            return selfUpdate(service, from, manifest, cancel,
                              [this](const std::wstring& file, std::int32_t version, std::wstring&) {
                                  // Records the file and version it was given. Returning true
                                  // reports the updater as started, after which the operation asks
                                  // the window to close.
                                  updaterStarted.emplace_back(file, version);
                                  return true;
                              });
        };
        frontEnd.requestClose = [this] { ++closes; };
        server.put("/Launcher.exe", launcher);
    }
    // The flag lives outside the fixture, so it is reset here, where it happens even if an
    // assertion ended the test early; left set, it would switch off the self-update in later
    // tests.
    ~SelfUpdateStep() override { skipSelfUpdateOnce = false; }

    // The digest comes from the image passed in, while /Launcher.exe keeps serving the launcher
    // member. Passing launcher gives a valid offer, and passing a different image gives one whose
    // download fails the MD5 check.
    void offer(int client, int launcherVersion, const Bytes& image) {
        server.put("/version.ini", bytesOf(versionIni(client, launcherVersion) + "LauncherFile=Launcher.exe\r\n" +
                                           "LauncherMD5=" + toUtf8(LegacyFormat::md5Hex(image)) + "\r\n"));
    }

    Bytes launcher = peImage();
    std::vector<std::pair<std::wstring, std::int32_t>> updaterStarted;
    int closes = 0;
};

TEST_F(SelfUpdateStep, TheStartUpCheckPutsANewerLauncherFirstAndCloses) {
    offer(12, 2, launcher);  // a newer client too: the new launcher will ask
    LauncherService service = makeService();
    EXPECT_EQ(run([&] { return checkVersionWork(service, main, nullptr, frontEnd); }), OperationResult::Ok);
    EXPECT_EQ(shown.front(), L"Доступна новая версия лаунчера. Загружаем обновление...");
    EXPECT_EQ(shown.back(), L"Лаунчер обновлён. Перезапускаем...");
    EXPECT_EQ(closes, 1);
    // Client 12 is newer than the installed 10, yet there is no prompt: the launcher's update ends
    // the operation before the client is considered.
    EXPECT_EQ(prompts, 0);
    ASSERT_EQ(updaterStarted.size(), 1u);
    EXPECT_EQ(updaterStarted[0].second, 2);
    EXPECT_EQ(readAllBytes(platform::fsPath(updaterStarted[0].first)), launcher);
    EXPECT_TRUE(logged.empty());
}

TEST_F(SelfUpdateStep, AFailedOrSkippedLauncherUpdateLetsTheOperationGoOn) {
    // The server's file is not the one its digest names.
    offer(12, 2, peImage({.size = 300}));
    LauncherService service = makeService();
    EXPECT_EQ(run([&] { return checkVersionWork(service, main, nullptr, frontEnd); }), OperationResult::Ok);
    EXPECT_EQ(shown.back(), L"Доступно обновление клиента до версии 12");
    EXPECT_EQ(prompts, 1);
    EXPECT_EQ(closes, 0);
    ASSERT_EQ(logged.size(), 1u);
    // Compares the beginning of the line, as rfind at position 0 does; the rest is not fixed by
    // the test. The full line is printed on a mismatch.
    EXPECT_EQ(logged[0].rfind(L"[SELFUPDATE] Автозапуск обновления не выполнен (локальная=1, серверная=2): MD5 "
                              L"Launcher.exe не совпал на " + main.baseUrl, 0), 0u) << toUtf8(logged[0]);

    // The client update tries again, says it goes on without, and does.
    shown.clear();
    logged.clear();
    publishFiles(server, "update11.list", {});
    publishFiles(server, "update12.list", {{L"data/a.txt", bytesOf("a")}});
    // The cached manifest still holds the digest that does not match, so the launcher's update
    // fails once more, this time inside the client update.
    EXPECT_EQ(run([&] { return updateClientWork(service, main, cached, nullptr, frontEnd); }), OperationResult::Ok);
    EXPECT_EQ(shown.front(), L"Проверяем обновление лаунчера...");
    EXPECT_TRUE(shows(L"Обновление лаунчера пропущено. Продолжаем патч клиента..."));
    EXPECT_EQ(shown.back(), L"Обновление клиента завершено");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].rfind(L"[SELFUPDATE] Не удалось обновить лаунчер (локальная=1, серверная=2): ", 0), 0u);
    EXPECT_TRUE(updaterStarted.empty());

    // --skip-self-update-once, and a front end that cannot update itself
    // (the console): not even an attempt.
    offer(12, 2, launcher);
    // The order matters: the first pass has the flag set with the callback in place, the second
    // has the flag clear and no callback, so each pass tests one reason alone. The client reached
    // 12 above, hence the line that no update is needed.
    for (const bool skip : {true, false}) {
        skipSelfUpdateOnce = skip;
        if (!skip) frontEnd.updateLauncher = nullptr;
        shown.clear();
        // Earlier attempts did download the file, so the test compares with the count before the
        // run rather than with zero.
        const std::size_t asked = requestsFor("/Launcher.exe");
        EXPECT_EQ(run([&] { return checkVersionWork(service, main, nullptr, frontEnd); }), OperationResult::Ok);
        EXPECT_EQ(shown.front(), L"Обновление не требуется");
        EXPECT_EQ(shown.back(), L"Обновление не требуется");
        EXPECT_EQ(requestsFor("/Launcher.exe"), asked);
        EXPECT_EQ(closes, 0);
    }
}

// The fraction is cut, not rounded: 2 of 3 gives 66, and INT_MAX - 1 of INT_MAX gives 99, so 100
// appears only when done has reached the total. A total of zero or less gives 0, as does a
// negative done. INT_MAX * 100 does not fit in 32 bits, and for INT_MAX of 1 neither does the
// quotient, so the clamp has to come before the result is narrowed.
TEST(Progress, PercentIsWholeClampedAndSafeFromOverflow) {
    const struct {
        std::int32_t done, total, percent;
    } cases[] = {
        {0, 0, 0},       {5, 0, 0},     {3, -1, 0},         {0, 100, 0},
        {1, 100, 1},     {1, 3, 33},    {2, 3, 66},         {100, 100, 100},
        {150, 100, 100}, {-5, 10, 0},   {INT_MAX, INT_MAX, 100}, {INT_MAX - 1, INT_MAX, 99},
        {INT_MAX, 1, 100},
    };
    for (const auto& c : cases) EXPECT_EQ(percentOf(c.done, c.total), c.percent) << c.done << "/" << c.total;
}

}  // namespace
