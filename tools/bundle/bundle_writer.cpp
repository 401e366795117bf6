/*
 * Reads a folder tree into memory and lays it out as one recovery bundle. Collecting reads each
 * regular file under the member size limit and sorts the result by path; encoding then writes the
 * magic, the version and the member count, followed by the path, MD5 and zlib payload of each
 * member. Encoding keeps the order it is given, so a repeatable bundle depends on the sort done
 * while collecting.
 */
#include "bundle_writer.h"

#include "platform/std_filesystem.h"
#include "system_zlib.h"

#include <algorithm>

#include "bundle/recovery_bundle.h"
#include "core/error.h"
#include "core/md5.h"
#include "core/text.h"
#include "platform/error.h"
#include "platform/files.h"

namespace {

// Lowest byte first whatever the machine: 0x01020304 is written as 04 03 02 01.
void putU32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

Bytes readWholeFile(const std::wstring& path, std::uint64_t maxSize) {
    // Composed first: converting after a failed call could overwrite its code.
    const std::string failure = "cannot read " + toUtf8(path);
    platform::File in = platform::openFile(path, {platform::FileAccess::Read, platform::kShareRead,
                                                  platform::FileCreate::OpenExisting, platform::kHintSequential});
    std::uint64_t size = 0;
    if (!in.isOpen() || !platform::fileSize(in, &size)) throwWin32Error(failure);
    // Checked before reading, so that an oversized file is never loaded whole.
    if (size > maxSize) throw LauncherError(toUtf8(path) + ": larger than " + std::to_string(maxSize) + " bytes");
    Bytes bytes(static_cast<std::size_t>(size));
    std::size_t got = 0;
    if (!platform::readAt(in, 0, bytes.data(), bytes.size(), &got)) throwWin32Error(failure);
    // The file may have become shorter since its size was asked, so only the bytes really read are
    // kept.
    bytes.resize(got);
    return bytes;
}

std::vector<BundleSource> collectBundleSources(const std::filesystem::path& folder) {
    std::vector<BundleSource> sources;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        std::wstring path = platform::widePath(entry.path().lexically_relative(folder));
        // Done before the sort, because the separator affects the order: "/" sorts before "0",
        // while "\" sorts after it.
        std::replace(path.begin(), path.end(), L'/', L'\\');
        sources.push_back({std::move(path), readWholeFile(platform::widePath(entry.path()), kRecoveryMaxMemberSize)});
    }
    std::sort(sources.begin(), sources.end(),
              [](const BundleSource& a, const BundleSource& b) { return toUtf16(a.path) < toUtf16(b.path); });
    return sources;
}

Bytes encodeRecoveryBundle(const std::vector<BundleSource>& sources, std::vector<std::wstring>* larger) {
    Bytes out(kRecoveryMagic, kRecoveryMagic + 4);
    putU32(out, kRecoveryBundleVersion);
    putU32(out, static_cast<std::uint32_t>(sources.size()));
    for (const auto& source : sources) {
        const Bytes path = toUtf16LeBytes(source.path);
        // The length counts UTF-16 code units, not bytes: "a.txt" takes 10 bytes and is stored as
        // 5.
        putU32(out, static_cast<std::uint32_t>(path.size() / 2));
        out.insert(out.end(), path.begin(), path.end());
        // Taken over the uncompressed data. It needs no length in front, since an MD5 in hex is
        // always 32 characters.
        const std::string md5 = toUtf8(LegacyFormat::md5Hex(source.data));
        out.insert(out.end(), md5.begin(), md5.end());
        const Bytes payload = compressZlib(source.data);
        if (larger != nullptr && payload.size() > source.data.size()) larger->push_back(source.path);
        putU32(out, static_cast<std::uint32_t>(payload.size()));
        out.insert(out.end(), payload.begin(), payload.end());
    }
    return out;
}
