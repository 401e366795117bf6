// MainWindow: construction, the window and its controls, the pictures and the
// back buffer.

#include "ui/main_window.h"

#include <commctrl.h>
#include <objidl.h>
#include <gdiplus.h>

#include <cstring>
#include <vector>

#include "core/text.h"
#include "platform/files.h"
#include "platform/resources.h"
#include "selfupdate/self_update.h"
#include "ui/painting.h"

namespace {

// Builds the launcher window and owns what it is drawn with. The constructor starts GDI+, loads
// the settings, then creates the log and the controller, and last decodes the two pictures.
// createWindow comes after that: it creates the window and its child controls, then the off-screen
// bitmap, and paints the static content into it. The order matters, since the controls show values
// from the settings and the painting uses the pictures. The destructor begins with the controller,
// so that no worker runs while the rest is released.
constexpr wchar_t kClassName[] = L"VornelaLauncherCpp";
constexpr wchar_t kTitle[] = L"Vornela PW Launcher";
constexpr int kIconGroup = 101;
constexpr int kBackgroundPicture = 102;
constexpr int kHeaderPicture = 103;
constexpr UINT_PTR kHoverSubclassId = 1;
constexpr UINT_PTR kServerListSubclassId = 2;

// The folder of the running executable. A longer buffer than MAX_PATH, so
// that a game folder deep in a long path still finds its launcher.ini.
std::wstring executableFolder() {
    // GetModuleFileNameW never tells the size it needs: a cut path shows only as a length equal to
    // the buffer's. So the buffer doubles from 260 to 520, 1040 and on until the length is smaller
    // than the buffer. If 33280 characters are still too few, the current folder is the answer.
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return L".";
        if (length < buffer.size()) {
            return platform::widePath(platform::Path(std::wstring(buffer.data(), length)).parent_path());
        }
        if (buffer.size() >= 32768) return L".";
        buffer.resize(buffer.size() * 2);
    }
}

struct ControlSpec {
    int id;
    const wchar_t* className;
    const wchar_t* text;
    // Combined with WS_CHILD | WS_VISIBLE on creation, so only the class's own style bits belong
    // here.
    DWORD style;
    // Client pixels of the fixed-size window. paintWindow draws frames and captions around these
    // places with its own numbers, so moving a control means changing both. For the combo box the
    // height of 170 includes the dropped list.
    int x, y, width, height;
};

// In creation order, which is also the tab and z order.
const ControlSpec kControls[] = {
    {kIdSettings, L"BUTTON", L"\u2699", BS_OWNERDRAW, 1047, 13, 42, 32},
    {kIdMinimize, L"BUTTON", L"\u2212", BS_OWNERDRAW, 1095, 13, 42, 32},
    {kIdClose, L"BUTTON", L"\u00D7", BS_OWNERDRAW, 1143, 13, 42, 32},
    {kIdVersionCaption, L"STATIC", L"", SS_CENTER, 42, 700, 174, 22},
    {kIdSite, L"BUTTON", L"САЙТ", BS_OWNERDRAW, 38, 390, 180, 50},
    {kIdCabinet, L"BUTTON", L"КАБИНЕТ", BS_OWNERDRAW, 38, 449, 180, 50},
    {kIdForum, L"BUTTON", L"ФОРУМ", BS_OWNERDRAW, 38, 508, 180, 50},
    {kIdStatus, L"STATIC", L"", SS_ENDELLIPSIS, 270, 614, 520, 24},
    {kIdPercent, L"STATIC", L"0%", SS_RIGHT, 796, 614, 70, 24},
    {kIdProgressBar, L"STATIC", L"", SS_OWNERDRAW, 270, 642, 596, 20},
    {kIdCheck, L"BUTTON", L"ПРОВЕРИТЬ", BS_OWNERDRAW, 270, 680, 125, 42},
    {kIdUpdate, L"BUTTON", L"ОБНОВИТЬ", BS_OWNERDRAW, 405, 680, 125, 42},
    {kIdStop, L"BUTTON", L"СТОП", BS_OWNERDRAW, 540, 680, 100, 42},
    {kIdPlay, L"BUTTON", L"ИГРАТЬ  \u203A", BS_OWNERDRAW, 925, 648, 238, 54},
    {kIdServerList, L"ComboBox", L"", WS_VSCROLL | CBS_DROPDOWNLIST | CBS_OWNERDRAWFIXED | CBS_HASSTRINGS, 925, 370,
     238, 170},
    {kIdForum, L"BUTTON", L"ФОРУМ", BS_OWNERDRAW, 925, 421, 112, 38},
    {kIdSupport, L"BUTTON", L"ПОДДЕРЖКА", BS_OWNERDRAW, 1047, 421, 116, 38},
    {kIdClientVersion, L"STATIC", L"", SS_RIGHT, 1040, 496, 115, 20},
    {kIdOfferedVersion, L"STATIC", L"\u2014", SS_RIGHT, 1040, 520, 115, 20},
    {kIdLauncherVersion, L"STATIC", L"", SS_RIGHT, 1040, 544, 115, 20},
    {kIdGuildIconVersion, L"STATIC", L"", SS_RIGHT, 1040, 568, 115, 20},
    {kIdStatusEcho, L"STATIC", L"", SS_ENDELLIPSIS | SS_CENTER, 332, 761, 514, 20},
};

