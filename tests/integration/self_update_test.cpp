// Fetching a new launcher from the update servers: what stops it before any
// download, the order of the mirrors, the checks of each download, the file
// it leaves for the updater, and a stop.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "core/md5.h"
#include "core/text.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/std_filesystem.h"
#include "selfupdate/self_update.h"
#include "support/fault_guard.h"
#include "support/pe_image.h"
#include "support/test_http_server.h"
#include "support/wait_for.h"

namespace {

namespace fs = std::filesystem;

// One recorded call of the updater start. The content is read during the call itself, so a match
// with the served image proves the file was complete on disk before the updater would have run.
struct Started {
    std::wstring file;
    std::int32_t version = 0;
    Bytes content;
};

// A launcher at version 1 with these mirrors, whose updater start is
// recorded instead of made.
struct Launcher {
    // The settings are filled before the service is built from them. Tests also change them
    // afterwards and expect selfUpdate to act on the new values. The status callback holds this,
    // so a Launcher has to stay at the address where it was built.
    explicit Launcher(std::vector<UpdateServer> servers) {
        settings = defaultSettings();
        settings.baseDir = platform::widePath(dir.path);
        settings.LauncherVer = 1;
        settings.updateServers = std::move(servers);
        service = std::make_unique<LauncherService>(
            settings, [this](const std::wstring& line) { status.push_back(line); }, nullptr, nullptr);
    }

    // Runs selfUpdate with a recording starter and keeps the whole Outcome, because a false result
    // alone does not separate "nothing to do" or a stop (empty error) from a failure (error text).
    // A null cancel flag means the run cannot be stopped.
    bool update(const UpdateServer& server, const ServerManifest& manifest, const CancelFlag* cancel = nullptr) {
        outcome = selfUpdate(*service, server, manifest, cancel,
                          [this](const std::wstring& file, std::int32_t version, std::wstring& reason) {
                              started.push_back({file, version, readAllBytes(platform::fsPath(file))});
                              // The reason is handed over on success too. With the defaults it is
                              // empty and the result is true, so a test that cares about neither
                              // gets a start that works.
                              reason = starterReason;
                              return starterResult;
                          });
        return outcome.ok();
    }

    // Built from the temporary folder, not from settings.baseDir, so it does not follow a test
    // that points baseDir elsewhere.
    fs::path updateFile() const { return dir.path / "Launcher.update.exe"; }

