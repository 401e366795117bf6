/*
 * Wraps the Windows clocks: monotonicMs counts from system start and suits measuring intervals,
 * while localTime and unixTimeSeconds follow the wall clock, which can be set back.
 */
#include "platform/clock.h"

#include <windows.h>

namespace platform {

std::uint64_t monotonicMs() { return ::GetTickCount64(); }

LocalTime localTime() {
    SYSTEMTIME st;
    ::GetLocalTime(&st);
    return LocalTime{st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds};
}

std::int64_t unixTimeSeconds() {
    FILETIME ft;
    ::GetSystemTimeAsFileTime(&ft);
    // Widened before the shift, as shifting a 32-bit half by 32 is undefined.
    const std::uint64_t ticks = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    // 100 ns ticks since 1601-01-01; 11644473600 s lie between 1601 and 1970.
    return static_cast<std::int64_t>(ticks / 10000000u) - 11644473600LL;
}

void sleepMs(std::uint32_t ms) { ::Sleep(ms); }

}  // namespace platform