// A positive height asks for the cell height, internal leading included, so the letters come out a
// little smaller than the number. The caller owns the font and must delete it.
HFONT makeFont(int height, int weight) {
    return ::CreateFontW(height, 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                         CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_DONTCARE, L"Segoe UI");
}

// WM_SETFONT hands over no ownership: the font has to stay alive while the control uses it. TRUE
// makes the control redraw itself at once.
void setFont(HWND control, HFONT font) {
    if (control != nullptr) ::SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
}

// Wine's combobox takes the selection field's height from the font at every
// WM_SETFONT, which leaves the owner-drawn face 10 pixels short of the frame
// painted around it; so the field gets the items' height back each time.
LRESULT CALLBACK serverListProc(HWND list, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR id, DWORD_PTR) {
    // A subclass has to be taken off before its window is gone; the message still reaches the
    // default handling below.
    if (message == WM_NCDESTROY) ::RemoveWindowSubclass(list, &serverListProc, id);
    const LRESULT result = ::DefSubclassProc(list, message, wParam, lParam);
    // This must follow the default handling, which is what changes the height. The index -1
    // addresses the selection field instead of a list item.
    if (message == WM_SETFONT)
        ::SendMessageW(list, CB_SETITEMHEIGHT, static_cast<WPARAM>(-1), kServerItemHeight);
    return result;
}

}  // namespace

MainWindow::MainWindow(HINSTANCE instance) : instance_(instance) {
    Gdiplus::GdiplusStartupInput input;  // version 1, no debug callback, background thread kept
    // A token of 0 marks GDI+ as not running; then no picture is loaded and no shutdown is called
    // for it later.
    if (Gdiplus::GdiplusStartup(&gdiplusToken_, &input, nullptr) != Gdiplus::Ok) gdiplusToken_ = 0;
    try {
        SettingsNotice notice;
        settings_ = std::make_unique<LauncherSettings>(
            loadSettings(executableFolder(), SettingsLoad::WriteBack, &notice));
        settingsNotice_ = std::move(notice.line);
        log_ = std::make_unique<LauncherLog>(platform::widePath(platform::Path(settings_->baseDir) / platform::Path(L"launcher.log")),
                                             settings_->Debug);
        controller_ = std::make_unique<Controller>(
            *settings_, *log_, static_cast<ControllerView&>(*this),
            [](LauncherService& service, const UpdateServer& server, const ServerManifest& manifest,
               const CancelFlag* cancel) { return selfUpdate(service, server, manifest, cancel); });
    } catch (...) {
        // A constructor that throws gets no destructor call, so the shutdown has to happen here.
        // The unique_ptr members filled so far release themselves, and no picture exists yet,
        // because they are loaded only after this block.
        if (gdiplusToken_ != 0) Gdiplus::GdiplusShutdown(gdiplusToken_);
        throw;
    }
    if (gdiplusToken_ != 0) {
        backgroundPicture_ = loadPicture(kBackgroundPicture);
        headerPicture_ = loadPicture(kHeaderPicture);
    }
}

MainWindow::~MainWindow() {
    // First, so that a running worker has ended before the log and the settings created ahead of
    // it go away.
    controller_.reset();
    releaseBackBuffer();
    for (HFONT* font : {&listFont_, &labelFont_, &percentFont_}) {
        if (*font != nullptr) ::DeleteObject(*font);
        *font = nullptr;
    }
    // GDI+ objects must be deleted before GdiplusShutdown. Left to the members' own destructors,
    // the pictures would go only after this body, which is too late.
    backgroundPicture_.reset();
    headerPicture_.reset();
    if (gdiplusToken_ != 0) Gdiplus::GdiplusShutdown(gdiplusToken_);
    log_.reset();
    settings_.reset();
}

