#pragma once
// The version a launcher executable was built as, read from its version
// resource (the file version's first number), so that publishing cannot
// announce a launcher under a number it was not built with.

#include <cstdint>
#include <optional>

#include "core/bytes.h"

// Nothing when the file has no readable version resource (an older build, or
// not a Windows executable the resource walk understands).
std::optional<std::uint16_t> launcherBuildVersion(const Bytes& image);
