#pragma once
// The recovery bundle: known-good copies of members of configs.pck and
// surfaces.pck, carried in the launcher's own executable as raw-data resource
// 104. All integers are little-endian u32:
//
//   "VPR1" | version (24) | count N (1..4096) | N records
//   record: n (1..1024) | n UTF-16LE path units | 32 upper-case hex digits of
//           MD5 | c (<= 32 MiB) | c bytes of zlib stream (<= 64 MiB inflated)
//
// The last record ends exactly at the end; the members inflate to 128 MiB at
// most together. A bundle is validated completely before it is returned.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/bytes.h"
#include "core/md5.h"
#include "core/virtual_path.h"

inline constexpr char kRecoveryMagic[4] = {'V', 'P', 'R', '1'};
// The client version whose archive members the bundle holds.
inline constexpr std::uint32_t kRecoveryBundleVersion = 24;
inline constexpr std::uint32_t kRecoveryMaxMembers = 4096;
inline constexpr std::uint32_t kRecoveryMaxPathUnits = 1024;
inline constexpr std::uint32_t kRecoveryMaxPayload = 0x2000000;
inline constexpr std::uint64_t kRecoveryMaxMemberSize = 0x4000000;
inline constexpr std::uint64_t kRecoveryMaxTotalSize = 0x8000000;
inline constexpr int kRecoveryResourceId = 104;

struct RecoveryMember {
    VirtualPath path;  // normal form, letter case as stored; "configs\..." or "surfaces\..."
    Md5Digest md5;     // as stored: 32 upper-case hex digits
    Bytes data;        // the member's bytes, inflated and checked against md5
};

struct RecoveryBundle {
    std::vector<RecoveryMember> members;  // bundle order
};

// Validates and decodes bundle bytes; raises LauncherError with the first
// defect (also the virtual path, MD5 and zlib texts).
RecoveryBundle parseRecoveryBundle(const std::uint8_t* data, std::size_t size);
inline RecoveryBundle parseRecoveryBundle(const Bytes& bytes) { return parseRecoveryBundle(bytes.data(), bytes.size()); }

// The bundle built into this executable, parsed straight from the mapped
// resource. Raises "embedded PCK recovery resource missing", "cannot load PCK
// recovery resource", "empty PCK recovery resource" or a parse error. Another
// resource id is for tests.
RecoveryBundle loadRecoveryBundle(int resourceId = kRecoveryResourceId);
