// The controller as the window drives it, against the local test server:
// a view stands in for the window. What the worker posts is recorded when it
// is posted and delivered on the test thread, which plays the window thread;
// what the controller asks, the test answers.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "app/controller.h"
#include "core/text.h"
#include "game/game_launch.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/std_filesystem.h"
#include "support/client_fixture.h"
#include "support/wait_for.h"

namespace {

namespace fs = std::filesystem;

std::string versionIni(int client, int launcher = 1) {
    return "[Version]\r\nVersion=" + std::to_string(client) + "\r\nLauncherVer=" + std::to_string(launcher) + "\r\n";
}

// What the controller did to the view, and on which thread.
struct Call {
    std::thread::id thread;
    std::wstring what;
};

class FakeView final : public ControllerView {
public:
    // Any thread: recorded as posted, delivered later on the test thread.
    void postStatus(const std::wstring& text) override { record(L"status " + text); }
    void postProgress(std::int32_t percent) override { record(L"progress " + decimal(percent)); }
    void postVersionInfo(const VersionInfo& info) override {
        record(L"offered " + (info.known ? decimal(info.version) : std::wstring(L"unknown")));
    }
    // The window closes when this reaches it, and its queue goes with it.
    void postClose() override {
        record(L"close", [this] {
            controller->closing();
            gone = true;
        });
    }
    void postOperationDone() override {
        record(L"done", [this] { controller->onOperationDone(); });
    }

    // Test thread.
    int chosenServer() const override { return chosen; }
    void setBusy(bool on) override { record(on ? L"busy" : L"idle"); }
    void showLocalVersions() override { record(L"local versions"); }
    bool askUpdate(const std::wstring& question) override {
        record(L"ask " + question);
        return answerYes;
    }
    bool askRetryWhileGameRuns(const std::wstring& text) override {
        record(L"game runs " + text);
        return retry ? retry() : false;
    }
    void showPlayFailure(const std::wstring& text) override { record(L"failure " + text); }
    void showWarning(const std::wstring& text) override { record(L"warning " + text); }

    // Delivers what was posted, in order, until `until` holds: false when
    // it did not within `seconds`. Nothing is delivered once the window is gone.
    bool deliverUntil(const std::function<bool()>& until, int seconds = 60) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            if (until()) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::function<void()> next;
            {
                // A short wait, so that a condition nobody posts about is seen too.
                std::unique_lock<std::mutex> lock(mutex_);
                if (!arrived_.wait_for(lock, std::chrono::milliseconds(20), [this] { return !queue_.empty(); }))
                    continue;
                next = std::move(queue_.front());
                queue_.pop_front();
            }
            if (!gone && next) next();
        }
    }

    // A new window for a new controller: what the old one had queued is lost.
    void reopen() {
        const std::lock_guard<std::mutex> hold(mutex_);
        queue_.clear();
        gone = false;
    }

    std::vector<Call> calls() const {
        const std::lock_guard<std::mutex> hold(mutex_);
        return calls_;
    }
    std::vector<std::wstring> whats() const {
        std::vector<std::wstring> out;
        for (const Call& call : calls()) out.push_back(call.what);
        return out;
    }
    std::vector<std::wstring> statuses() const {
        std::vector<std::wstring> out;
        for (const std::wstring& what : whats())
            if (what.rfind(L"status ", 0) == 0) out.push_back(what.substr(7));
        return out;
    }
    std::size_t count() const {
        const std::lock_guard<std::mutex> hold(mutex_);
        return calls_.size();
    }

    ::Controller* controller = nullptr;
    int chosen = 0;
    bool answerYes = false;
    std::function<bool()> retry;  // test thread; empty: Cancel
    bool gone = false;            // test thread

