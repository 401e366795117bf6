#include "platform/console.h"

#include <windows.h>
#include <shellapi.h>

#include "platform/text.h"

namespace platform {

std::vector<std::wstring> commandLineArguments(int, char**) {
    std::vector<std::wstring> args;
    int count = 0;
    LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (argv == nullptr) return args;
    for (int i = 1; i < count; ++i) args.emplace_back(argv[i]);
    ::LocalFree(argv);
    return args;
}

namespace {
void writeTo(DWORD which, std::wstring_view text) {
    HANDLE h = ::GetStdHandle(which);
    if (h == nullptr || h == INVALID_HANDLE_VALUE || text.empty()) return;
    DWORD mode = 0, written = 0;
    if (::GetConsoleMode(h, &mode)) {
        ::WriteConsoleW(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        return;
    }
    std::string bytes;
    wideToUtf8(text, bytes);
    ::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}
}  // namespace

void writeOut(std::wstring_view text) { writeTo(STD_OUTPUT_HANDLE, text); }
void writeErr(std::wstring_view text) { writeTo(STD_ERROR_HANDLE, text); }

bool writeOutBytes(const void* data, std::size_t size) {
    // WriteFile on the handle itself: no C runtime text mode lies between,
    // so the bytes go out as they are without switching stdout to binary.
    HANDLE h = ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    const auto* in = static_cast<const char*>(data);
    for (std::size_t done = 0; done < size;) {
        const DWORD piece = static_cast<DWORD>(size - done < (1u << 30) ? size - done : (1u << 30));
        DWORD written = 0;
        if (!::WriteFile(h, in + done, piece, &written, nullptr)) return false;
        if (written == 0) {
            ::SetLastError(ERROR_WRITE_FAULT);
            return false;
        }
        done += written;
    }
    return true;
}

bool stderrIsTerminal() {
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

int terminalColumns() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!::GetConsoleScreenBufferInfo(::GetStdHandle(STD_ERROR_HANDLE), &info)) return 80;
    // The visible window, not the buffer: a buffer wider than the window
    // scrolls sideways, and what does not show is not on the line.
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    return columns > 0 ? columns : 80;
}

namespace {
std::atomic<bool>* interruptFlag = nullptr;

BOOL WINAPI onConsoleEvent(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    interruptFlag->store(true);
    return TRUE;
}
}  // namespace

void cancelOnInterrupt(std::atomic<bool>* flag) {
    interruptFlag = flag;
    ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

}  // namespace platform