// Returns null when the resource is missing, empty or cannot be decoded. paintWindow copes with
// that: a plain colour replaces the background, and without the header picture the news thumbnails
// are left out as well.
std::unique_ptr<Gdiplus::Image> MainWindow::loadPicture(int id) const {
    const platform::ResourceBytes resource = platform::resourceBytes(id);
    if (resource.state != platform::ResourceState::Found || resource.data == nullptr || resource.size == 0)
        return nullptr;
    // CreateStreamOnHGlobal works on a movable global block, so the resource bytes are copied into
    // one first.
    HGLOBAL block = ::GlobalAlloc(GMEM_MOVEABLE, resource.size);
    if (block == nullptr) return nullptr;
    void* bytes = ::GlobalLock(block);
    if (bytes == nullptr) {
        ::GlobalFree(block);
        return nullptr;
    }
    std::memcpy(bytes, resource.data, resource.size);
    ::GlobalUnlock(block);
    IStream* stream = nullptr;
    // TRUE makes the stream free the block at its last Release, so after success the block must
    // not be freed by hand; only the failure branch does that.
    if (::CreateStreamOnHGlobal(block, TRUE, &stream) != S_OK || stream == nullptr) {
        ::GlobalFree(block);
        return nullptr;
    }
    // The clone owns its pixels, so the stream can go at once.
    std::unique_ptr<Gdiplus::Image> decoded(Gdiplus::Image::FromStream(stream, FALSE));
    std::unique_ptr<Gdiplus::Image> picture;
    if (decoded && decoded->GetLastStatus() == Gdiplus::Ok) picture.reset(decoded->Clone());
    // The decoded image goes before the stream, because GDI+ may read from the stream for as long
    // as an image made from it lives.
    decoded.reset();
    stream->Release();
    return picture;
}

bool MainWindow::createWindow() {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.style = CS_HREDRAW | CS_VREDRAW;
    windowClass.lpfnWndProc = &MainWindow::windowProc;
    windowClass.hInstance = instance_;
    windowClass.hIcon = ::LoadIconW(instance_, MAKEINTRESOURCEW(kIconGroup));
    windowClass.hIconSm = windowClass.hIcon;
    windowClass.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512) /* IDC_ARROW */);
    windowClass.hbrBackground = static_cast<HBRUSH>(::GetStockObject(BLACK_BRUSH));
    windowClass.lpszClassName = kClassName;
    ::RegisterClassExW(&windowClass);  // a failure shows as a failed creation

    // The last argument reaches the window procedure through CREATESTRUCT while this call is still
    // running. The calls below go through handle(), so window_ must hold the new window by the
    // time they start.
    HWND window = ::CreateWindowExW(0, kClassName, kTitle, WS_POPUP, CW_USEDEFAULT, CW_USEDEFAULT, kWindowWidth,
                                    kWindowHeight, nullptr, nullptr, instance_, this);
    if (window == nullptr) return false;

    // The window is centred in the work area, which leaves out the taskbar. With 1920 x 1040 at
    // (0, 0) its corner lands at (360, 120).
    RECT work{};
    ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    ::SetWindowPos(window, nullptr, work.left + (work.right - work.left - kWindowWidth) / 2,
                   work.top + (work.bottom - work.top - kWindowHeight) / 2, 0, 0,
                   SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    createControls();
    // The bitmap is created before the painting, which does nothing without it.
    makeBackBuffer();
    repaintBackBuffer();
    return true;
}

void MainWindow::createControls() {
    HWND window = handle();
    listFont_ = makeFont(16, FW_NORMAL);
    labelFont_ = makeFont(14, FW_NORMAL);
    percentFont_ = makeFont(16, FW_BOLD);

    for (const ControlSpec& control : kControls) {
        HWND child = ::CreateWindowExW(0, control.className, control.text, WS_CHILD | WS_VISIBLE | control.style,
                                       control.x, control.y, control.width, control.height, window,
                                       reinterpret_cast<HMENU>(static_cast<INT_PTR>(control.id)), instance_, nullptr);
        // A control that fails to appear leaves its member null, and setFont, setBusy and
        // redrawAround skip null handles.
        if (child == nullptr) continue;
        if (std::wstring_view(control.className) == L"BUTTON")
            ::SetWindowSubclass(child, &hoverProc, kHoverSubclassId, 0);
        // Installed before the fonts are set below, so that the very first WM_SETFONT already
        // restores the height.
        if (control.id == kIdServerList) ::SetWindowSubclass(child, &serverListProc, kServerListSubclassId, 0);
        switch (control.id) {
            case kIdServerList: serverList_ = child; break;
            case kIdStatus: statusLabel_ = child; break;
            case kIdStatusEcho: statusEcho_ = child; break;
            case kIdProgressBar: progressBar_ = child; break;
            case kIdPercent: percentLabel_ = child; break;
            case kIdVersionCaption: versionCaption_ = child; break;
            case kIdClientVersion: clientVersion_ = child; break;
            case kIdOfferedVersion: offeredVersion_ = child; break;
            case kIdLauncherVersion: launcherVersion_ = child; break;
            case kIdGuildIconVersion: guildIconVersion_ = child; break;
            case kIdCheck: checkButton_ = child; break;
            case kIdUpdate: updateButton_ = child; break;
            case kIdStop: stopButton_ = child; break;
            case kIdPlay: playButton_ = child; break;
            default: break;
        }
    }

    for (HWND label : {versionCaption_, percentLabel_, statusLabel_, offeredVersion_, clientVersion_, launcherVersion_,
                       guildIconVersion_, statusEcho_})
        setFont(label, labelFont_);
    // After the loop, because the loop has just given this label the ordinary font too.
    setFont(percentLabel_, percentFont_);
    setFont(serverList_, listFont_);

    // The first entry stays selected when no server carries the number in CurrentServer.
    int selected = 0;
    // The list has no CBS_SORT, so each name lands at its server's index in updateServers, and
    // chosenServer returns that index. With the numbers 1, 2, 3 and CurrentServer 2, index 1 is
    // selected.
    for (std::size_t i = 0; i < settings_->updateServers.size(); ++i) {
        const UpdateServer& server = settings_->updateServers[i];
        ::SendMessageW(serverList_, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(server.name.c_str()));
        if (server.number == settings_->CurrentServer) selected = static_cast<int>(i);  // the last one wins
    }
    ::SendMessageW(serverList_, CB_SETCURSEL, static_cast<WPARAM>(selected), 0);

    // Start in the idle state: Stop is disabled and the other commands are enabled.
    setBusy(false);
    refreshVersionLabels();
    ::SetWindowTextW(offeredVersion_, L"\u2014");
    repaintBackBuffer();
    redrawAround(offeredVersion_);
}

