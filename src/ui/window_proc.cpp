// The window procedure: a small dispatcher. Long work never happens here;
// commands start the controller's operations.

#include <windows.h>
#include <shellapi.h>

#include <memory>

#include "core/text.h"
#include "ui/main_window.h"

namespace {

// Shown in the offered-version label while no version is known: when a check reports none, and
// again after a change of server.
constexpr wchar_t kDash[] = L"\u2014";

// The links pass null for parameters and folder; only the settings command fills them, with
// notepad.exe as the target.
void openInShell(HWND owner, const std::wstring& target, const wchar_t* parameters, const wchar_t* folder) {
    // A link that cannot be opened is not worth a message.
    ::ShellExecuteW(owner, L"open", target.c_str(), parameters, folder, SW_SHOWNORMAL);
}

// Ids without a case of their own get the default colour. `offeredKnown` affects the offered
// version alone, so that label has to be redrawn when the flag changes.
COLORREF labelColour(int id, bool offeredKnown) {
    switch (id) {
        case kIdVersionCaption:
        case kIdStatusEcho: return RGB(0xEE, 0xE1, 0xB7);
        case kIdStatus: return RGB(0x42, 0x46, 0x37);
        // The offered version tells by its colour whether a check found it.
        case kIdOfferedVersion: return offeredKnown ? RGB(0x14, 0x84, 0x48) : RGB(0x7E, 0x62, 0x31);
        default: return RGB(0x3E, 0x3A, 0x2B);
    }
}

}  // namespace

// Ties the Win32 callback to its object. The window must be created with its MainWindow as the
// create parameter: WM_NCCREATE puts that pointer in the user data, and later messages read it
// back and go to handleMessage. Messages that arrive before WM_NCCREATE, or after WM_NCDESTROY has
// cleared the slot, find null and get the default handling.
LRESULT CALLBACK MainWindow::windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
        auto* self = static_cast<MainWindow*>(create->lpCreateParams);
        ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        // Set before handleMessage runs, since that asks handle() for the window instead of
        // receiving it.
        self->window_.store(window);
    }
    auto* self = reinterpret_cast<MainWindow*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self == nullptr) return ::DefWindowProcW(window, message, wParam, lParam);
    return self->handleMessage(message, wParam, lParam);
}

LRESULT MainWindow::handleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    HWND window = handle();
    switch (message) {
        case WM_DESTROY:
            // DestroyWindow sends WM_DESTROY before it returns, so when the close button or
            // WM_APP_CLOSE has already called closing(), it is called here a second time.
            controller_->closing();
            ::PostQuitMessage(0);
            return 0;
        case WM_NCDESTROY:
            // Workers still running post nowhere from now on.
            ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
            // The local `window` keeps the handle for the default handling below, which still has
            // to run after the member is cleared.
            window_.store(nullptr);
            return ::DefWindowProcW(window, message, wParam, lParam);
        case WM_SIZE:
            if (wParam == SIZE_MINIMIZED) {
                minimized_ = true;
            } else if (wParam == SIZE_RESTORED && minimized_) {
                // SIZE_RESTORED also comes with ordinary size changes, so the flag limits the
                // redraw to a real return from the minimized state. The redraw is posted, not done
                // here, so that it runs after the current message has been handled.
                minimized_ = false;
                ::PostMessageW(window, WM_APP_REDRAW, 0, 0);
            }
            return 0;
        case WM_PAINT: {
            PAINTSTRUCT paint{};
            // BeginPaint validates the update region; without it Windows would keep sending
            // WM_PAINT. Its DC is clipped to that region, so copying the whole buffer touches only
            // what needs painting.
            HDC dc = ::BeginPaint(window, &paint);
            if (bufferDc_ != nullptr) {
                ::BitBlt(dc, 0, 0, kWindowWidth, kWindowHeight, bufferDc_, 0, 0, SRCCOPY);
            } else {
                paintWindow(dc);
            }
            ::EndPaint(window, &paint);
            return 0;
        }
        case WM_ERASEBKGND: {
            HDC dc = reinterpret_cast<HDC>(wParam);
            if (dc != nullptr) {
                RECT client{};
                ::GetClientRect(window, &client);
                // The erase already draws the finished picture, so no plain background flashes up
                // before WM_PAINT. Black is used only while there is no buffer.
                if (bufferDc_ != nullptr) {
                    ::BitBlt(dc, 0, 0, client.right, client.bottom, bufferDc_, 0, 0, SRCCOPY);
                } else {
                    ::FillRect(dc, &client, static_cast<HBRUSH>(::GetStockObject(BLACK_BRUSH)));
                }
            }
            // Nonzero tells Windows that the background is done.
            return 1;
        }
        case WM_DRAWITEM: {
            const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
            if (item == nullptr) return 0;
            // The control type is tested first, so a combo box never reaches the id test. Whatever
            // is neither a combo box nor the progress bar is drawn as a button.
            if (item->CtlType == ODT_COMBOBOX) {
                drawServerItem(*item);
            } else if (item->CtlID == kIdProgressBar) {
                drawProgressBar(*item);
            } else {
                drawButton(*item);
            }
            return 1;
        }
        case WM_MEASUREITEM: {
            auto* item = reinterpret_cast<MEASUREITEMSTRUCT*>(lParam);
            if (item != nullptr && item->CtlType == ODT_COMBOBOX) {
                item->itemHeight = kServerItemHeight;
                return 1;
            }
            return ::DefWindowProcW(window, message, wParam, lParam);
        }
        case WM_COMMAND:
            // The low word is the control id, the high word the notification code; a button click
            // has code 0.
            handleCommand(LOWORD(wParam), HIWORD(wParam));
            return 0;
        case WM_CTLCOLORSTATIC: {
            HDC dc = reinterpret_cast<HDC>(wParam);
            ::SetBkMode(dc, TRANSPARENT);
            ::SetTextColor(dc, labelColour(::GetDlgCtrlID(reinterpret_cast<HWND>(lParam)), offeredKnown_));
            // With a null brush the label does not clear its own background, and old text would
            // show through the new. Text changes are therefore followed by redrawAround.
            return reinterpret_cast<LRESULT>(::GetStockObject(NULL_BRUSH));
        }
        case WM_LBUTTONDOWN:
            // The window has no caption: any free spot of it drags it.
            ::ReleaseCapture();
            ::SendMessageW(window, WM_NCLBUTTONDOWN, HTCAPTION, 0);
            return 0;

        case WM_APP_STATUS: {
            // The message carries ownership: lParam must be an array made with new[], and it is
            // freed here. Null is ignored.
            std::unique_ptr<wchar_t[]> text(reinterpret_cast<wchar_t*>(lParam));
            if (text) showStatus(text.get());
            return 0;
        }
        case WM_APP_PROGRESS:
            // Here the percentage travels in wParam itself, so nothing is freed. It is stored
            // before the bar is invalidated, because the bar is drawn later, through WM_DRAWITEM.
            progressPercent_ = static_cast<std::int32_t>(wParam);
            ::InvalidateRect(progressBar_, nullptr, TRUE);
            ::SetWindowTextW(percentLabel_, (decimal(progressPercent_) + L"%").c_str());
            redrawAround(percentLabel_);
            return 0;
        case WM_APP_OPERATION_DONE:
            controller_->onOperationDone();
            return 0;
        case WM_APP_VERSION_INFO: {
            // Owned like the status text, but a single object made with plain new.
            std::unique_ptr<VersionInfo> info(reinterpret_cast<VersionInfo*>(lParam));
            if (info) showVersionInfo(*info);
            return 0;
        }
        case WM_APP_CLOSE:
            controller_->closing();
            ::DestroyWindow(window);
            return 0;
        case WM_APP_STARTUP:
            controller_->startUp(settingsNotice_);
            return 0;
        case WM_APP_REDRAW:
            ::RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_NOERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
            return 0;
        default:
            return ::DefWindowProcW(window, message, wParam, lParam);
    }
}

