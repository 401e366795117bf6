#pragma once

#include <cstdint>

namespace platform {

std::uint32_t currentProcessId();

}  // namespace platform
