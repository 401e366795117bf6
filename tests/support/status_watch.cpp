// For the window tests: what the launcher's status line shows, as the
// player reads it. Polls the launcher's window every 10 ms and prints a line
// to stdout (UTF-8) each time what it sees changes:
//   "1<TAB>text" while an operation runs (ОБНОВИТЬ disabled), "0<TAB>text" when
//   idle, with the text of the status line (control 2203);
//   "-" while no launcher window exists.
// A text shown for less than the poll interval may be missed, and one shown
// twice in a row is one line. Ends after 30 minutes, so a failed test never
// leaves it running.

#include <windows.h>

#include <string>

namespace {

constexpr int kStatusLine = 2203;
constexpr int kUpdateButton = 1005;

std::string utf8(const std::wstring& text) {
    if (text.empty()) return {};
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                           nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr,
                              nullptr);
    return out;
}

// What the window shows now, as one output line without its end.
std::string observe() {
    HWND window = ::FindWindowW(L"VornelaLauncherCpp", nullptr);
    HWND status = window != nullptr ? ::GetDlgItem(window, kStatusLine) : nullptr;
    HWND update = window != nullptr ? ::GetDlgItem(window, kUpdateButton) : nullptr;
    if (status == nullptr || update == nullptr) return "-";
    // Another process's window: its text is read without a message to it,
    // so a window busy in a message box still answers.
    wchar_t text[1024] = {};
    ::GetWindowTextW(status, text, 1024);
    return (::IsWindowEnabled(update) ? "0\t" : "1\t") + utf8(text);
}

}  // namespace

int main() {
    HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    std::string last;
    const ULONGLONG end = ::GetTickCount64() + 30 * 60 * 1000;
    while (::GetTickCount64() < end) {
        const std::string now = observe();
        if (now != last) {
            const std::string line = now + "\n";
            DWORD written = 0;
            if (!::WriteFile(out, line.data(), static_cast<DWORD>(line.size()), &written, nullptr)) return 1;
            last = now;
        }
        ::Sleep(10);
    }
    return 0;
}
