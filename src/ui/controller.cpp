// The controller: one long operation at a time on a worker thread that
// reaches the window only through posted messages, and the commands that
// start them.

#include <exception>
#include <system_error>

#include "core/text.h"
#include "game/game_launch.h"
#include "selfupdate/self_update.h"
#include "ui/main_window.h"

// Can be called from the worker, since posting does not wait for the window. The text is copied to
// the heap because the caller's string may be gone when the message is handled; a successful post
// hands the copy to the receiver, a failed one leaves it to be freed here.
void MainWindow::postStatus(const std::wstring& text) const {
    HWND window = handle();
    if (window == nullptr) return;
    auto* copy = new wchar_t[text.size() + 1];
    text.copy(copy, text.size());
    // wstring::copy writes no terminator, hence the extra element.
    copy[text.size()] = L'\0';
    if (!::PostMessageW(window, WM_APP_STATUS, 0, reinterpret_cast<LPARAM>(copy))) delete[] copy;
}

// The percentage fits in WPARAM, so unlike postStatus there is nothing to allocate or free.
void MainWindow::postProgress(std::int32_t done, std::int32_t total) const {
    HWND window = handle();
    if (window != nullptr)
        ::PostMessageW(window, WM_APP_PROGRESS, static_cast<WPARAM>(percentOf(done, total)), 0);
}

// Every status line goes to launcher.log too (kept there with Debug on), the
// controller's own as well as the engine's, so the log tells the whole story.
void MainWindow::status(const std::wstring& text) {
    appendLog(text);
    postStatus(text);
}

// The leading :: selects the free function; the plain name would find this member.
void MainWindow::appendLog(const std::wstring& text) { ::appendLog(*log_, text); }

// workerMain calls this on the worker thread and hands the result to the operation. The callbacks
// hold `this`, so the window object must outlive the worker.
FrontEnd MainWindow::makeFrontEnd() {
    FrontEnd frontEnd;
    frontEnd.postStatus = [this](const std::wstring& text) { status(text); };
    frontEnd.postVersionInfo = [this](const VersionInfo& info) {
        HWND window = handle();
        if (window == nullptr) return;
        // Same ownership as in postStatus: the receiver frees the copy once the post succeeds.
        auto* copy = new VersionInfo(info);
        if (!::PostMessageW(window, WM_APP_VERSION_INFO, 0, reinterpret_cast<LPARAM>(copy))) delete copy;
    };
    // The worker writes these only while busy; the window reads them only
    // when no worker runs.
    frontEnd.cacheManifest = [this](const UpdateServer& server, const ServerManifest& manifest) {
        cachedManifest_ = manifest;
        // Kept with the manifest so that updateClient can tell which server it came from.
        cachedManifestUrl_ = server.baseUrl;
    };
    // Only sets a flag; onOperationDone shows the question on the window's thread after the worker
    // has ended.
    frontEnd.promptUpdate = [this] { promptPending_ = true; };
    frontEnd.requestClose = [this] {
        HWND window = handle();
        if (window != nullptr) ::PostMessageW(window, WM_APP_CLOSE, 0, 0);
    };
    frontEnd.appendLog = [this](const std::wstring& text) { appendLog(text); };
    frontEnd.updateLauncher = [](LauncherService& service, const UpdateServer& server, const ServerManifest& manifest,
                                 const CancelFlag* cancel) { return selfUpdate(service, server, manifest, cancel); };
    return frontEnd;
}

// The list box index is used directly as an index into updateServers, so both must keep the same
// order. No selection gives a negative index and, like one past the end, yields the first server.
UpdateServer MainWindow::selectedServer() const {
    const std::vector<UpdateServer>& servers = settings_->updateServers;
    if (servers.empty()) return defaultSettings().updateServers.front();
    const LRESULT index = ::SendMessageW(serverList_, CB_GETCURSEL, 0, 0);
    if (index < 0 || static_cast<std::size_t>(index) >= servers.size()) return servers.front();
    return servers[static_cast<std::size_t>(index)];
}

void MainWindow::startWorker(std::function<OperationResult(FrontEnd&)> operation) {
    if (busy_) return;
    // Clears a stop request left from the previous operation, which would otherwise cancel the new
    // one at once.
    cancel_.store(false);
    // Assigning to a std::thread that is still joinable ends the program.
    if (worker_.joinable()) worker_.join();
    setBusy(true);
    try {
        worker_ = std::thread([this, op = std::move(operation)] { workerMain(op); });
    } catch (const std::exception& e) {
        // No thread, no operation: the window stays usable and says why.
        setBusy(false);
        status(L"Ошибка: " + errorMessageText(e.what()));
    }
}