void MainWindow::makeBackBuffer() {
    releaseBackBuffer();
    HWND window = handle();
    HDC windowDc = ::GetDC(window);
    if (windowDc == nullptr) return;
    HDC memory = ::CreateCompatibleDC(windowDc);
    // The bitmap is made compatible with the window's context, not the memory one: a fresh memory
    // context holds a monochrome bitmap, and a match for that would have no colours.
    HBITMAP bitmap = memory != nullptr ? ::CreateCompatibleBitmap(windowDc, kWindowWidth, kWindowHeight) : nullptr;
    ::ReleaseDC(window, windowDc);
    if (bitmap == nullptr) {
        if (memory != nullptr) ::DeleteDC(memory);
        return;
    }
    HGDIOBJ replaced = ::SelectObject(memory, bitmap);
    if (replaced == nullptr || replaced == HGDI_ERROR) {
        ::DeleteObject(bitmap);
        ::DeleteDC(memory);
        return;
    }
    // The members are set only once every step has succeeded, so they are either all valid or all
    // null, and bufferDc_ alone tells whether there is a buffer.
    bufferDc_ = memory;
    bufferBitmap_ = bitmap;
    replacedBitmap_ = replaced;
}

void MainWindow::releaseBackBuffer() {
    // A bitmap cannot be deleted while it is selected into a context, so the context's original
    // bitmap goes back first. Setting the members to null afterwards makes a second call harmless.
    if (bufferDc_ != nullptr && replacedBitmap_ != nullptr) ::SelectObject(bufferDc_, replacedBitmap_);
    if (bufferBitmap_ != nullptr) ::DeleteObject(bufferBitmap_);
    if (bufferDc_ != nullptr) ::DeleteDC(bufferDc_);
    bufferDc_ = nullptr;
    bufferBitmap_ = nullptr;
    replacedBitmap_ = nullptr;
}

void MainWindow::repaintBackBuffer() {
    // The check lets createControls call this before the buffer exists.
    if (bufferDc_ != nullptr) paintWindow(bufferDc_);
}

void MainWindow::refreshVersionLabels() {
    const LauncherSettings& s = *settings_;
    ::SetWindowTextW(versionCaption_, (L"PW 1.8.9  \u2022  v" + decimal(s.Version)).c_str());
    ::SetWindowTextW(clientVersion_, decimal(s.Version).c_str());
    ::SetWindowTextW(launcherVersion_, decimal(s.LauncherVer).c_str());
    ::SetWindowTextW(guildIconVersion_, decimal(s.GuildIconVer).c_str());
    // The text is already set at this point; the area is redrawn so that the window's picture is
    // renewed under the new digits.
    for (HWND label : {versionCaption_, clientVersion_, launcherVersion_, guildIconVersion_}) redrawAround(label);
}

void MainWindow::redrawAround(HWND child) const {
    HWND window = handle();
    if (window == nullptr || child == nullptr) return;
    // The screen rectangle is converted to client coordinates as two points and widened by 2
    // pixels on each side: a label at (1040, 496) of 115 x 20 redraws (1038, 494) to (1157, 518).
    // RDW_NOERASE avoids a flash of the black class brush, and RDW_UPDATENOW paints before the
    // call returns.
    RECT area{};
    ::GetWindowRect(child, &area);
    ::MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&area), 2);
    ::InflateRect(&area, 2, 2);
    ::RedrawWindow(window, &area, nullptr, RDW_INVALIDATE | RDW_NOERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
}
