#pragma once
// Writing recovery bundles (format in bundle/recovery_bundle.h).

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/virtual_path.h"

struct BundleSource {
    VirtualPath path;  // relative to the source folder, "\" separators
    Bytes data;
};

// The whole file. Raises LauncherError "cannot read ..." with the system's
// code, or "...: larger than N bytes" before reading a file above `maxSize`.
Bytes readWholeFile(const std::wstring& path, std::uint64_t maxSize);

// Every regular file below `folder`, in the order of their paths' UTF-16 code
// units, so that the same folder gives the same bundle on every system.
// Raises LauncherError naming a file that cannot be read or is larger than a
// member may be.
std::vector<BundleSource> collectBundleSources(const std::filesystem::path& folder);

// The bundle of these members in this order, each payload compressed by zlib
// at its best level. Checks nothing: the caller parses the result. The paths
// of the members whose payload came out longer than the member go to
// `larger` when given.
Bytes encodeRecoveryBundle(const std::vector<BundleSource>& sources, std::vector<std::wstring>* larger = nullptr);
