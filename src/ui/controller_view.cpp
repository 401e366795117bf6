// The window as the controller's view: what the worker reports is posted to
// the window's queue, what the controller asks is asked in message boxes
// owned by the window, and the busy state enables and disables the commands.

#include "ui/main_window.h"

// Carries a worker's reports to the window thread and runs the dialogs and control states the
// controller asks for. The post methods read the atomic window handle once, drop the report when
// it is null, and otherwise queue a message and return without waiting. Text and version info
// travel as heap copies, because the caller's object may be gone by the time the message is
// handled; when posting fails, the copy is freed here. The remaining methods act on the controls
// directly or wait for an answer in a message box.
void MainWindow::postStatus(const std::wstring& text) {
    HWND window = handle();
    if (window == nullptr) return;
    auto* copy = new wchar_t[text.size() + 1];
    text.copy(copy, text.size());
    copy[text.size()] = L'\0';
    if (!::PostMessageW(window, WM_APP_STATUS, 0, reinterpret_cast<LPARAM>(copy))) delete[] copy;
}

void MainWindow::postProgress(std::int32_t percent) {
    HWND window = handle();
    if (window != nullptr) ::PostMessageW(window, WM_APP_PROGRESS, static_cast<WPARAM>(percent), 0);
}

void MainWindow::postVersionInfo(const VersionInfo& info) {
    HWND window = handle();
    if (window == nullptr) return;
    auto* copy = new VersionInfo(info);
    if (!::PostMessageW(window, WM_APP_VERSION_INFO, 0, reinterpret_cast<LPARAM>(copy))) delete copy;
}

void MainWindow::postClose() {
    HWND window = handle();
    if (window != nullptr) ::PostMessageW(window, WM_APP_CLOSE, 0, 0);
}

void MainWindow::postOperationDone() {
    HWND window = handle();
    if (window != nullptr) ::PostMessageW(window, WM_APP_OPERATION_DONE, 0, 0);
}

// The index follows the order in which createControls added the servers; CB_ERR, which is -1,
// means that nothing is selected.
int MainWindow::chosenServer() const {
    return static_cast<int>(::SendMessageW(serverList_, CB_GETCURSEL, 0, 0));
}

void MainWindow::setBusy(bool on) {
    for (HWND control : {checkButton_, updateButton_, playButton_, serverList_})
        if (control != nullptr) ::EnableWindow(control, on ? FALSE : TRUE);
    // Stop goes the opposite way to the four controls above, so it can be pressed only while an
    // operation runs.
    if (stopButton_ != nullptr) ::EnableWindow(stopButton_, on ? TRUE : FALSE);
    for (HWND button : {checkButton_, updateButton_, stopButton_, playButton_})
        if (button != nullptr) ::InvalidateRect(button, nullptr, TRUE);
}

void MainWindow::showLocalVersions() { refreshVersionLabels(); }

// Only IDYES counts as consent: a message box that fails returns 0 and so reads as a refusal.
bool MainWindow::askUpdate(const std::wstring& question) {
    return ::MessageBoxW(handle(), question.c_str(), L"Vornela PW \u2014 обновление", MB_YESNO | MB_ICONINFORMATION) ==
           IDYES;
}

bool MainWindow::askRetryWhileGameRuns(const std::wstring& text) {
    return ::MessageBoxW(handle(), text.c_str(), L"Vornela PW \u2014 игра запущена", MB_RETRYCANCEL | MB_ICONWARNING) ==
           IDRETRY;
}

void MainWindow::showPlayFailure(const std::wstring& text) {
    ::MessageBoxW(handle(), text.c_str(), L"Vornela PW", MB_OK | MB_ICONERROR);
}

void MainWindow::showWarning(const std::wstring& text) {
    ::MessageBoxW(handle(), text.c_str(), L"Vornela PW", MB_OK | MB_ICONWARNING);
}
