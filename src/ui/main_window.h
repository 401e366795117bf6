#pragma once
// The launcher's window and application object: the settings, the log, the
// controller that runs the operations, and a borderless 1200 x 800 window
// whose every pixel is drawn by the launcher itself. The window is the
// controller's view. Window thread only, except where a function says
// otherwise.

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "app/controller.h"
#include "app/launcher_log.h"
#include "app/operations.h"
#include "settings/settings.h"

namespace Gdiplus {
class Image;
}

// Private messages. The worker reaches the window only through these (the
// view's post functions); a payload belongs to the window once posted and to
// the sender when posting fails.
constexpr UINT WM_APP_STATUS = WM_APP + 1;          // lParam: new[]-allocated text
constexpr UINT WM_APP_PROGRESS = WM_APP + 2;        // wParam: percent
constexpr UINT WM_APP_OPERATION_DONE = WM_APP + 3;  // always a worker's last message
constexpr UINT WM_APP_VERSION_INFO = WM_APP + 4;    // lParam: new-allocated VersionInfo
constexpr UINT WM_APP_CLOSE = WM_APP + 5;
constexpr UINT WM_APP_STARTUP = WM_APP + 10;
constexpr UINT WM_APP_REDRAW = WM_APP + 11;

// Control ids.
enum ControlId : int {
    kIdSite = 1001,
    kIdCabinet = 1002,
    kIdForum = 1003,  // both forum buttons
    kIdSupport = 1004,
    kIdUpdate = 1005,
    kIdCheck = 1006,
    kIdPlay = 1007,
    kIdStop = 1008,
    kIdClose = 1009,
    kIdMinimize = 1010,
    kIdSettings = 1011,
    kIdVersionCaption = 2101,
    kIdProgressBar = 2201,
    kIdPercent = 2202,
    kIdStatus = 2203,
    kIdServerList = 2302,
    kIdOfferedVersion = 2303,
    kIdClientVersion = 2401,
    kIdLauncherVersion = 2402,
    kIdGuildIconVersion = 2403,
    kIdStatusEcho = 2501,
};

constexpr int kWindowWidth = 1200;
constexpr int kWindowHeight = 800;
// Height of a server list item, and of the closed list's selection field.
constexpr int kServerItemHeight = 28;

class MainWindow : private ControllerView {
public:
    // Starts GDI+, loads launcher.ini beside the executable, builds the
    // controller and decodes the built-in pictures. Errors of the settings
    // and of the engine leave the constructor (GDI+ is shut down again then).
    explicit MainWindow(HINSTANCE instance);
    // Releases everything in a fixed order: the controller (which stops and
    // joins a running worker, then drops its manifest and the engine), back
    // buffer and fonts, pictures, GDI+, the log, the settings.
    ~MainWindow();
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // False only when the window cannot be created.
    bool createWindow();
    HWND handle() const { return window_.load(); }

    static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

private:
    // Window (main_window.cpp)
    void createControls();
    std::unique_ptr<Gdiplus::Image> loadPicture(int id) const;
    void makeBackBuffer();
    void releaseBackBuffer();
    void repaintBackBuffer();
    void refreshVersionLabels();
    void redrawAround(HWND control) const;

    // Messages and commands (window_proc.cpp)
    LRESULT handleMessage(UINT message, WPARAM wParam, LPARAM lParam);
    void handleCommand(int id, int notification);
    void changeServer();
    void showStatus(const wchar_t* text);
    void showVersionInfo(const VersionInfo& info);

    // The controller's view (controller_view.cpp). The post functions run on
    // any thread and only post; the others on the window thread.
    void postStatus(const std::wstring& text) override;
    void postProgress(std::int32_t percent) override;
    void postVersionInfo(const VersionInfo& info) override;
    void postClose() override;
    void postOperationDone() override;
    int chosenServer() const override;
    void setBusy(bool on) override;
    void showLocalVersions() override;
    bool askUpdate(const std::wstring& question) override;
    bool askRetryWhileGameRuns(const std::wstring& text) override;
    void showPlayFailure(const std::wstring& text) override;
    void showWarning(const std::wstring& text) override;

    // Painting (painting.cpp)
    void paintWindow(HDC dc) const;
    void drawButton(const DRAWITEMSTRUCT& item) const;
    void drawServerItem(const DRAWITEMSTRUCT& item) const;
    void drawProgressBar(const DRAWITEMSTRUCT& item) const;
    // Copies what the back buffer holds under `control` into `dc`, so that
    // rounded corners show the window behind them.
    void copyBackground(HWND control, HDC dc, int width, int height) const;

    HINSTANCE instance_;
    std::atomic<HWND> window_{nullptr};  // workers post to it; cleared when the window is gone

    std::unique_ptr<LauncherSettings> settings_;
    std::wstring settingsNotice_;  // what the load said of launcher.ini, for the start-up
    std::unique_ptr<LauncherLog> log_;
    std::unique_ptr<Controller> controller_;

    // Controls the window keeps; the other buttons only send commands.
    HWND serverList_ = nullptr, statusLabel_ = nullptr, statusEcho_ = nullptr, progressBar_ = nullptr,
         percentLabel_ = nullptr, versionCaption_ = nullptr, clientVersion_ = nullptr, offeredVersion_ = nullptr,
         launcherVersion_ = nullptr, guildIconVersion_ = nullptr, checkButton_ = nullptr, updateButton_ = nullptr,
         stopButton_ = nullptr, playButton_ = nullptr;

    HFONT listFont_ = nullptr, labelFont_ = nullptr, percentFont_ = nullptr;

    ULONG_PTR gdiplusToken_ = 0;
    std::unique_ptr<Gdiplus::Image> backgroundPicture_;
    std::unique_ptr<Gdiplus::Image> headerPicture_;

    std::int32_t progressPercent_ = 0;
    bool minimized_ = false;
    bool offeredKnown_ = false;  // label 2303 holds a number from a version check

    HDC bufferDc_ = nullptr;
    HBITMAP bufferBitmap_ = nullptr;
    HGDIOBJ replacedBitmap_ = nullptr;
};
