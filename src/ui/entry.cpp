// Launcher.exe: the process frame. One launcher window per logon; the window
// is built, shown and handed the start-up check through its queue, so that
// it paints before any work starts. Teardown runs in a fixed order.

#include <windows.h>
#include <commctrl.h>

#include <exception>
#include <memory>
#include <string>

#include "app/command_line.h"
#include "app/launcher_log.h"
#include "ui/main_window.h"

namespace {

constexpr wchar_t kMutexName[] = L"VornelaPWLauncher_x64_SingleInstance";

int runLauncher(HINSTANCE instance, int showCommand) {
    // Updater mode and bad updater arguments end here: no mutex, no window.
    const CommandLineResult commandLine = parseCommandLine();
    if (commandLine.stopNow) return commandLine.exitCode;

    HANDLE mutex = ::CreateMutexW(nullptr, TRUE, kMutexName);
    if (mutex != nullptr && ::GetLastError() == ERROR_ALREADY_EXISTS) {
        ::MessageBoxW(nullptr, L"Лаунчер уже запущен.", L"Vornela PW", MB_OK | MB_ICONINFORMATION);
        ::CloseHandle(mutex);
        return 0;
    }

    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS};
    ::InitCommonControlsEx(&controls);

    std::unique_ptr<MainWindow> window;
    try {
        window = std::make_unique<MainWindow>(instance);
    } catch (const std::exception& e) {
        // launcher.ini cannot be read or written, or no HTTP session: the
        // launcher can do nothing and says why.
        ::MessageBoxW(nullptr, errorMessageText(e.what()).c_str(), L"Vornela PW", MB_OK | MB_ICONERROR);
        if (mutex != nullptr) ::CloseHandle(mutex);
        return 1;
    }

    int exitCode = 1;
    if (window->createWindow()) {
        HWND handle = window->handle();
        ::ShowWindow(handle, showCommand);
        ::UpdateWindow(handle);
        ::PostMessageW(handle, WM_APP_STARTUP, 0, 0);
        MSG message{};
        while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
            ::TranslateMessage(&message);
            ::DispatchMessageW(&message);
        }
        exitCode = static_cast<int>(message.wParam);
    }

    window.reset();  // stops and joins the worker, then releases the rest in order
    // Only now: the window is gone, but until the worker has ended it may
    // still write launcher.ini and the client, and a second launcher let in
    // meanwhile would work on the same files.
    if (mutex != nullptr) ::CloseHandle(mutex);
    return exitCode;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int showCommand) {
    return runLauncher(instance, showCommand);
}
