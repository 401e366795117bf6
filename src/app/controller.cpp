/*
 * Turns window commands into operations that run one at a time on a worker. A command checks busy_
 * and closing_, copies what the operation needs into a lambda and gives it to startWorker;
 * workerMain runs it with the callbacks of makeFrontEnd, and onOperationDone later joins it and
 * takes over the results. postLock_ orders the status lines of both threads and guards closed_.
 * found_ has no lock: it is handed over by the join, so it may be touched on the window thread
 * only before a worker starts or after joinWorker.
 */
#include "app/controller.h"

#include <exception>
#include <utility>
#include <vector>

#include "core/text.h"
#include "game/game_launch.h"

namespace {

// Fixed texts: they name the default executable whatever the settings say,
// as the player is told where to look.
constexpr const wchar_t* kGameRunningText =
    L"Игра Vornela PW сейчас запущена.\n\nПеред обновлением клиента необходимо закрыть "
    L"elementclient_64.exe.\n\nЗакройте игру и нажмите «Повторить».";
constexpr const wchar_t* kPlayHint =
    L"\n\nПроверьте, что рядом с Launcher.exe находится element\\x64\\elementclient_64.exe.";

}  // namespace

// The sinks given to service_ capture this and use postLock_, closed_, log_ and view_. All of
// these are declared before service_ in the class and so exist before it; keep that order.
Controller::Controller(LauncherSettings& settings, LauncherLog& log, ControllerView& view,
                       LauncherReplacement replaceLauncher, WorkQueue::ThreadStart threadStart)
    : settings_(settings),
      log_(log),
      view_(view),
      replaceLauncher_(std::move(replaceLauncher)),
      service_(
          settings, [this](const std::wstring& text) { showStatus(text); },
          [this](std::int32_t done, std::int32_t total) {
              const std::int32_t percent = percentOf(done, total);
              post([percent](ControllerView& v) { v.postProgress(percent); });
          },
          [this](const std::wstring& text) { appendLog(log_, text); }),
      workers_(std::make_unique<WorkQueue>(1, 0, std::move(threadStart))) {}

// The flag is set first so that a long operation begins to end while the rest is torn down.
// postLock_ must be free again before the join: the worker may need it for a last status line, and
// holding it here would deadlock.
Controller::~Controller() {
    cancel_.store(true);
    {
        const platform::MutexLock hold(postLock_);
        closed_ = true;
    }
    // The worker's operation sees the stop and ends; the queue joins it
    // before anything it uses goes.
    workers_.reset();
}

// The lock is held through the call, not just for the test of closed_; otherwise closing() could
// return between the two and a post still follow it. The call must therefore not come back into
// post or showStatus.
void Controller::post(const std::function<void(ControllerView&)>& call) {
    const platform::MutexLock hold(postLock_);
    if (!closed_) call(view_);
}

void Controller::showStatus(const std::wstring& text) {
    // Logged under the post lock, so that launcher.log has the lines of
    // both threads in the order the window got them; also after closing,
    // as the log is what is left of a run the window no longer shows.
    const platform::MutexLock hold(postLock_);
    appendLog(log_, text);
    if (!closed_) view_.postStatus(text);
}

bool Controller::busy() const {
    windowThread_.assertCurrent();
    return busy_;
}

void Controller::setBusy(bool on) {
    busy_ = on;
    view_.setBusy(on);
}

// Returns a copy, which the operation's lambda can keep. With three servers, indexes 0 to 2 are
// used as they are, while -1 or 3 falls back to the first; an empty list falls back to the first
// default server.
UpdateServer Controller::selectedServer() const {
    const std::vector<UpdateServer>& servers = settings_.updateServers;
    if (servers.empty()) return defaultSettings().updateServers.front();
    const int index = view_.chosenServer();
    if (index < 0 || static_cast<std::size_t>(index) >= servers.size()) return servers.front();
    return servers[static_cast<std::size_t>(index)];
}

