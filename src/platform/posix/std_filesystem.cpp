#include "platform/std_filesystem.h"

#include "platform/text.h"

namespace platform {

// Through UTF-8: a path built from wide text directly would take the
// locale's encoding, and non-ASCII names would break.
std::filesystem::path fsPath(const std::wstring& path) {
    std::string utf8;
    wideToUtf8(path, utf8);
    return std::filesystem::path(utf8);
}

std::wstring widePath(const std::filesystem::path& path) {
    std::wstring wide;
    utf8ToWide(path.native(), wide, false);
    return wide;
}

}  // namespace platform
