#pragma once
// A wide path as the UTF-8 name the POSIX calls take.

#include <string>

#include "platform/text.h"

namespace platform::detail {

inline std::string nativeName(const std::wstring& path) {
    std::string utf8;
    wideToUtf8(path, utf8);
    return utf8;
}

}  // namespace platform::detail
