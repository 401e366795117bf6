#pragma once

#include <cstdint>

namespace platform {

// Milliseconds since an arbitrary start; never goes backwards (GetTickCount64).
std::uint64_t monotonicMs();

struct LocalTime {
    int year, month, day, hour, minute, second, millisecond;
};
LocalTime localTime();

// Seconds since 1970-01-01 00:00 UTC, from the system's wall clock.
std::int64_t unixTimeSeconds();

void sleepMs(std::uint32_t ms);

}  // namespace platform
