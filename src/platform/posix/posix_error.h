#pragma once

#include <cstdint>

namespace platform::detail {

// The one place where errno becomes a Win32 code.
std::uint32_t win32FromErrno(int err);
// Sets lastError() from errno; returns false so callers can `return failErrno();`.
bool failErrno();

}  // namespace platform::detail
