#pragma once
// The engine's path functions for the std::filesystem paths the tests hold.

#include <filesystem>
#include <string_view>

#include "core/virtual_path.h"
#include "platform/std_filesystem.h"

inline std::filesystem::path toLocalPath(const std::filesystem::path& base, std::wstring_view path) {
    return platform::fsPath(toLocalPath(platform::enginePath(base), path));
}