    // Members are destroyed in reverse order, so the folder and the settings, declared before the
    // service, are still there while the service goes away.
    TempDir dir;
    LauncherSettings settings;
    std::unique_ptr<LauncherService> service;
    Outcome outcome;  // of the last update
    std::vector<std::wstring> status;
    std::vector<Started> started;
    bool starterResult = true;
    std::wstring starterReason;
};

// A manifest that passes the early checks against a launcher at version 1: version 2 is newer and
// the digest is computed from the given bytes. A test spoils one field, or serves other bytes than
// these, to reach the check it is after.
ServerManifest offering(const Bytes& image, const std::wstring& file = L"Launcher.exe") {
    ServerManifest manifest;
    manifest.version = 10;
    manifest.launcherVersion = 2;
    manifest.launcherFile = file;
    manifest.launcherMd5 = LegacyFormat::md5Hex(image);
    return manifest;
}

// Request paths without the cache-busting query.
std::vector<std::string> requestedPaths(const TestHttpServer& http) {
    std::vector<std::string> paths;
    // Without a '?' find returns npos and substr keeps the whole target, so a request with no
    // query is listed unchanged.
    for (const LoggedRequest& r : http.requests()) paths.push_back(r.target.substr(0, r.target.find('?')));
    return paths;
}

// The numbers come from LauncherVer 1 in the fixture and launcherVersion 2 in offering(). A test
// that changes either cannot compare with this text.
const std::wstring kStart1 = L"Доступна новая версия лаунчера: 1 -> 2";
const std::wstring kStart2 = L"Загружаю новый Launcher.exe...";
const std::wstring kDone = L"Новая версия лаунчера загружена. Перезапускаю Launcher.exe...";

TEST(SelfUpdate, DoesNothingWithoutANewerLauncher) {
    TestHttpServer http;
    const UpdateServer server{1, L"A", http.baseUrl()};
    Launcher launcher({server});
    // Set after the service was built. Were the old value 1 still in force, the offers of 5 and 4
    // would count as newer and the test would fail.
    launcher.settings.LauncherVer = 5;
    // An equal, an older and a zero version. Zero stands for a manifest that offers no launcher
    // version worth taking.
    for (const std::int32_t offered : {5, 4, 0}) {
        ServerManifest manifest = offering(peImage());
        manifest.launcherVersion = offered;
        EXPECT_FALSE(launcher.update(server, manifest));
        // The update did not succeed, yet there is no error: an empty text is how the caller can
        // tell that there was nothing to do.
        EXPECT_TRUE(launcher.outcome.error.empty());
        EXPECT_TRUE(launcher.outcome.summary.empty());
    }
    EXPECT_TRUE(launcher.status.empty());
    EXPECT_TRUE(http.requests().empty());
    EXPECT_TRUE(launcher.started.empty());
}

TEST(SelfUpdate, AManifestWithoutFileOrUsableDigestStopsBeforeAnyDownload) {
    TestHttpServer http;
    const Bytes image = peImage();
    // The image really is available, so a check that let a bad manifest through would show up as a
    // logged request and a written file.
    http.put("/Launcher.exe", image);
    const UpdateServer server{1, L"A", http.baseUrl()};
    const std::wstring digest = LegacyFormat::md5Hex(image);
    struct Case {
        std::wstring file, md5, reason;
    };
    // The digest cases cover both length and content: 31 and 33 characters fail on length, while
    // "G" or a space followed by 31 digits has the right 32 characters and fails on the character
    // alone. The space also shows that the value is not trimmed into shape.
    const Case cases[] = {
        {L"", digest, L"на сервере не указан LauncherFile"},
        {L"Launcher.exe", L"", L"на сервере не указан LauncherMD5"},
        {L"Launcher.exe", digest.substr(0, 31),
         L"на сервере указан неверный LauncherMD5 (нужны 32 шестнадцатеричных знака)"},
        {L"Launcher.exe", digest + L"0", L"на сервере указан неверный LauncherMD5 (нужны 32 шестнадцатеричных знака)"},
        {L"Launcher.exe", L"G" + digest.substr(1), L"на сервере указан неверный LauncherMD5 (нужны 32 шестнадцатеричных знака)"},
        {L"Launcher.exe", L" " + digest.substr(1), L"на сервере указан неверный LauncherMD5 (нужны 32 шестнадцатеричных знака)"},
    };
    for (const Case& c : cases) {
        Launcher launcher({server});
        ServerManifest manifest = offering(image, c.file);
        manifest.launcherMd5 = c.md5;
        EXPECT_FALSE(launcher.update(server, manifest));
        EXPECT_EQ(launcher.outcome.error, c.reason);
        // The refusal is the sole status line. The "new version" and "downloading" lines are
        // absent, so the manifest is checked before the update is announced.
        EXPECT_EQ(launcher.status, std::vector<std::wstring>{L"Самообновление невозможно: " + c.reason});
        EXPECT_FALSE(fs::exists(launcher.updateFile()));
    }
    // One server is shared by all the cases, so this single check covers the whole loop.
    EXPECT_TRUE(http.requests().empty());
}

TEST(SelfUpdate, TriesTheSelectedMirrorThenTheOthersOnceEachUntilOneDeliversTheLauncher) {
    TestHttpServer http;
    const Bytes image = peImage();
    http.put("/a/Launcher.exe", image);
    // The file exists but is answered with 404, so the first mirror fails at the transfer, while
    // the second delivers a body that fails at the digest. The two failures take different
    // branches and give different messages.
    http.fault("/a/Launcher.exe", "status 404");
    http.put("/b/Launcher.exe", peImage({.size = 0x300}));  // another launcher: its MD5 differs
    http.put("/c/Launcher.exe", image);
    http.put("/d/Launcher.exe", image);
    // The address of A has no trailing slash and the others have one. The expected paths have
    // exactly one slash either way.
    const UpdateServer a{1, L"A", http.url("/a")}, b{2, L"B", http.url("/b/")}, c{5, L"C", http.url("/c/")},
        d{6, L"D", http.url("/d/")};
    // A differs from the selected server only in letter case: the same server.
    UpdateServer aAgain{3, L"A again", asciiUpper(a.baseUrl)};
    // The list order differs from the expected order on purpose. With A selected the walk is A,
    // then B; "A again" and A are skipped as already asked, C delivers, and D is never reached.
    Launcher launcher({b, aAgain, a, c, d});
    EXPECT_TRUE(launcher.update(a, offering(image)));

    EXPECT_EQ(requestedPaths(http), (std::vector<std::string>{"/a/Launcher.exe", "/b/Launcher.exe", "/c/Launcher.exe"}));
    // Two opening lines, one line each for the failures of A and B, and the closing line. The
    // mirror that delivers adds no line of its own.
    ASSERT_EQ(launcher.status.size(), 5u);
    EXPECT_EQ(launcher.status[0], kStart1);
    EXPECT_EQ(launcher.status[1], kStart2);
    EXPECT_EQ(launcher.status[2], L"[SELFUPDATE] Не удалось получить Launcher.exe с " + a.baseUrl + L": HTTP status 404");
    EXPECT_EQ(launcher.status[3], L"[SELFUPDATE] MD5 Launcher.exe не совпал на " + b.baseUrl + L" (ожидалось " +
                                      LegacyFormat::md5Hex(image) + L", получено " +
                                      LegacyFormat::md5Hex(peImage({.size = 0x300})) + L")");
    EXPECT_EQ(launcher.status[4], kDone);
    EXPECT_TRUE(launcher.outcome.error.empty());
    ASSERT_EQ(launcher.started.size(), 1u);
    EXPECT_EQ(launcher.started[0].file, platform::widePath(launcher.updateFile()));
    EXPECT_EQ(launcher.started[0].version, 2);
    EXPECT_EQ(launcher.started[0].content, image);
}

// The new launcher comes through the mirrors' one failover: a body the
// connection keeps cutting goes on where it stopped, on the same server, and
// a server found dead is asked after the others.
TEST(SelfUpdate, ACutLauncherGoesOnWhereItStoppedAndADeadMirrorIsAskedLast) {
    TestHttpServer http;
    const Bytes image = peImage({.size = 300000});
    http.put("/a/Launcher.exe", image);
    // Each answer breaks off after 100000 bytes of a 300000 byte image, so three requests are
    // needed: from the start, from 100000 and from 200000, the last one bringing the final 100000.
    http.fault("/a/Launcher.exe", "close 100000");
    std::wstring deadUrl;
    {
        // The server lives just long enough to give out an address. Once the block ends it is
        // gone, and the address points to a port where it no longer listens.
        TestHttpServer gone;
        deadUrl = gone.url("/dead/");
    }
    const UpdateServer dead{1, L"Dead", deadUrl}, a{2, L"A", http.url("/a/")};
    Launcher launcher({dead, a});
    // The dead server found so earlier in the operation.
    const std::unique_ptr<LauncherService> frontEnd = std::move(launcher.service);
    // The second service is built from the first, as a view for one operation. The first is kept
    // in a local variable, because moving it out of the launcher must not destroy what the view is
    // built on.
    launcher.service = std::make_unique<LauncherService>(*frontEnd, nullptr);
    launcher.service->health->markUnreachable(dead);
    EXPECT_TRUE(launcher.update(dead, offering(image)));
    // frontEnd was declared after launcher and is therefore destroyed first. Without this reset
    // the view inside launcher would outlive the service it was built from.
    launcher.service.reset();  // the operation's view goes before the front end's service
    ASSERT_EQ(launcher.started.size(), 1u);
    EXPECT_EQ(launcher.started[0].content, image);

    const std::vector<LoggedRequest> requests = http.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].header("Range"), "");
    EXPECT_EQ(requests[1].header("Range"), "bytes=100000-");
    EXPECT_EQ(requests[2].header("Range"), "bytes=200000-");
    // Neither the breaks nor the dead server leave a status line: resuming is silent, and the dead
    // server, although selected, is not asked because A delivers first.
    EXPECT_EQ(launcher.status, (std::vector<std::wstring>{kStart1, kStart2, kDone}));
}

