/*
 * Looks a built-in resource up by scanning the embedded table from the start, so the first entry
 * with a given id wins; a miss sets the last error and returns the default state, Missing.
 */
#include "platform/resources.h"

#include "platform/error.h"
#include "platform/posix/embedded_resources.h"

namespace platform {

ResourceBytes resourceBytes(int id) {
    ResourceBytes out;
    for (std::size_t i = 0; i < detail::kEmbeddedResourceCount; ++i) {
        const detail::EmbeddedResource& r = detail::kEmbeddedResources[i];
        if (r.id != id) continue;
        out.state = ResourceState::Found;
        out.data = r.data;
        out.size = r.size;
        return out;
    }
    setLastError(kErrorResourceNameNotFound);
    return out;
}

}  // namespace platform