// These callbacks are called while the operation runs on the worker. The manifest and the wish to
// ask about an update are only noted in found_, as the cache belongs to the window thread.
FrontEnd Controller::makeFrontEnd() {
    FrontEnd frontEnd;
    frontEnd.postStatus = [this](const std::wstring& text) { showStatus(text); };
    frontEnd.postVersionInfo = [this](const VersionInfo& info) {
        // Capturing info by reference is enough, because post makes the call before it returns.
        post([&info](ControllerView& view) { view.postVersionInfo(info); });
    };
    frontEnd.cacheManifest = [this](const UpdateServer& server, const ServerManifest& manifest) {
        found_.manifest = manifest;
        found_.manifestUrl = server.baseUrl;
    };
    frontEnd.promptUpdate = [this] { found_.newerClient = true; };
    frontEnd.requestClose = [this] { post([](ControllerView& view) { view.postClose(); }); };
    frontEnd.appendLog = [this](const std::wstring& text) { appendLog(log_, text); };
    frontEnd.updateLauncher = replaceLauncher_;
    return frontEnd;
}

void Controller::workerMain(const Operation& operation) {
    FrontEnd frontEnd = makeFrontEnd();
    runOperation([&] { return operation(frontEnd); }, frontEnd);
    // After closing() this is dropped and onOperationDone does nothing more; the destructor joins
    // the worker instead.
    post([](ControllerView& view) { view.postOperationDone(); });
}

void Controller::joinWorker() {
    if (!running_) return;
    // running_ is emptied before the ticket is taken, so a second join finds nothing to claim and
    // returns at once.
    workers_->take(*std::exchange(running_, std::nullopt));
    // What the worker fetched is the window thread's from here on.
    if (found_.manifest) {
        // A run that fetched no manifest leaves the earlier cached one in place. The reset below
        // is needed because an optional that was moved from still counts as holding a value.
        cachedManifest_ = std::move(found_.manifest);
        cachedManifestUrl_ = std::move(found_.manifestUrl);
        found_.manifest.reset();
    }
}

void Controller::startWorker(Operation operation) {
    if (busy_ || closing_) return;
    cancel_.store(false);
    // The order counts: joining first saves what the last worker found, and only then may found_
    // be cleared. Both come before schedule, after which found_ is the new worker's to write.
    joinWorker();
    found_ = {};
    setBusy(true);
    const WorkQueue::Ticket ticket =
        workers_->schedule([this, op = std::move(operation)](unsigned, const CancelFlag*) { workerMain(op); });
    // Only a worker that could not start ends its job at once, with why.
    if (workers_->finished(ticket)) {
        if (const std::exception_ptr error = workers_->take(ticket)) {
            // No thread, no operation: the window stays usable and says why.
            setBusy(false);
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                showStatus(L"Ошибка: " + errorMessageText(e.what()));
            } catch (...) {
                showStatus(L"Произошла неизвестная ошибка.");
            }
        }
        return;
    }
    // No lock is needed: the worker does not touch running_, and onOperationDone, which claims it,
    // runs on this same thread.
    running_ = ticket;
}

// The join comes first, since found_ and the versions in the settings are the worker's until then.
// busy_ must be cleared before the question, or updateClient would return without doing anything
// after a Yes.
void Controller::onOperationDone() {
    windowThread_.assertCurrent();
    if (closing_) return;
    joinWorker();
    setBusy(false);
    view_.showLocalVersions();
    const bool ask = std::exchange(found_.newerClient, false);
    if (!ask) return;
    // With no manifest the offer counts as 0, so a local version of 0 or more asks nothing. With
    // 15 offered, a local 12 gets the question and a local 15 does not.
    const std::int32_t offered = cachedManifest_ ? cachedManifest_->version : 0;
    if (settings_.Version >= offered) return;
    if (view_.askUpdate(L"Доступно обновление " + decimal(offered) + L".\n\nЖелаете обновить клиент сейчас?"))
        updateClient();
}

bool Controller::ensureGameClosed() {
    // The game is looked for again after each Retry, so the answer alone is not enough to go on.
    while (gameIsRunning(settings_)) {
        showStatus(L"Закройте игру перед обновлением");
        if (!view_.askRetryWhileGameRuns(kGameRunningText)) {
            showStatus(L"Операция отменена: игра запущена");
            return false;
        }
    }
    return true;
}