private:
    void record(std::wstring what, std::function<void()> delivery = nullptr) {
        {
            const std::lock_guard<std::mutex> hold(mutex_);
            calls_.push_back({std::this_thread::get_id(), std::move(what)});
            queue_.push_back(std::move(delivery));
        }
        arrived_.notify_one();
    }

    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Call> calls_;                   // guarded by mutex_
    std::deque<std::function<void()>> queue_;   // guarded by mutex_
};

// Named as the suite; the controller under test is ::Controller.
class Controller : public ::testing::Test {
protected:
    Controller() {
        settings = settingsWithServers(game.path, {main}, 10);
        settings.Enabled = false;  // no guild icons unless a test serves them
        // A game of this test process's own: no other test's stand-in counts.
        settings.gameExecutable = L"x64\\" + fromUtf8(gameName) + L".exe";
        rebuild();
    }

    void rebuild() {
        controller.reset();
        view.reopen();
        controller = std::make_unique<::Controller>(
            settings, log, view,
            [this](LauncherService&, const UpdateServer&, const ServerManifest&, const CancelFlag*) {
                ++replacements;
                return replacement;
            },
            [this](std::function<void()> body) {
                if (threadFailures > 0) {
                    --threadFailures;
                    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                            "no thread");
                }
                return std::thread(std::move(body));
            });
        view.controller = controller.get();
    }

    // Until the controller is idle again, the window thread's work done.
    void finish() { ASSERT_TRUE(view.deliverUntil([&] { return !controller->busy(); })); }

    // Until the server has been asked for `path` (the worker is in it).
    void waitForRequest(const std::string& path) {
        ASSERT_TRUE(view.deliverUntil([&] { return requestsFor(server, path) > 0; }, 60));
    }

    // Requests for `path`, however the engine escaped it.
    static std::size_t requestsFor(const TestHttpServer& from, const std::string& path) {
        std::size_t n = 0;
        for (const auto& r : from.requests()) {
            std::string target;
            for (std::size_t i = 0; i < r.target.size(); ++i) {
                if (r.target[i] == '%' && i + 2 < r.target.size()) {
                    target += static_cast<char>(std::stoi(r.target.substr(i + 1, 2), nullptr, 16));
                    i += 2;
                } else {
                    target += r.target[i];
                }
            }
            n += target.rfind(path, 0) == 0 ? 1 : 0;
        }
        return n;
    }

    // launcher.log's whole lines without their times.
    std::vector<std::wstring> logLines() const {
        std::vector<std::wstring> lines;
        if (!fs::exists(game.path / "launcher.log")) return lines;
        const Bytes bytes = readAllBytes(game.path / "launcher.log");
        std::string text(bytes.begin(), bytes.end());
        text.resize(text.rfind("\r\n") == std::string::npos ? 0 : text.rfind("\r\n") + 2);  // one being written
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = text.find("\r\n", at);
            lines.push_back(fromUtf8(text.substr(at, end - at)).substr(11));  // "[hh:mm:ss] "
            at = end + 2;
        }
        return lines;
    }
    // The lines of launcher.log that the view was shown, in the log's order.
    std::vector<std::wstring> statusLinesLogged() const {
        const std::vector<std::wstring> shown = view.statuses();
        std::vector<std::wstring> lines;
        for (const std::wstring& line : logLines())
            if (contains(shown, line)) lines.push_back(line);
        return lines;
    }
    static bool contains(const std::vector<std::wstring>& lines, const std::wstring& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    // A payload that takes seconds to come, so an operation is still in it
    // when the test acts.
    void serveSlowUpdate() {
        Bytes noise(3000);
        std::uint32_t state = 7;
        for (auto& b : noise) b = static_cast<std::uint8_t>((state = state * 1103515245u + 12345u) >> 24);
        server.put("/version.ini", bytesOf(versionIni(11)));
        publishFiles(server, "update11.list", {{L"data/a.txt", bytesOf("a")}, {L"data/slow.bin", noise}});
        server.fault(slowPayload, "trickle 600 1000");
    }

    const std::string gameName = "vornela_game_" + std::to_string(platform::currentProcessId());
    const std::string slowPayload = payloadPath(L"data/slow.bin");
    const std::thread::id windowThread = std::this_thread::get_id();

    TestHttpServer server;
    TempDir game;
    UpdateServer main{1, L"Main", server.baseUrl()};
    LauncherSettings settings;
    LauncherLog log{game.file(L"launcher.log"), true};
    Outcome replacement = Outcome::failed(L"not offered");
    int replacements = 0;
    int threadFailures = 0;
    FakeView view;
    std::unique_ptr<::Controller> controller;  // last: it goes first, joining its worker
};