TEST(SelfUpdate, AnHtmlPageServedAsTheLauncherFailsOnEveryMirrorAndTheLastReasonStays) {
    TestHttpServer http;
    // A mirror whose launcher is a web server's error page, announced with
    // that page's own digest, so that only the image check can catch it.
    const Bytes page = bytesOf("<!DOCTYPE html><html><head><title>Maintenance</title></head><body>Back soon</body></html>");
    http.put("/a/Launcher.exe", page);
    http.put("/b/Launcher.exe", page);
    const UpdateServer a{1, L"A", http.url("/a/")}, b{2, L"B", http.url("/b/")};
    Launcher launcher({a, b});
    // offering(page) computes the digest from the page itself, so the MD5 comparison passes and
    // the refusal must come from looking at the bytes as an executable.
    EXPECT_FALSE(launcher.update(a, offering(page)));
    // The outcome names the second mirror: each failure replaces the one before, and the final
    // "skipped" status line repeats the last.
    const std::wstring last = L"Неправильный Launcher.exe с " + b.baseUrl + L": Файл обновления не является Windows EXE";
    EXPECT_EQ(launcher.status,
              (std::vector<std::wstring>{kStart1, kStart2,
                                         L"[SELFUPDATE] Неправильный Launcher.exe с " + a.baseUrl +
                                             L": Файл обновления не является Windows EXE",
                                         L"[SELFUPDATE] " + last, L"[SELFUPDATE] Самообновление пропущено: " + last}));
    EXPECT_EQ(launcher.outcome.error, last);
    EXPECT_TRUE(launcher.started.empty());
    EXPECT_FALSE(fs::exists(launcher.updateFile()));
}

