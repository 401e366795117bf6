#pragma once
// Shared by both file backends: asks the test seam whether to fail an op.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/files.h"

namespace platform::detail {

// Returns the injected Win32 code (and sets lastError) or 0.
std::uint32_t injectedFault(FileOp op, const std::wstring& path);
// The free space the space hook makes up for `path`; nothing: ask the system.
std::optional<std::uint64_t> injectedSpace(const std::wstring& path);

}  // namespace platform::detail
