// Apart from the parser, so that programs that only parse bundles (the bundle
// tool, the fuzz target) need not carry the resources themselves.

#include "bundle/recovery_bundle.h"
#include "core/error.h"
#include "platform/resources.h"

RecoveryBundle loadRecoveryBundle(int resourceId) {
    const platform::ResourceBytes resource = platform::resourceBytes(resourceId);
    if (resource.state == platform::ResourceState::Missing) throw LauncherError("embedded PCK recovery resource missing");
    if (resource.state == platform::ResourceState::NotLoaded) throw LauncherError("cannot load PCK recovery resource");
    if (resource.data == nullptr || resource.size == 0) throw LauncherError("empty PCK recovery resource");
    return parseRecoveryBundle(resource.data, resource.size);
}
