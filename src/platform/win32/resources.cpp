/*
 * Finds a raw-data resource of the running executable by its number and returns a pointer to the
 * bytes with their size. The bytes stay inside the loaded module, so nothing is copied or freed.
 */
#include "platform/resources.h"

#include <windows.h>

namespace platform {

ResourceBytes resourceBytes(int id) {
    ResourceBytes out;
    const HMODULE module = ::GetModuleHandleW(nullptr);
    const HRSRC info = ::FindResourceW(module, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(10) /* RT_RCDATA */);
    if (info == nullptr) return out;
    const DWORD size = ::SizeofResource(module, info);
    const HGLOBAL loaded = ::LoadResource(module, info);
    if (loaded == nullptr) {
        out.state = ResourceState::NotLoaded;
        return out;
    }
    out.state = ResourceState::Found;
    out.data = static_cast<const std::uint8_t*>(::LockResource(loaded));
    out.size = size;
    return out;
}

}  // namespace platform
