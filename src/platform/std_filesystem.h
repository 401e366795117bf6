#pragma once
// Wide text <-> std::filesystem::path without losing non-ASCII names, for
// the tools, the command-line launcher and the tests, which may use
// std::filesystem. The libraries that Launcher.exe links use platform::Path
// and files.h instead, and this lives in a library of its own
// (vornela_std_filesystem) that Launcher.exe does not link.

#include <filesystem>
#include <string>

#include "platform/path.h"

namespace platform {

std::filesystem::path fsPath(const std::wstring& path);
std::wstring widePath(const std::filesystem::path& path);

// The same path as the other type.
inline std::filesystem::path fsPath(const Path& path) { return fsPath(path.native()); }
inline Path enginePath(const std::filesystem::path& path) { return Path(widePath(path)); }

}  // namespace platform
