#pragma once
// Shared by both file backends: the flushes of a batch of files, overlapped.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/files.h"

namespace platform::detail {

// Flushes files[i] for every i in `todo` with `flush` (true on success, else
// lastError() says why), on up to `threads` threads at once: flushes that
// wait for the disk together let it take them together. A thread that cannot
// be started leaves its share to the others. codes[i] gets 0 or the failure.
void flushInParallel(const std::vector<File*>& files, const std::vector<std::size_t>& todo, unsigned threads,
                     bool (*flush)(File&), std::vector<std::uint32_t>& codes);

}  // namespace platform::detail