TEST(SelfUpdate, AnAbsoluteLauncherUrlIsTriedOnlyOnce) {
    TestHttpServer http;
    const Bytes image = peImage();
    // B has a proper launcher under its own address. It must stay untouched, since an absolute URL
    // leads to the same place whichever mirror is being asked.
    http.put("/b/Launcher.exe", image);
    const UpdateServer a{1, L"A", http.url("/a/")}, b{2, L"B", http.url("/b/")};
    Launcher launcher({a, b});
    const std::wstring url = http.url("/elsewhere/Launcher.exe");
    EXPECT_FALSE(launcher.update(a, offering(image, url)));
    // The message names the base address of the selected server, although the request went to the
    // absolute URL.
    const std::wstring reason = L"Не удалось получить Launcher.exe с " + a.baseUrl + L": HTTP status 404";
    EXPECT_EQ(launcher.status, (std::vector<std::wstring>{kStart1, kStart2, L"[SELFUPDATE] " + reason,
                                                          L"[SELFUPDATE] Самообновление пропущено: " + reason}));
    EXPECT_EQ(launcher.outcome.error, reason);
    EXPECT_EQ(requestedPaths(http), std::vector<std::string>{"/elsewhere/Launcher.exe"});
}

TEST(SelfUpdate, WritesLauncherUpdateExeWhole) {
    TestHttpServer http;
    const Bytes image = peImage({.size = 300000});
    http.put("/Launcher.exe", image);
    const UpdateServer server{1, L"A", http.baseUrl()};

    // A leftover of an earlier run is replaced; nothing else is left beside it.
    Launcher launcher({server});
    writeAllBytes(launcher.updateFile(), bytesOf("an older download"));
    EXPECT_TRUE(launcher.update(server, offering(image)));
    EXPECT_EQ(readAllBytes(launcher.updateFile()), image);
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(launcher.dir.path)) files.push_back(entry.path().filename());
    // Comparing the complete folder listing also catches a temporary file left under another name,
    // which a check of the target file alone would miss.
    EXPECT_EQ(files, std::vector<fs::path>{"Launcher.update.exe"});

    // The file cannot be put in place: the old one stays, no updater.
    Launcher blocked({server});
    writeAllBytes(blocked.updateFile(), bytesOf("an older download"));
    {
        // The fault makes each file move fail, and the block limits it to this update. That the
        // old content survives shows that the download gets its final name by a move and is not
        // written over the existing file.
        FaultGuard guard(failEvery(platform::FileOp::Move, platform::kErrorSharingViolation));
        EXPECT_FALSE(blocked.update(server, offering(image)));
    }
    EXPECT_EQ(blocked.outcome.error, L"не удалось записать Launcher.update.exe");
    EXPECT_EQ(blocked.status.back(), L"Самообновление остановлено: не удалось записать Launcher.update.exe");
    EXPECT_TRUE(blocked.started.empty());
    EXPECT_EQ(readAllBytes(blocked.updateFile()), bytesOf("an older download"));
}

