#pragma once
// Text helpers shared by every subsystem. Case rules are ASCII-only: Cyrillic
// and all other letters keep their case, as the servers expect.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Unicode White_Space: the same set on every system.
bool isWideSpace(wchar_t c);
std::wstring trimWide(std::wstring_view text);

wchar_t asciiLower(wchar_t c);
wchar_t asciiUpper(wchar_t c);
std::wstring asciiLower(std::wstring_view text);
std::wstring asciiUpper(std::wstring_view text);

// Lossy helpers for messages and logs: invalid input becomes U+FFFD.
std::string toUtf8(std::wstring_view text);
std::wstring fromUtf8(std::string_view text);

// An error's narrow text as wide text: UTF-8 where it converts (invalid
// sequences become U+FFFD), else the ANSI code page; empty when neither gives
// a character.
std::wstring wideFromErrorText(std::string_view text);
// An error's text for a message: `whenEmpty` for a null or empty text, else
// its wide form (wideFromErrorText), else `whenUnreadable`. The one converter
// behind the engine's and the window's wordings.
std::wstring errorText(const char* text, std::wstring_view whenEmpty, std::wstring_view whenUnreadable);

// UTF-16 little-endian code units of a wide text, whatever wchar_t is here.
std::u16string toUtf16(std::wstring_view text);
std::wstring fromUtf16(std::u16string_view text);
std::vector<std::uint8_t> toUtf16LeBytes(std::wstring_view text);
// Two bytes a code unit, least significant first; an odd last byte is ignored.
std::wstring fromUtf16LeBytes(const std::uint8_t* data, std::size_t size);

// Optional leading white space and sign, then decimal digits to the end, in
// the signed 32-bit range; anything else is false.
bool parseDecimalInt32(std::wstring_view text, std::int32_t& out);
// The same, but the digits may be followed by anything ("15 comment" is 15),
// as the C library's string-to-int conversion reads them.
bool parseLeadingInt32(std::wstring_view text, std::int32_t& out);

// Calls `onLine` for each line in order. Lines end at CR, LF or CR LF; the
// text after the last break is a line too, so an empty text is one empty line.
// A callback rather than a vector: a 64 MiB list of bare line breaks would
// otherwise need half a gigabyte of views.
void forEachLine(std::wstring_view text, const std::function<void(std::wstring_view)>& onLine);

std::wstring decimal(std::int64_t value);
std::wstring decimal(std::uint64_t value);
inline std::wstring decimal(std::int32_t value) { return decimal(static_cast<std::int64_t>(value)); }
inline std::wstring decimal(std::uint32_t value) { return decimal(static_cast<std::uint64_t>(value)); }