void Controller::startUp(const std::wstring& settingsNotice) {
    windowThread_.assertCurrent();
    if (closing_) return;
    if (!settingsNotice.empty()) {
        showStatus(settingsNotice);
        view_.showWarning(settingsNotice);
    }
    // checkVersion tests closing_ again, which covers a window closed while the warning was up.
    checkVersion();
}

void Controller::checkVersion() {
    windowThread_.assertCurrent();
    if (busy_ || closing_) return;
    const UpdateServer server = selectedServer();
    startWorker([this, server](FrontEnd& frontEnd) {
        // The worker keeps a pointer to cancel_ and uses service_ directly; both stay valid
        // because the destructor joins before any member goes.
        return checkVersionWork(service_, server, &cancel_, frontEnd);
    });
}

void Controller::updateClient() {
    windowThread_.assertCurrent();
    if (busy_ || closing_) return;
    const UpdateServer server = selectedServer();
    std::optional<ServerManifest> cached;
    // Base URLs that differ only in letter case count as the same server. The manifest is copied,
    // so the worker does not share cachedManifest_ with the window thread.
    if (cachedManifest_ && asciiLower(cachedManifestUrl_) == asciiLower(server.baseUrl)) cached = cachedManifest_;
    if (!ensureGameClosed()) return;
    if (!cached) showStatus(kCheckingForUpdatesText);
    // startWorker tests busy_ and closing_ once more, as the question about the running game may
    // have stood open since the test above.
    startWorker([this, server, cached](FrontEnd& frontEnd) {
        return updateClientWork(service_, server, cached, &cancel_, frontEnd);
    });
}

void Controller::fullCheck() {
    windowThread_.assertCurrent();
    if (busy_ || closing_) return;
    const UpdateServer server = selectedServer();
    showStatus(kCheckingFilesText);
    // Posted before the worker starts, so this 0 cannot land after the operation's own progress.
    post([](ControllerView& view) { view.postProgress(0); });
    startWorker([this, server](FrontEnd& frontEnd) { return fullCheckWork(service_, server, &cancel_, frontEnd); });
}

void Controller::playGame() {
    windowThread_.assertCurrent();
    if (busy_ || closing_) return;
    try {
        // Runs on the window thread without a worker; reading settings_ is fine here because busy_
        // is off.
        launchGame(settings_);
        showStatus(L"Игра запущена");
    } catch (const std::exception& e) {
        view_.showPlayFailure(L"Не удалось запустить игру.\n\n" + errorMessageText(e.what()) + kPlayHint);
    }
}

void Controller::stop() {
    windowThread_.assertCurrent();
    if (!busy_ || closing_) return;
    // This only asks: busy_ stays set until the operation has ended and onOperationDone has joined
    // it.
    cancel_.store(true);
    showStatus(L"Останавливаем операцию...");
}

// Two flags, as closing_ is read by commands on the window thread without a lock, and closed_ by
// posts from either thread. Taking postLock_ also waits for a post already under way.
void Controller::closing() {
    windowThread_.assertCurrent();
    closing_ = true;
    cancel_.store(true);
    const platform::MutexLock hold(postLock_);
    closed_ = true;
}

bool Controller::chooseServer(int index) {
    windowThread_.assertCurrent();
    if (busy_ || closing_) return false;
    if (index < 0 || static_cast<std::size_t>(index) >= settings_.updateServers.size()) return false;
    // What is stored is the server's own number, not its place in the list.
    settings_.CurrentServer = settings_.updateServers[static_cast<std::size_t>(index)].number;
    try {
        saveSettings(settings_);
    } catch (const std::exception& e) {
        // The choice holds for this run all the same.
        showStatus(L"Сервер выбран, но launcher.ini не сохранён: " + errorMessageText(e.what()));
    }
    // Also done when saving failed, since the new choice is in force either way.
    cachedManifest_.reset();
    cachedManifestUrl_.clear();
    return true;
}
