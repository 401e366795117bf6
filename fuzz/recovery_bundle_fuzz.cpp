// Recovery bundles: a hostile one fails with an error text, never worse; an
// accepted one keeps every promise of the format, and its members written
// again read back the same.
// Start from the build's own bundle and the dictionary:
//   mkdir -p /tmp/bundles && cp build/fuzz/resources/recovery.vpr /tmp/bundles/
//   build/fuzz/fuzz/recovery_bundle_fuzz -dict=fuzz/recovery_bundle.dict /tmp/bundles

#include <cstdint>
#include <cstdlib>
#include <unordered_set>

#include "bundle/recovery_bundle.h"
#include "core/error.h"
#include "core/md5.h"
#include "core/text.h"
#include "core/zlib.h"

namespace {

void putU32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

Bytes encode(const RecoveryBundle& bundle) {
    Bytes out{'V', 'P', 'R', '1'};
    putU32(out, kRecoveryBundleVersion);
    putU32(out, static_cast<std::uint32_t>(bundle.members.size()));
    for (const auto& m : bundle.members) {
        const Bytes path = toUtf16LeBytes(m.path);
        putU32(out, static_cast<std::uint32_t>(path.size() / 2));
        out.insert(out.end(), path.begin(), path.end());
        for (const wchar_t c : m.md5) out.push_back(static_cast<std::uint8_t>(c));
        const Bytes payload = deflateZlib(m.data);
        putU32(out, static_cast<std::uint32_t>(payload.size()));
        out.insert(out.end(), payload.begin(), payload.end());
    }
    return out;
}

void check(const RecoveryBundle& bundle) {
    if (bundle.members.empty() || bundle.members.size() > kRecoveryMaxMembers) std::abort();
    std::unordered_set<std::wstring> seen;
    std::uint64_t total = 0;
    for (const auto& m : bundle.members) {
        const std::wstring key = asciiLower(m.path);
        if (!key.starts_with(L"configs\\") && !key.starts_with(L"surfaces\\")) std::abort();
        if (!seen.insert(key).second) std::abort();
        if (normalizeVirtualPath(m.path) != m.path) std::abort();
        validateVirtualPath(m.path);  // raising here would be a finding: nothing catches it
        if (m.md5 != LegacyFormat::md5Hex(m.data)) std::abort();
        if (m.data.size() > kRecoveryMaxMemberSize) std::abort();
        total += m.data.size();
    }
    if (total > kRecoveryMaxTotalSize) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    RecoveryBundle bundle;
    try {
        bundle = parseRecoveryBundle(data, size);
    } catch (const LauncherError&) {
        return 0;
    }
    check(bundle);
    const RecoveryBundle again = parseRecoveryBundle(encode(bundle));
    if (again.members.size() != bundle.members.size()) std::abort();
    for (std::size_t i = 0; i < again.members.size(); ++i)
        if (again.members[i].path != bundle.members[i].path || again.members[i].data != bundle.members[i].data)
            std::abort();
    return 0;
}