TEST_F(Controller, StartUpCheckAsksAboutANewerClientOnceItIsOver) {
    struct Case {
        int offered;
        bool yes;
        std::wstring question;  // empty: none asked
        std::wstring last;
        int version;
    } cases[] = {
        {11, true, L"ask Доступно обновление 11.\n\nЖелаете обновить клиент сейчас?", L"Обновление клиента завершено", 11},
        {11, false, L"ask Доступно обновление 11.\n\nЖелаете обновить клиент сейчас?",
         L"Доступно обновление клиента до версии 11", 10},
        {10, true, L"", L"Обновление не требуется", 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.offered) + (c.yes ? ", yes" : ", no"));
        settings.Version = 10;
        saveSettings(settings);
        fs::remove_all(game.path / "element" / "data");
        rebuild();
        const std::size_t before = view.count();
        const std::size_t asked = requestsFor(server, "/version.ini");
        server.put("/version.ini", bytesOf(versionIni(c.offered)));
        publishFiles(server, "update11.list", {{L"data/a.txt", bytesOf("new a")}});
        view.answerYes = c.yes;

        controller->checkVersion();
        finish();

        const std::vector<std::wstring> all = view.whats();
        const std::vector<std::wstring> seen(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        const auto question = std::find_if(seen.begin(), seen.end(), [](const std::wstring& w) {
            return w.rfind(L"ask ", 0) == 0;
        });
        if (c.question.empty()) {
            EXPECT_EQ(question, seen.end());
        } else {
            ASSERT_NE(question, seen.end());
            EXPECT_EQ(*question, c.question);
            EXPECT_EQ(std::count(seen.begin(), seen.end(), c.question), 1);
            // Asked once the check's end reached the window, never during it.
            const auto at = [&](const auto& it) { return std::distance(seen.begin(), it); };
            EXPECT_LT(at(std::find(seen.begin(), seen.end(), L"done")), at(question));
            EXPECT_LT(at(std::find(seen.begin(), seen.end(), L"idle")), at(question));
        }
        EXPECT_EQ(seen.front(), L"busy");
        EXPECT_TRUE(contains(seen, L"offered " + decimal(c.offered)));
        EXPECT_EQ(view.statuses().back(), c.last);
        // No starts nothing: the question is the last the window sees.
        EXPECT_EQ(seen.back(), c.yes || c.question.empty() ? L"local versions" : c.question);
        EXPECT_EQ(settings.Version, c.version);
        // Yes updates from the manifest the check fetched: no second request,
        // and no line about looking for one.
        EXPECT_EQ(requestsFor(server, "/version.ini"), asked + 1);
        EXPECT_FALSE(contains(seen, L"status " + std::wstring(kCheckingForUpdatesText)));
        EXPECT_EQ(fs::exists(game.path / "element" / "data" / "a.txt"), c.version == 11);
        EXPECT_FALSE(controller->busy());
    }
}

