#include "platform/process.h"

#include <windows.h>

namespace platform {

std::uint32_t currentProcessId() { return ::GetCurrentProcessId(); }

}  // namespace platform
