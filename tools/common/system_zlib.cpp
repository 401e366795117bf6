/*
 * Packs a buffer in one call, into room sized for the worst case.
 */
#include "system_zlib.h"

#include <zlib.h>

#include <climits>

#include "core/error.h"

Bytes compressZlib(const Bytes& data) {
    if (data.size() > ULONG_MAX / 2) throw LauncherError("file too large for zlib");
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    Bytes out(size);
    if (compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), Z_BEST_COMPRESSION) != Z_OK)
        throw LauncherError("zlib compress2 failed");
    // compress2 has set size to the length really written.
    out.resize(size);
    return out;
}
