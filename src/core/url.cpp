#include "core/url.h"

std::wstring joinUrl(const std::wstring& base, const std::wstring& path) {
    std::wstring url = base;
    if (!url.empty() && url.back() != L'/') url.push_back(L'/');
    return url + path;
}
