#pragma once
// Code-page conversions. Each returns false when the input cannot be
// converted and leaves `out` unspecified then.

#include <string>
#include <string_view>

namespace platform {

// strict: invalid sequences fail; otherwise they become U+FFFD.
bool utf8ToWide(std::string_view in, std::wstring& out, bool strict);
bool wideToUtf8(std::wstring_view in, std::string& out);

// The ANSI code page: the system's on Windows, CP1251 elsewhere (the
// community's Windows code page, so old launcher.ini files load the same).
bool ansiToWide(std::string_view in, std::wstring& out);
bool wideToAnsi(std::wstring_view in, std::string& out);

// Code page 936 (GBK), the encoding of names inside the game's archives.
bool cp936ToWide(std::string_view in, std::wstring& out);
bool wideToCp936(std::wstring_view in, std::string& out);

}  // namespace platform
