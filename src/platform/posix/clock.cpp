/*
 * Reads the system clocks and sleeps. Intervals belong to the monotonic clock, since the real-time
 * clock jumps when it is set.
 */
#include "platform/clock.h"

#include <time.h>

namespace platform {

std::uint64_t monotonicMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

LocalTime localTime() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    ::localtime_r(&ts.tv_sec, &local);
    // tm counts years from 1900 and months from 0.
    return LocalTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                     local.tm_min, local.tm_sec, static_cast<int>(ts.tv_nsec / 1000000)};
}

std::int64_t unixTimeSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec);
}

void sleepMs(std::uint32_t ms) {
    // 2500 ms becomes 2 s and 500000000 ns, as tv_nsec must stay below one second.
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // An interrupted nanosleep leaves the remaining time in `ts`, so the loop sleeps only the
    // rest.
    while (::nanosleep(&ts, &ts) != 0) {
    }
}

}  // namespace platform
