#pragma once
// The table behind resourceBytes on POSIX. The build generates its definition
// from the files an executable carries (cmake/EmbedResources.cmake), so only
// executables that link vornela_resources can call resourceBytes.

#include <cstddef>
#include <cstdint>

namespace platform::detail {

struct EmbeddedResource {
    int id;
    const std::uint8_t* data;
    std::size_t size;
};

extern const EmbeddedResource* const kEmbeddedResources;
extern const std::size_t kEmbeddedResourceCount;

}  // namespace platform::detail
