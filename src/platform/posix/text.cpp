/*
 * Converts between wide text and UTF-8, Windows-1251 or code page 936. UTF-8 and 1251 are handled
 * by hand, byte by byte, while 936 goes through iconv. Bad or unmappable characters become a
 * substitute and the conversion goes on; only strict UTF-8 decoding stops at them. One wchar_t
 * holds one whole code point here, as with the 32-bit wchar_t of Linux, so surrogate pairs are
 * neither built nor joined.
 */
#include "platform/text.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>

namespace platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool isSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// Length of the valid sequence starting at `p`, or 0 when it is invalid
// (overlong forms, surrogates and values above U+10FFFF are invalid).
std::size_t decodeOne(const unsigned char* p, std::size_t left, char32_t& cp) {
    // Read before `left` is checked, so the caller must pass at least one byte; utf8ToWide's loop
    // condition ensures that.
    const unsigned char b0 = p[0];
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t len;
    // Smallest value that needs this length. C0 80 decodes to 0, below the 0x80 of two-byte forms,
    // and is refused as overlong.
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // Checked before the loop, which would otherwise read past the end of a sequence cut short.
    if (left < len) return 0;
    for (std::size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || isSurrogate(cp)) return 0;
    return len;
}

// The ANSI code page here is Windows-1251; 0x98 is unassigned there and
// Windows maps it to U+0098, as we do.
constexpr char16_t kCp1251High[64] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x0098, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,
};

// ASCII maps to itself and 0xC0 to 0xFF run in step with U+0410 to U+044F, so only 0x80 to 0xBF
// need the table. 0xC6 gives 0x0410 + 6 = U+0416.
char16_t cp1251ToUnicode(unsigned char b) {
    if (b < 0x80) return b;
    if (b >= 0xC0) return static_cast<char16_t>(0x0410 + (b - 0xC0));
    return kCp1251High[b - 0x80];
}

// Converts with iconv, putting `fallback` in place of what cannot be
// converted, as Windows does without flags.
// `inUnit` is the size of one input code unit, skipped when it cannot be converted.
template <typename Out, typename Unit>
bool iconvConvert(const char* to, const char* from, const char* in, std::size_t inBytes,
                  std::size_t inUnit, Out& out, Unit fallback) {
    iconv_t cd = ::iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    out.clear();
    Unit buffer[256];
    char* src = const_cast<char*>(in);
    std::size_t srcLeft = inBytes;
    bool ok = true;
    while (srcLeft > 0) {
        char* dst = reinterpret_cast<char*>(buffer);
        std::size_t dstLeft = sizeof(buffer);
        const std::size_t rc = ::iconv(cd, &src, &srcLeft, &dst, &dstLeft);
        // Appended before the result is examined: iconv advances `dst` even when it stops early,
        // and those units are valid output.
        out.append(buffer, static_cast<std::size_t>(reinterpret_cast<Unit*>(dst) - buffer));
        if (rc == static_cast<std::size_t>(-1)) {
            // The buffer is full, not the input bad. `src` and `srcLeft` already point past what
            // was converted, so the next round resumes there.
            if (errno == E2BIG) continue;
            if (errno == EILSEQ || errno == EINVAL) {
                out.push_back(fallback);
                // Clamped to what is left, so that a truncated last unit cannot make `srcLeft`
                // wrap around and keep the loop running.
                const std::size_t step = inUnit < srcLeft ? inUnit : srcLeft;
                src += step;
                srcLeft -= step;
                continue;
            }
            ok = false;
            break;
        }
    }
    ::iconv_close(cd);
    return ok;
}

}  // namespace

// Each round consumes at least one byte and adds one character, so the reserved size is enough.
bool utf8ToWide(std::string_view in, std::wstring& out, bool strict) {
    out.clear();
    out.reserve(in.size());
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    std::size_t i = 0;
    while (i < in.size()) {
        char32_t cp;
        const std::size_t len = decodeOne(p + i, in.size() - i, cp);
        if (len == 0) {
            if (strict) return false;
            out.push_back(static_cast<wchar_t>(kReplacement));
            // Only one byte is skipped, so a valid character after a broken sequence survives: E2
            // 82 41 gives two U+FFFD and then "A".
            ++i;
            continue;
        }
        out.push_back(static_cast<wchar_t>(cp));
        i += len;
    }
    return true;
}

bool wideToUtf8(std::wstring_view in, std::string& out) {
    out.clear();
    out.reserve(in.size());
    for (const wchar_t wc : in) {
        auto cp = static_cast<char32_t>(wc);
        // The cast to unsigned turns a negative wchar_t into a huge value, which this test catches
        // too. Replacing here means that the output is well-formed UTF-8 and the function has no
        // failing case.
        if (cp > 0x10FFFF || isSurrogate(cp)) cp = kReplacement;
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            // U+0416 gives 0xC0 | 0x10 = D0, then 0x80 | 0x16 = 96.
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return true;
}

bool ansiToWide(std::string_view in, std::wstring& out) {
    out.clear();
    out.reserve(in.size());
    // Through unsigned char, since a signed char would make bytes from 0x80 up negative.
    for (const char c : in) out.push_back(static_cast<wchar_t>(cp1251ToUnicode(static_cast<unsigned char>(c))));
    return true;
}

// Searches the decoding map backwards, so both directions agree by construction: U+20AC is found
// at byte 0x88. An unmappable character costs a full scan of 128 bytes and still counts as
// success.
bool wideToAnsi(std::wstring_view in, std::string& out) {
    out.clear();
    out.reserve(in.size());
    for (const wchar_t wc : in) {
        if (static_cast<std::uint32_t>(wc) < 0x80) {
            out.push_back(static_cast<char>(wc));
            continue;
        }
        char mapped = '?';  // Windows' default character for the unmappable
        for (unsigned b = 0x80; b <= 0xFF; ++b) {
            if (static_cast<std::uint32_t>(cp1251ToUnicode(static_cast<unsigned char>(b))) ==
                static_cast<std::uint32_t>(wc)) {
                mapped = static_cast<char>(b);
                break;
            }
        }
        out.push_back(mapped);
    }
    return true;
}

bool cp936ToWide(std::string_view in, std::wstring& out) {
    // A unit of one byte: after a bad byte the conversion tries again at the very next one.
    return iconvConvert("WCHAR_T", "CP936", in.data(), in.size(), 1, out, L'?');
}

bool wideToCp936(std::wstring_view in, std::string& out) {
    // iconv counts bytes, so lengths are scaled by sizeof(wchar_t), and a bad character is skipped
    // whole to keep the input aligned.
    return iconvConvert("CP936", "WCHAR_T", reinterpret_cast<const char*>(in.data()),
                        in.size() * sizeof(wchar_t), sizeof(wchar_t), out, '?');
}

}  // namespace platform