// The label gets the text as it is, the echo a tick and two spaces before it. An empty text leaves
// the echo blank, without a lone tick.
void MainWindow::showStatus(const wchar_t* text) {
    ::SetWindowTextW(statusLabel_, text);
    ::SetWindowTextW(statusEcho_, *text == L'\0' ? L"" : (std::wstring(L"\u2713  ") + text).c_str());
    redrawAround(statusLabel_);
    redrawAround(statusEcho_);
}

void MainWindow::showVersionInfo(const VersionInfo& info) {
    // Set before the redraw, because WM_CTLCOLORSTATIC picks the label's colour from this flag.
    // When it is false, `info.version` is not used.
    offeredKnown_ = info.known;
    ::SetWindowTextW(offeredVersion_, info.known ? decimal(info.version).c_str() : kDash);
    repaintBackBuffer();
    redrawAround(offeredVersion_);
}

// Works in two stages. Commands of the first switch are obeyed even while an operation runs, stop
// and close among them; those of the second start an operation and are dropped while the
// controller is busy.
void MainWindow::handleCommand(int id, int notification) {
    HWND window = handle();
    switch (id) {
        case kIdSite: return openInShell(nullptr, settings_->SiteUrl, nullptr, nullptr);
        case kIdCabinet: return openInShell(nullptr, settings_->CabinetUrl, nullptr, nullptr);
        case kIdForum: return openInShell(nullptr, settings_->ForumUrl, nullptr, nullptr);
        case kIdSupport: return openInShell(nullptr, settings_->SupportUrl, nullptr, nullptr);
        case kIdStop: return controller_->stop();
        case kIdClose:
            controller_->closing();
            ::DestroyWindow(window);
            return;
        case kIdMinimize: ::ShowWindow(window, SW_MINIMIZE); return;
        case kIdSettings:
            return openInShell(window, L"notepad.exe", settings_->iniPath.c_str(), settings_->baseDir.c_str());
        case kIdServerList:
            // Other notifications of the list, such as its opening or closing, match nothing
            // further down and end without effect.
            if (notification == CBN_SELCHANGE) return changeServer();
            break;
        default: break;
    }
    if (controller_->busy()) return;
    switch (id) {
        case kIdUpdate: return controller_->updateClient();
        case kIdCheck: return controller_->fullCheck();
        case kIdPlay: return controller_->playGame();
        default: return;
    }
}

void MainWindow::changeServer() {
    // On false the shown version is left as it was. Otherwise it belonged to the previous server,
    // so the label returns to the dash until showVersionInfo fills it again.
    if (!controller_->chooseServer(chosenServer())) return;
    offeredKnown_ = false;
    ::SetWindowTextW(offeredVersion_, kDash);
    repaintBackBuffer();
    redrawAround(offeredVersion_);
}
