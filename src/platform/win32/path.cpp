// Windows path rules, as MinGW's libstdc++ applies them: "\" and "/" both
// separate, "\" is written; a root name is a drive ("C:"). A server's
// "\\server" is no root name there (only on Cygwin), so not here either:
// "\\server\share" is a root directory and two names, and normalising it
// leaves one leading "\", as the launcher has always done.

#include "platform/path.h"

namespace platform::detail {

bool isPathSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

wchar_t preferredPathSeparator() { return L'\\'; }

std::size_t rootNameLength(std::wstring_view text) { return text.size() >= 2 && text[1] == L':' ? 2 : 0; }

// "\x" is relative to the current drive.
bool absolutePathNeedsRootName() { return true; }

}  // namespace platform::detail