TEST_F(Controller, EveryStatusLineIsLoggedOnceInTheOrderShown) {
    // Nothing to update; the guild icons fail (nothing is served for them):
    // the check still ends well, and its [GUILD] line says why in the log.
    server.put("/version.ini", bytesOf(versionIni(10)));
    settings.Enabled = true;
    settings.VersionUrl = server.url("/klan/version.txt");
    settings.ListUrl = server.url("/klan/iconlist_guild.txt");
    settings.ImageUrl = server.url("/klan/iconlist_guild.png");
    controller->checkVersion();
    finish();

    std::vector<std::wstring> statuses = view.statuses();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), L"Обновление не требуется"), 2);
    EXPECT_EQ(statuses.back(), L"Обновление не требуется");
    EXPECT_TRUE(contains(statuses, L"Не удалось обновить иконки кланов: HTTP status 404"));
    EXPECT_EQ(statusLinesLogged(), statuses);
    const std::vector<std::wstring> logged = logLines();
    EXPECT_TRUE(contains(logged, L"[VERSION] url=" + main.baseUrl + L"version.ini"));
    EXPECT_TRUE(contains(logged, L"[GUILD] Автообновление иконок не удалось; игровой клиент не затронут."));

    // The lines of a failure, the window thread's first among them.
    fs::remove(game.path / "launcher.log");
    const std::size_t shownBefore = statuses.size();
    server.fault("/version.ini", "status 404");
    ASSERT_TRUE(controller->chooseServer(0));  // no cached manifest: it is asked for
    controller->updateClient();
    finish();
    statuses = view.statuses();
    statuses.erase(statuses.begin(), statuses.begin() + static_cast<std::ptrdiff_t>(shownBefore));
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.front(), kCheckingForUpdatesText);
    EXPECT_EQ(statuses.back(), L"Ошибка: HTTP status 404");
    EXPECT_EQ(statusLinesLogged(), statuses);

    // Without Debug none of them.
    fs::remove(game.path / "launcher.log");
    log.debug = false;
    controller->checkVersion();
    finish();
    EXPECT_TRUE(logLines().empty());
}

TEST_F(Controller, AnUnreadableLauncherIniIsPutBeforeThePlayerAheadOfTheStartUpCheck) {
    server.put("/version.ini", bytesOf(versionIni(0)));
    // Lines before any section: not one setting can be taken from it.
    const Bytes bad = bytesOf("Version=3\r\nUpdateServerHost_1=" + toUtf8(main.baseUrl) + "\r\n");
    writeAllBytes(game.path / "launcher.ini", bad);
    SettingsNotice notice;
    const LauncherSettings loaded = loadSettings(platform::widePath(game.path), SettingsLoad::WriteBack, &notice);
    const std::wstring backup = platform::widePath(platform::fsPath(notice.backupPath).filename());
    EXPECT_EQ(notice.line, L"launcher.ini не удалось прочитать; копия сохранена как " + backup + L", настройки сброшены");
    EXPECT_EQ(readAllBytes(platform::fsPath(notice.backupPath)), bad);
    settings.Version = loaded.Version;
    rebuild();

    controller->startUp(notice.line);
    finish();
    // Seen and dismissed before the check begins, whose lines then follow.
    const std::vector<Call> calls = view.calls();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0].what, L"status " + notice.line);
    EXPECT_EQ(calls[1].what, L"warning " + notice.line);
    EXPECT_EQ(calls[2].what, L"busy");
    EXPECT_EQ(calls[1].thread, windowThread);
    EXPECT_EQ(view.statuses().back(), L"Обновление не требуется");
    EXPECT_TRUE(contains(logLines(), notice.line));

    // Nothing to say: the start-up is the check alone.
    rebuild();
    const std::size_t before = view.count();
    controller->startUp(L"");
    finish();
    const std::vector<std::wstring> all = view.whats();
    EXPECT_EQ(all[before], L"busy");
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const std::wstring& w) { return w.rfind(L"warning ", 0) == 0; }),
              1);
}

