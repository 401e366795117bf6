/*
 * Decodes the bundle in one forward pass: a single cursor moves through header and records, and
 * each field is checked before the next one is read. Any defect raises, which discards the members
 * collected so far, so a caller gets the whole bundle or nothing.
 */
#include "bundle/recovery_bundle.h"

#include <cstring>
#include <string>
#include <unordered_set>

#include "core/error.h"
#include "core/text.h"
#include "core/zlib.h"
#include "platform/files.h"

namespace {

[[noreturn]] void fail(const char* text) { throw LauncherError(text); }

// Every read checks first that its bytes remain.
struct Reader {
    const std::uint8_t* at;
    std::size_t left;

    // Comparing n with what is left before moving keeps the subtraction from wrapping. The result
    // points into the caller's buffer and is not a copy.
    const std::uint8_t* take(std::size_t n) {
        if (n > left) fail("embedded recovery bundle truncated");
        const std::uint8_t* p = at;
        at += n;
        left -= n;
        return p;
    }
    // Built byte by byte, so neither alignment nor host byte order matters: 18 00 00 00 reads as
    // 24.
    std::uint32_t u32() {
        const std::uint8_t* p = take(4);
        return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
    }
};

bool isUpperHexDigit(std::uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

VirtualPath readPath(Reader& in) {
    const std::uint32_t units = in.u32();
    if (units < 1 || units > kRecoveryMaxPathUnits) fail("invalid recovery path length");
    const std::uint8_t* bytes = in.take(std::size_t{units} * 2);
    // A unit is NUL only when both its bytes are zero; "A", stored as 41 00, passes.
    for (std::size_t i = 0; i < units; ++i)
        if (bytes[2 * i] == 0 && bytes[2 * i + 1] == 0) fail("invalid recovery path");
    const std::wstring stored = fromUtf16LeBytes(bytes, std::size_t{units} * 2);
    toLocalPath(platform::Path(L"element"), stored);  // raises the path's defect
    return normalizeVirtualPath(stored);
}

}  // namespace

RecoveryBundle parseRecoveryBundle(const std::uint8_t* data, std::size_t size) {
    Reader in{data, size};
    if (std::memcmp(in.take(4), kRecoveryMagic, 4) != 0) fail("unsupported embedded recovery bundle");
    if (in.u32() != kRecoveryBundleVersion) fail("unsupported embedded recovery bundle");
    const std::uint32_t count = in.u32();
    if (count < 1 || count > kRecoveryMaxMembers) fail("invalid embedded recovery file count");

    RecoveryBundle bundle;
    std::unordered_set<std::wstring> seen;
    std::uint64_t total = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        VirtualPath path = readPath(in);
        // Duplicates are found on the lower-cased key, so "configs\A" and "configs\a" collide,
        // while the member keeps its stored case.
        std::wstring key = asciiLower(path);
        if (!key.starts_with(L"configs\\") && !key.starts_with(L"surfaces\\")) fail("unexpected recovery archive");
        if (!seen.insert(std::move(key)).second) fail("duplicate recovery path");

        const std::uint8_t* digest = in.take(32);
        for (std::size_t k = 0; k < 32; ++k)
            if (!isUpperHexDigit(digest[k])) fail("invalid recovery MD5");
        Md5Digest md5(digest, digest + 32);

        const std::uint32_t payloadSize = in.u32();
        if (payloadSize > kRecoveryMaxPayload) fail("recovery payload too large");
        const std::uint8_t* payload = in.take(payloadSize);
        Bytes bytes = inflateZlib(payload, payloadSize, kRecoveryMaxMemberSize);
        // Reaching the total limit exactly is accepted: two members of 64 MiB pass, one further
        // byte raises.
        total += bytes.size();
        if (total > kRecoveryMaxTotalSize) fail("recovery bundle too large");
        if (LegacyFormat::md5Hex(bytes) != md5) fail("embedded recovery payload MD5 mismatch");
        bundle.members.push_back({std::move(path), std::move(md5), std::move(bytes)});
    }
    // The count alone ends the loop, so leftover bytes mean that count and content disagree.
    if (in.left != 0) fail("unexpected recovery bundle trailing data");
    return bundle;
}
