/*
 * Converts, trims, scans and splits text, with code that suits both 16-bit and 32-bit wchar_t.
 * Byte conversions go through UTF-16 code units, so toUtf16 and fromUtf16 alone deal with
 * surrogate pairs. Both number parsers rest on scanInt32 and differ only in what they accept after
 * the last digit. Error text is tried as UTF-8, then as ANSI, and errorText supplies a caller's
 * phrase when neither yields anything.
 */
#include "core/text.h"

#include <limits>

#include "platform/text.h"

bool isWideSpace(wchar_t c) {
    // Unsigned, so that where wchar_t is signed a negative value becomes a large one and is not
    // taken for a control character.
    const auto u = static_cast<std::uint32_t>(c);
    if (u <= 0x20) return u == 0x20 || (u >= 0x09 && u <= 0x0D);
    if (u < 0x85) return false;
    switch (u) {
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000: return true;
        default: return u >= 0x2000 && u <= 0x200A;
    }
}

std::wstring trimWide(std::wstring_view text) {
    // The second loop stops at begin, so text of nothing but white space gives an empty string and
    // the length below cannot wrap.
    std::size_t begin = 0, end = text.size();
    while (begin < end && isWideSpace(text[begin])) ++begin;
    while (end > begin && isWideSpace(text[end - 1])) --end;
    return std::wstring(text.substr(begin, end - begin));
}

wchar_t asciiLower(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c + 32) : c; }
wchar_t asciiUpper(wchar_t c) { return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - 32) : c; }

// Maps one character to one, so the length and any offsets into the text stay valid.
std::wstring asciiLower(std::wstring_view text) {
    std::wstring out(text);
    for (auto& c : out) c = asciiLower(c);
    return out;
}

std::wstring asciiUpper(std::wstring_view text) {
    std::wstring out(text);
    for (auto& c : out) c = asciiUpper(c);
    return out;
}

std::string toUtf8(std::wstring_view text) {
    std::string out;
    platform::wideToUtf8(text, out);
    return out;
}

std::wstring fromUtf8(std::string_view text) {
    std::wstring out;
    platform::utf8ToWide(text, out, false);
    return out;
}

std::u16string toUtf16(std::wstring_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (const wchar_t wc : text) {
        const auto cp = static_cast<std::uint32_t>(wc);
        if constexpr (sizeof(wchar_t) == 2) {
            out.push_back(static_cast<char16_t>(cp));
        } else if (cp >= 0x10000 && cp <= 0x10FFFF) {
            // U+1F600 less 0x10000 is 0xF600: the upper ten bits, 0x3D, give 0xD83D and the lower
            // ten, 0x200, give 0xDE00.
            out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            // Values past U+10FFFF have no UTF-16 form and become U+FFFD; a lone surrogate value
            // is passed on as it is.
            out.push_back(static_cast<char16_t>(cp > 0x10FFFF ? 0xFFFD : cp));
        }
    }
    return out;
}

std::wstring fromUtf16(std::u16string_view text) {
    std::wstring out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t u = text[i];
        if constexpr (sizeof(wchar_t) == 2) {
            out.push_back(static_cast<wchar_t>(u));
        } else if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
                   text[i + 1] <= 0xDFFF) {
            // The reverse of toUtf16: 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200, which is
            // U+1F600. The extra increment skips the low half just used.
            out.push_back(static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00)));
            ++i;
        } else {
            // A surrogate without its partner is kept as a character of its own, so no unit is
            // lost.
            out.push_back(static_cast<wchar_t>(u));
        }
    }
    return out;
}

std::vector<std::uint8_t> toUtf16LeBytes(std::wstring_view text) {
    const std::u16string units = toUtf16(text);
    std::vector<std::uint8_t> out;
    out.reserve(units.size() * 2);
    for (const char16_t u : units) {
        out.push_back(static_cast<std::uint8_t>(u & 0xFF));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return out;
}

std::wstring fromUtf16LeBytes(const std::uint8_t* data, std::size_t size) {
    std::u16string units(size / 2, u'\0');
    for (std::size_t i = 0; i < units.size(); ++i)
        units[i] = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
    return fromUtf16(units);
}

std::wstring decimal(std::int64_t value) { return std::to_wstring(value); }
std::wstring decimal(std::uint64_t value) { return std::to_wstring(value); }

namespace {

// Reads an optional sign and decimal digits after leading white space; returns
// the index after the last digit, or npos when there is no digit or the value
// leaves the signed 32-bit range.
std::size_t scanInt32(std::wstring_view text, std::int32_t& out) {
    std::size_t i = 0;
    while (i < text.size() && isWideSpace(text[i])) ++i;
    bool negative = false;
    // One sign at most is taken and a digit must follow directly, so "+-5" and "- 5" both fail.
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
    const std::size_t digits = i;
    std::int64_t value = 0;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        value = value * 10 + (text[i] - L'0');
        // Checked after each digit, so the 64-bit value cannot overflow however long the digits
        // run. One past the maximum is let through here because -2147483648 needs it; the range
        // check below still refuses +2147483648.
        if (value > static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + 1)
            return std::wstring_view::npos;
    }
    if (i == digits) return std::wstring_view::npos;
    if (negative) value = -value;
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
        return std::wstring_view::npos;
    out = static_cast<std::int32_t>(value);
    return i;
}

}  // namespace

bool parseDecimalInt32(std::wstring_view text, std::int32_t& out) {
    std::int32_t value = 0;
    // The scan must end exactly at the end of the text: "15 " stops at 2 of 3 and fails, trailing
    // space included. The caller's value is left untouched on failure.
    if (scanInt32(text, value) != text.size()) return false;
    out = value;
    return true;
}

bool parseLeadingInt32(std::wstring_view text, std::int32_t& out) {
    return scanInt32(text, out) != std::wstring_view::npos;
}

void forEachLine(std::wstring_view text, const std::function<void(std::wstring_view)>& onLine) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != L'\r' && text[i] != L'\n') continue;
        // The view points into the caller's text, so a callback that keeps a line must copy it.
        onLine(text.substr(start, i - start));
        // In "a\r\nb" the CR ends "a" and this step passes over the LF, so no empty line appears
        // between "a" and "b".
        if (text[i] == L'\r' && i + 1 < text.size() && text[i + 1] == L'\n') ++i;
        start = i + 1;
    }
    onLine(text.substr(start));
}

std::wstring wideFromErrorText(std::string_view text) {
    std::wstring wide;
    if (platform::utf8ToWide(text, wide, false) && !wide.empty()) return wide;
    if (platform::ansiToWide(text, wide) && !wide.empty()) return wide;
    return {};
}

std::wstring errorText(const char* text, std::wstring_view whenEmpty, std::wstring_view whenUnreadable) {
    // Null is tested first because a string_view must not be built from a null pointer.
    if (text == nullptr || *text == '\0') return std::wstring(whenEmpty);
    std::wstring wide = wideFromErrorText(text);
    return wide.empty() ? std::wstring(whenUnreadable) : wide;
}