TEST_F(Controller, UpdateSaysItLooksForUpdatesBeforeItsWorkerStarts) {
    server.put("/version.ini", bytesOf(versionIni(11)));
    publishFiles(server, "update11.list", {{L"data/a.txt", bytesOf("a")}});
    controller->updateClient();
    finish();

    const std::vector<Call> calls = view.calls();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0].what, L"status Проверяем доступные обновления...");
    EXPECT_EQ(calls[0].thread, windowThread);
    EXPECT_EQ(calls[1].what, L"busy");
    EXPECT_NE(calls[2].thread, windowThread);  // the worker's first report
    EXPECT_EQ(view.statuses().back(), L"Обновление клиента завершено");
    EXPECT_EQ(readAllBytes(game.path / "element" / "data" / "a.txt"), bytesOf("a"));
    EXPECT_EQ(loadSettings(platform::widePath(game.path)).Version, 11);
    // The window thread's line and the worker's, logged as they were shown.
    EXPECT_EQ(statusLinesLogged(), view.statuses());
    EXPECT_TRUE(contains(logLines(), L"Загружаю update11.list"));
}

TEST_F(Controller, FullCheckSaysSoAndResetsTheBarBeforeItsWorkerStarts) {
    server.put("/version.ini", bytesOf(versionIni(10)));
    publishFiles(server, "md5files.list", {{L"data/a.txt", bytesOf("a")}, {L"data/b.txt", bytesOf("b")}});
    fs::create_directories(game.path / "element" / "data");
    writeAllBytes(game.path / "element" / "data" / "a.txt", bytesOf("a"));
    controller->fullCheck();
    finish();

    const std::vector<Call> calls = view.calls();
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(calls[0].what, L"status Проверяем целостность и восстанавливаем файлы...");
    EXPECT_EQ(calls[1].what, L"progress 0");
    EXPECT_EQ(calls[2].what, L"busy");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(calls[static_cast<std::size_t>(i)].thread, windowThread);
    const std::wstring summary = L"Проверено: 2; исправлено: 1; ошибок: 0; актуальны: 1; изменено: 0; отсутствовало: 1.";
    EXPECT_EQ(view.statuses().back(), summary);
    EXPECT_EQ(readAllBytes(game.path / "element" / "data" / "b.txt"), bytesOf("b"));
    // Each line as often as it was shown: the run's summary, then the final one.
    EXPECT_EQ(statusLinesLogged(), view.statuses());
}

TEST_F(Controller, AChosenServerIsSavedAndItsManifestAskedFor) {
    TestHttpServer other;
    const UpdateServer second{2, L"Second", other.baseUrl()};
    settings.updateServers.push_back(second);
    server.put("/version.ini", bytesOf(versionIni(10)));
    other.put("/version.ini", bytesOf(versionIni(11)));
    publishFiles(other, "update11.list", {{L"data/a.txt", bytesOf("from the second")}});

    controller->checkVersion();
    finish();
    controller->updateClient();  // on the server just asked: from the cache
    finish();
    EXPECT_EQ(view.statuses().back(), L"Клиент готов к игре");
    EXPECT_FALSE(contains(view.statuses(), kCheckingForUpdatesText));
    EXPECT_EQ(requestsFor(server, "/version.ini"), 1u);

    EXPECT_FALSE(controller->chooseServer(2));
    EXPECT_FALSE(controller->chooseServer(-1));
    ASSERT_TRUE(controller->chooseServer(1));
    EXPECT_EQ(settings.CurrentServer, 2);
    EXPECT_EQ(loadSettings(platform::widePath(game.path)).CurrentServer, 2);
    view.chosen = 1;
    const std::size_t before = view.count();
    controller->updateClient();
    finish();
    const std::vector<std::wstring> all = view.whats();
    EXPECT_EQ(all[before], L"status " + std::wstring(kCheckingForUpdatesText));
    EXPECT_EQ(view.statuses().back(), L"Обновление клиента завершено");
    EXPECT_EQ(requestsFor(other, "/version.ini"), 1u);
    EXPECT_EQ(requestsFor(server, "/version.ini"), 1u);
    EXPECT_EQ(readAllBytes(game.path / "element" / "data" / "a.txt"), bytesOf("from the second"));
}

