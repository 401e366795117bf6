#pragma once
// The admin tools compress with the system's zlib at its best level: they run
// once per publication, so the smallest payloads are worth the time. The
// launcher itself never links zlib.

#include "core/bytes.h"

// A zlib stream of `data`. Raises "file too large for zlib" or
// "zlib compress2 failed".
Bytes compressZlib(const Bytes& data);