// The done message is posted after the operation has returned, so it follows the status and
// progress messages this thread posted.
void MainWindow::workerMain(const std::function<OperationResult(FrontEnd&)>& operation) {
    FrontEnd frontEnd = makeFrontEnd();
    runOperation([&] { return operation(frontEnd); }, &cancel_, frontEnd);
    HWND window = handle();
    if (window != nullptr) ::PostMessageW(window, WM_APP_OPERATION_DONE, 0, 0);
}

void MainWindow::onOperationDone() {
    // Joined before anything else: the code below reads cachedManifest_ and promptPending_ without
    // a lock, which needs the worker to be finished.
    if (worker_.joinable()) worker_.join();
    setBusy(false);
    refreshVersionLabels();
    if (!promptPending_) return;
    // Cleared before the message box, so one request leads to one question.
    promptPending_ = false;
    // Without a manifest the offer is 0, so a Version of 0 or more returns below. Version 12
    // against an offer of 12 asks nothing; 13 does.
    const std::int32_t offered = cachedManifest_ ? cachedManifest_->version : 0;
    if (settings_->Version >= offered) return;
    const std::wstring text = L"Доступно обновление " + decimal(offered) + L".\n\nЖелаете обновить клиент сейчас?";
    if (::MessageBoxW(handle(), text.c_str(), L"Vornela PW \u2014 обновление", MB_YESNO | MB_ICONINFORMATION) == IDYES)
        updateClient();
}

bool MainWindow::ensureGameClosed() {
    // The game is looked for again after each retry, so pressing the button without closing it
    // only brings the box back.
    while (gameIsRunning(*settings_)) {
        status(L"Закройте игру перед обновлением");
        const int answer = ::MessageBoxW(
            handle(),
            L"Игра Vornela PW сейчас запущена.\n\nПеред обновлением клиента необходимо закрыть "
            L"elementclient_64.exe.\n\nЗакройте игру и нажмите «Повторить».",
            L"Vornela PW \u2014 игра запущена", MB_RETRYCANCEL | MB_ICONWARNING);
        if (answer != IDRETRY) {
            status(L"Операция отменена: игра запущена");
            return false;
        }
    }
    return true;
}

void MainWindow::checkVersion() {
    if (busy_) return;
    // Read here and captured by value, so the worker needs neither the list box nor the settings
    // list for it.
    const UpdateServer server = selectedServer();
    promptPending_ = false;
    startWorker([this, server](FrontEnd& frontEnd) {
        return checkVersionWork(*service_, server, &cancel_, frontEnd);
    });
}

void MainWindow::updateClient() {
    const UpdateServer server = selectedServer();
    std::optional<ServerManifest> cached;
    // A manifest is reused only for the server it came from, ignoring ASCII case in the address;
    // otherwise `cached` stays empty. The worker gets its own copy because cacheManifest may
    // replace the member during the run.
    if (cachedManifest_ && asciiLower(cachedManifestUrl_) == asciiLower(server.baseUrl)) cached = cachedManifest_;
    // Asked before the worker starts, since the box belongs to the window's thread; a refusal
    // starts nothing.
    if (!ensureGameClosed()) return;
    startWorker([this, server, cached](FrontEnd& frontEnd) {
        return updateClientWork(*service_, server, cached, &cancel_, frontEnd);
    });
}

void MainWindow::fullCheck() {
    const UpdateServer server = selectedServer();
    postProgress(0, 0);
    startWorker([this, server](FrontEnd& frontEnd) { return fullCheckWork(*service_, server, &cancel_, frontEnd); });
}

void MainWindow::playGame() {
    try {
        launchGame(*settings_);
        status(L"Игра запущена");
    } catch (const std::exception& e) {
        const std::wstring text = L"Не удалось запустить игру.\n\n" + errorMessageText(e.what()) +
                                  L"\n\nПроверьте, что рядом с Launcher.exe находится "
                                  L"element\\x64\\elementclient_64.exe.";
        ::MessageBoxW(handle(), text.c_str(), L"Vornela PW", MB_OK | MB_ICONERROR);
    }
}

// The stop button is enabled exactly when the others are not. The server list is locked too, so
// the selection stays put during an operation. Null handles are skipped, which allows a call
// before the controls exist.
void MainWindow::setBusy(bool on) {
    busy_ = on;
    for (HWND control : {checkButton_, updateButton_, playButton_, serverList_})
        if (control != nullptr) ::EnableWindow(control, on ? FALSE : TRUE);
    if (stopButton_ != nullptr) ::EnableWindow(stopButton_, on ? TRUE : FALSE);
    for (HWND button : {checkButton_, updateButton_, stopButton_, playButton_})
        if (button != nullptr) ::InvalidateRect(button, nullptr, TRUE);
}
