/*
 * Turns wide strings into standard filesystem paths and back by plain construction.
 */
#include "platform/std_filesystem.h"

namespace platform {

std::filesystem::path fsPath(const std::wstring& path) { return std::filesystem::path(path); }
std::wstring widePath(const std::filesystem::path& path) { return path.wstring(); }

}  // namespace platform
