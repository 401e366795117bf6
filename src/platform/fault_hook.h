#pragma once
// Shared by both file backends: asks the test seam whether to fail an op.

#include "platform/files.h"

namespace platform::detail {

// Returns the injected Win32 code (and sets lastError) or 0.
std::uint32_t injectedFault(FileOp op, const std::wstring& path);

}  // namespace platform::detail
