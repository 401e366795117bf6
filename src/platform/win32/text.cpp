/*
 * Converts text between UTF-16 and UTF-8, the system ANSI code page or code page 936. The public
 * functions only pick the code page and flags; toWide and toNarrow call the Windows API twice,
 * once to measure and once to fill. Lengths are passed explicitly, so the input needs no
 * terminator.
 */
#include "platform/text.h"

#include <windows.h>

#include <climits>

namespace platform {
namespace {

bool toWide(UINT codePage, DWORD flags, std::string_view in, std::wstring& out) {
    out.clear();
    // The API reports a zero length as an error, but empty text is a good conversion with an empty
    // result.
    if (in.empty()) return true;
    if (in.size() > static_cast<std::size_t>(INT_MAX)) return false;
    const int n = ::MultiByteToWideChar(codePage, flags, in.data(), static_cast<int>(in.size()), nullptr, 0);
    if (n <= 0) return false;
    out.resize(static_cast<std::size_t>(n));
    return ::MultiByteToWideChar(codePage, flags, in.data(), static_cast<int>(in.size()), out.data(), n) == n;
}

bool toNarrow(UINT codePage, std::wstring_view in, std::string& out) {
    out.clear();
    if (in.empty()) return true;
    if (in.size() > static_cast<std::size_t>(INT_MAX)) return false;
    const int n =
        ::WideCharToMultiByte(codePage, 0, in.data(), static_cast<int>(in.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return false;
    out.resize(static_cast<std::size_t>(n));
    return ::WideCharToMultiByte(codePage, 0, in.data(), static_cast<int>(in.size()), out.data(), n, nullptr,
                                 nullptr) == n;
}

}  // namespace

bool utf8ToWide(std::string_view in, std::wstring& out, bool strict) {
    // Without the flag, malformed bytes become replacement characters and the call still succeeds.
    return toWide(CP_UTF8, strict ? MB_ERR_INVALID_CHARS : 0, in, out);
}
bool wideToUtf8(std::wstring_view in, std::string& out) { return toNarrow(CP_UTF8, in, out); }
bool ansiToWide(std::string_view in, std::wstring& out) { return toWide(CP_ACP, 0, in, out); }
bool wideToAnsi(std::wstring_view in, std::string& out) { return toNarrow(CP_ACP, in, out); }
bool cp936ToWide(std::string_view in, std::wstring& out) { return toWide(936, 0, in, out); }
bool wideToCp936(std::wstring_view in, std::string& out) { return toNarrow(936, in, out); }

}  // namespace platform
