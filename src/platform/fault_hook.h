#pragma once
// Shared by both file backends: asks the test seam whether to fail an op.

#include <cstddef>
#include <optional>
#include <vector>

#include "platform/files.h"

namespace platform::detail {

// Returns the injected Win32 code (and sets lastError) or 0.
std::uint32_t injectedFault(FileOp op, const std::wstring& path);
// The free space the space hook makes up for `path`; nothing: ask the system.
std::optional<std::uint64_t> injectedSpace(const std::wstring& path);

// Flushes files[i] for every i in `todo` with `flush` (true on success, else
// lastError() says why), on up to `threads` threads at once: flushes that
// wait for the disk together let it take them together. A thread that cannot
// be started leaves its share to the others. codes[i] gets 0 or the failure.
void flushInParallel(const std::vector<File*>& files, const std::vector<std::size_t>& todo, unsigned threads,
                     bool (*flush)(File&), std::vector<std::uint32_t>& codes);

}  // namespace platform::detail
