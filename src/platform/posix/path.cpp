// POSIX path rules: "/" alone separates, and there are no root names.

#include "platform/path.h"

namespace platform::detail {

bool isPathSeparator(wchar_t c) { return c == L'/'; }

wchar_t preferredPathSeparator() { return L'/'; }

std::size_t rootNameLength(std::wstring_view) { return 0; }

bool absolutePathNeedsRootName() { return false; }

}  // namespace platform::detail