TEST_F(Controller, UpdateWaitsWhileTheConfiguredGameRuns) {
    server.put("/version.ini", bytesOf(versionIni(11)));
    publishFiles(server, "update11.list", {{L"data/a.txt", bytesOf("a")}});
    const fs::path x64 = game.path / "element" / "x64";
    const fs::path exe = x64 / (gameName + ".exe");
    const fs::path stopFile = x64 / "stub-stop";
    fs::create_directories(x64);
    fs::copy_file(VORNELA_NATIVE_STUB, exe);
    writeAllBytes(stopFile, {});
    ASSERT_TRUE(platform::startProcess(platform::widePath(exe), {L"--until-removed", L"stub-stop"},
                                       platform::widePath(x64)));
    struct EndGame {
        const fs::path& stop;
        const LauncherSettings& settings;
        ~EndGame() {
            fs::remove(stop);
            EXPECT_TRUE(waitFor([&] { return !gameIsRunning(settings); }, 60));
        }
    } endGame{stopFile, settings};
    ASSERT_TRUE(waitFor([&] { return gameIsRunning(settings); }, 60));

    // Retry while it still runs, then Cancel: asked twice, nothing started.
    int asks = 0;
    view.retry = [&] { return ++asks == 1; };
    controller->updateClient();
    EXPECT_EQ(asks, 2);
    const std::wstring running = L"game runs Игра Vornela PW сейчас запущена.\n\nПеред обновлением клиента "
                                 L"необходимо закрыть elementclient_64.exe.\n\nЗакройте игру и нажмите «Повторить».";
    EXPECT_EQ(view.whats(), (std::vector<std::wstring>{L"status Закройте игру перед обновлением", running,
                                                       L"status Закройте игру перед обновлением", running,
                                                       L"status Операция отменена: игра запущена"}));
    EXPECT_FALSE(controller->busy());
    EXPECT_EQ(requestsFor(server, "/version.ini"), 0u);

    // Retry once the game is closed: the update goes on.
    view.retry = [&] {
        fs::remove(stopFile);
        return waitFor([&] { return !gameIsRunning(settings); }, 60);
    };
    controller->updateClient();
    finish();
    EXPECT_EQ(view.statuses().back(), L"Обновление клиента завершено");
    EXPECT_EQ(settings.Version, 11);
}

TEST_F(Controller, StopEndsTheOperationAndTheNextOneRunsAfresh) {
    controller->stop();  // idle: nothing to stop, nothing said
    EXPECT_EQ(view.count(), 0u);

    serveSlowUpdate();
    controller->updateClient();
    waitForRequest(slowPayload);
    // While busy every command is refused, saying nothing.
    const std::size_t busyCalls = view.count();
    controller->updateClient();
    controller->fullCheck();
    controller->checkVersion();
    controller->playGame();
    EXPECT_FALSE(controller->chooseServer(0));
    EXPECT_EQ(view.count(), busyCalls);

    controller->stop();
    finish();
    const std::vector<Call> calls = view.calls();
    const auto stopping = std::find_if(calls.begin() + static_cast<std::ptrdiff_t>(busyCalls), calls.end(),
                                       [](const Call& c) { return c.what == L"status Останавливаем операцию..."; });
    ASSERT_NE(stopping, calls.end());
    EXPECT_EQ(stopping->thread, windowThread);
    const std::vector<std::wstring> statuses = view.statuses();
    EXPECT_EQ(statuses.back(), L"Операция остановлена");
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), L"Операция остановлена"), 1);
    EXPECT_EQ(settings.Version, 10);
    EXPECT_EQ(statusLinesLogged(), statuses);

    // The stop does not carry over: the next update goes through.
    server.fault(slowPayload, "");
    controller->updateClient();
    finish();
    EXPECT_EQ(view.statuses().back(), L"Обновление клиента завершено");
    EXPECT_EQ(settings.Version, 11);
}

