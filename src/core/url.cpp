/*
 * Joins a base and a path with a slash where one is needed, and escapes bytes for use in a URL;
 * joinUrl itself escapes nothing.
 */
#include "core/url.h"

std::wstring joinUrl(const std::wstring& base, const std::wstring& path) {
    std::wstring url = base;
    if (!url.empty() && url.back() != L'/') url.push_back(L'/');
    return url + path;
}

std::wstring percentEncoded(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::wstring out;
    for (const char ch : bytes) {
        // Unsigned, so a byte above 0x7F cannot give a negative table index.
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out.push_back(static_cast<wchar_t>(c));
        } else {
            out.push_back(L'%');
            out.push_back(static_cast<wchar_t>(kHex[c >> 4]));
            out.push_back(static_cast<wchar_t>(kHex[c & 15]));
        }
    }
    return out;
}
