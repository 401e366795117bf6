/*
 * Puts the calling thread's last error, in decimal, behind a caller's text, either thrown or
 * returned.
 */
#include "core/win32_error.h"

#include "core/error.h"
#include "platform/error.h"

void throwWin32Error(std::string_view operation) {
    // Read first, since building the strings could change it.
    const std::uint32_t code = platform::lastError();
    throw LauncherError(std::string(operation) + " (Win32=" + std::to_string(code) + ")");
}

std::wstring win32ErrorText(std::wstring_view text) {
    const std::uint32_t code = platform::lastError();
    return std::wstring(text) + L" (Win32=" + std::to_wstring(code) + L")";
}
