#pragma once
// Polling for what another process does, with a deadline.

#include <cstdint>
#include <functional>

#include "platform/clock.h"

inline bool waitFor(const std::function<bool()>& condition, int seconds) {
    const std::uint64_t end = platform::monotonicMs() + static_cast<std::uint64_t>(seconds) * 1000;
    while (!condition()) {
        if (platform::monotonicMs() > end) return false;
        platform::sleepMs(20);
    }
    return true;
}