TEST_F(Controller, ClosingStopsTheWorkerAndNothingIsPostedAfter) {
    serveSlowUpdate();
    controller->updateClient();
    waitForRequest(slowPayload);

    controller->closing();
    const std::size_t atClose = view.count();
    controller->updateClient();  // a window that goes starts nothing
    controller->stop();
    // Closing alone stops the run, whose last line still reaches the log.
    EXPECT_TRUE(waitFor(
        [&] {
            return contains(logLines(), L"Обновление остановлено на: data\\slow.bin. Версия не повышена.");
        },
        30));
    controller.reset();  // the teardown joins the worker
    EXPECT_EQ(view.count(), atClose);
    EXPECT_EQ(settings.Version, 10);
    EXPECT_FALSE(fs::exists(game.path / "element" / "data" / "slow.bin"));
}

TEST_F(Controller, ANewerLauncherClosesTheWindowOrIsLoggedAndSkipped) {
    server.put("/version.ini", bytesOf(versionIni(11, 2)));
    publishFiles(server, "update11.list", {});

    // Replaced: the window is asked to close, and no question follows.
    replacement = {};
    view.answerYes = true;
    controller->checkVersion();
    ASSERT_TRUE(view.deliverUntil([&] { return view.gone; }));
    EXPECT_EQ(replacements, 1);
    EXPECT_EQ(view.statuses(), (std::vector<std::wstring>{L"Доступна новая версия лаунчера. Загружаем обновление...",
                                                          L"Лаунчер обновлён. Перезапускаем..."}));
    controller.reset();
    std::vector<std::wstring> seen = view.whats();
    EXPECT_TRUE(contains(seen, L"close"));
    EXPECT_FALSE(std::any_of(seen.begin(), seen.end(), [](const std::wstring& w) { return w.rfind(L"ask", 0) == 0; }));

    // Failed: logged as a self-update line even without diagnostics, and the
    // check goes on to the client.
    log.debug = false;
    replacement = Outcome::failed(L"MD5 не совпал");
    rebuild();
    view.answerYes = false;
    controller->checkVersion();
    finish();
    EXPECT_EQ(replacements, 2);
    EXPECT_EQ(view.statuses().back(), L"Доступно обновление клиента до версии 11");
    EXPECT_EQ(logLines().back(),
              L"[SELFUPDATE] Автозапуск обновления не выполнен (локальная=1, серверная=2): MD5 не совпал");
    seen = view.whats();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), L"close"), 1);
}

TEST_F(Controller, AWorkerThatCannotStartLeavesTheWindowUsable) {
    server.put("/version.ini", bytesOf(versionIni(10)));
    publishFiles(server, "md5files.list", {{L"data/a.txt", bytesOf("a")}});
    threadFailures = 1;
    controller->fullCheck();
    const std::string reason =
        std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no thread").what();
    EXPECT_EQ(view.whats(), (std::vector<std::wstring>{L"status Проверяем целостность и восстанавливаем файлы...",
                                                       L"progress 0", L"busy", L"idle",
                                                       L"status Ошибка: " + errorMessageText(reason.c_str())}));
    EXPECT_FALSE(controller->busy());

    controller->fullCheck();
    finish();
    EXPECT_EQ(view.statuses().back(),
              L"Проверено: 1; исправлено: 1; ошибок: 0; актуальны: 0; изменено: 0; отсутствовало: 1.");
}

TEST_F(Controller, AGameThatCannotStartIsShownAndTheStatusLineKept) {
    controller->playGame();
    EXPECT_EQ(view.whats(), std::vector<std::wstring>{
                                L"failure Не удалось запустить игру.\n\nelement\\x64\\elementclient_64.exe not found\n\n"
                                L"Проверьте, что рядом с Launcher.exe находится element\\x64\\elementclient_64.exe."});
}

}  // namespace
