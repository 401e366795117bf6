#pragma once

#include <cstdint>

namespace platform {

// Milliseconds since an arbitrary start; never goes backwards (GetTickCount64).
std::uint64_t monotonicMs();

struct LocalTime {
    int year, month, day, hour, minute, second, millisecond;
};
LocalTime localTime();

void sleepMs(std::uint32_t ms);

}  // namespace platform
