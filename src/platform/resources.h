#pragma once
// Raw data built into the executable. On Windows these are the RT_RCDATA
// resources of the running module (resources/launcher.rc); elsewhere the same
// files are compiled in as byte arrays (resources/CMakeLists.txt). Either way
// an executable carries them only when it links the vornela_resources
// library itself.

#include <cstddef>
#include <cstdint>

namespace platform {

enum class ResourceState {
    Found,
    Missing,    // no such resource in the executable (lastError 1813 or 1814)
    NotLoaded,  // present but it could not be mapped (lastError from the system)
};

struct ResourceBytes {
    ResourceState state = ResourceState::Missing;
    // Mapped in place, valid until the process ends, never to be freed. Found
    // resources may still be empty or have a null pointer: the caller decides.
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
};

// Raw-data resource `id` of the running executable. Any thread.
ResourceBytes resourceBytes(int id);

}  // namespace platform