TEST(SelfUpdate, AnUpdaterThatDoesNotStartStopsTheSelfUpdateAndKeepsTheFile) {
    TestHttpServer http;
    const Bytes image = peImage();
    http.put("/Launcher.exe", image);
    const UpdateServer server{1, L"A", http.baseUrl()};
    // The starter's own reason is passed on word for word. An empty one is replaced by a general
    // text, so the outcome never carries an empty error here, which would read as "nothing to do".
    const struct {
        std::wstring given, expected;
    } reasons[] = {
        {L"Не удалось запустить updater (Win32=2)", L"Не удалось запустить updater (Win32=2)"},
        {L"", L"не удалось запустить updater"},
    };
    for (const auto& r : reasons) {
        Launcher launcher({server});
        launcher.starterResult = false;
        launcher.starterReason = r.given;
        EXPECT_FALSE(launcher.update(server, offering(image)));
        EXPECT_EQ(launcher.outcome.error, r.expected);
        EXPECT_EQ(launcher.status.back(), L"Самообновление остановлено: " + r.expected);
        // The download was already in place when the start failed, and it is not removed.
        EXPECT_EQ(readAllBytes(launcher.updateFile()), image);
    }
}

TEST(SelfUpdate, AnErrorOutsideTheDownloadsEndsItWithItsText) {
    TestHttpServer http;
    const Bytes image = peImage();
    http.put("/Launcher.exe", image);
    const UpdateServer server{1, L"A", http.baseUrl()};
    Launcher launcher({server});
    // The launcher's folder lies below a file: it cannot be made.
    writeAllBytes(launcher.dir.path / "file", bytesOf("x"));
    // A path component that is a regular file makes creating the folder fail on the real file
    // system, with no injected fault. The Cyrillic name is there to show that the path comes
    // through the error text undamaged.
    launcher.settings.baseDir = platform::widePath(launcher.dir.path / "file" / platform::fsPath(L"Игры"));
    EXPECT_FALSE(launcher.update(server, offering(image)));
    const std::wstring& error = launcher.outcome.error;
    EXPECT_TRUE(error.starts_with(L"самообновление: ")) << toUtf8(error);
    EXPECT_NE(error.find(L"create_directories"), std::wstring::npos) << toUtf8(error);
    EXPECT_NE(error.find(L"Игры"), std::wstring::npos) << toUtf8(error);
    // The status line is the outcome's error with a word in front, so the two texts have to change
    // together.
    EXPECT_EQ(launcher.status.back(), L"Ошибка " + error);
    EXPECT_TRUE(launcher.started.empty());
}

TEST(SelfUpdate, AStopEndsItWithoutAMessage) {
    TestHttpServer http;
    const Bytes image = peImage({.size = 400000});
    http.put("/a/Launcher.exe", image);
    http.fault("/a/Launcher.exe", "trickle 4000 20");
    http.put("/b/Launcher.exe", image);
    const UpdateServer a{1, L"A", http.url("/a/")}, b{2, L"B", http.url("/b/")};

    // Stopped while the first mirror's transfer crawls: the second is not tried.
    Launcher during({a, b});
    CancelFlag cancel{false};
    // The stop is tied to the first logged request, so it falls inside the transfer and not before
    // it. If the wait runs out, the flag is set all the same and the update can still end.
    std::thread stopper([&] {
        waitFor([&] { return !http.requests().empty(); }, 30);
        cancel = true;
    });
    EXPECT_FALSE(during.update(a, offering(image), &cancel));
    // The thread uses cancel and http by reference and must be joined before they go; destroying a
    // thread that is still joinable would end the program.
    stopper.join();
    EXPECT_EQ(during.status, (std::vector<std::wstring>{kStart1, kStart2}));
    EXPECT_TRUE(during.outcome.error.empty());
    EXPECT_EQ(requestedPaths(http), std::vector<std::string>{"/a/Launcher.exe"});

    // Stopped before: no request at all.
    Launcher before({b});
    CancelFlag set{true};
    EXPECT_FALSE(before.update(b, offering(image), &set));
    // The two opening lines appear even with the flag already set: the stop takes effect after the
    // announcement and before the first request.
    EXPECT_EQ(before.status, (std::vector<std::wstring>{kStart1, kStart2}));
    EXPECT_TRUE(before.outcome.error.empty());
    // The one request is left from the first half of the test, as both launchers use the same
    // server.
    EXPECT_EQ(http.requests().size(), 1u);
    EXPECT_TRUE(during.started.empty() && before.started.empty());
}

}  // namespace
