#include "platform/clock.h"

#include <windows.h>

namespace platform {

std::uint64_t monotonicMs() { return ::GetTickCount64(); }

LocalTime localTime() {
    SYSTEMTIME st;
    ::GetLocalTime(&st);
    return LocalTime{st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds};
}

void sleepMs(std::uint32_t ms) { ::Sleep(ms); }

}  // namespace platform
