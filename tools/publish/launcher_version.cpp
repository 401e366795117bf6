#include "launcher_version.h"

#include <string_view>

#include "core/error.h"
#include "core/little_endian.h"

namespace {

constexpr std::uint32_t kResourceVersion = 16;
constexpr std::uint32_t kFixedFileInfoSignature = 0xFEEF04BD;
constexpr std::size_t kDataDirectories = 112;  // in the PE32+ optional header
constexpr std::size_t kResourceDirectory = 2;
constexpr std::uint32_t kSubdirectory = 0x80000000u;

// The file offset of an address inside one of the sections.
std::optional<std::size_t> fileOffset(const Bytes& image, std::size_t sections, std::uint16_t count, std::uint32_t rva) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = sections + 40 * i;
        const std::uint32_t size = readLe32(image, at + 8), address = readLe32(image, at + 12);
        if (rva >= address && rva - address < size) return readLe32(image, at + 20) + std::size_t{rva - address};
    }
    return std::nullopt;
}

// What the entry with `id` (or, without one, the first entry) of a resource
// directory points at, relative to the resource section.
std::optional<std::uint32_t> directoryEntry(const Bytes& image, std::size_t root, std::uint32_t directory,
                                            std::optional<std::uint32_t> id) {
    const std::size_t named = readLe16(image, root + directory + 12), ids = readLe16(image, root + directory + 14);
    const std::size_t entries = named + ids;
    for (std::size_t i = 0; i < entries; ++i) {
        const std::size_t at = root + directory + 16 + 8 * i;
        if (!id || readLe32(image, at) == *id) return readLe32(image, at + 4);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::uint16_t> launcherBuildVersion(const Bytes& image) try {
    const std::size_t pe = readLe32(image, 0x3C);
    if (readLe32(image, pe) != 0x00004550) return std::nullopt;  // "PE\0\0"
    const std::uint16_t count = readLe16(image, pe + 6);
    const std::size_t optional = pe + 24;
    const std::size_t sections = optional + readLe16(image, pe + 20);
    const std::uint32_t rsrcRva = readLe32(image, optional + kDataDirectories + 8 * kResourceDirectory);
    if (rsrcRva == 0) return std::nullopt;
    const std::optional<std::size_t> root = fileOffset(image, sections, count, rsrcRva);
    if (!root) return std::nullopt;

    // Type 16, then its first name, then its first language: each a
    // subdirectory but the last, which is a data entry.
    std::optional<std::uint32_t> entry = directoryEntry(image, *root, 0, kResourceVersion);
    for (int level = 0; level < 2; ++level) {
        if (!entry || (*entry & kSubdirectory) == 0) return std::nullopt;
        entry = directoryEntry(image, *root, *entry & ~kSubdirectory, std::nullopt);
    }
    if (!entry || (*entry & kSubdirectory) != 0) return std::nullopt;
    const std::optional<std::size_t> data = fileOffset(image, sections, count, readLe32(image, *root + *entry));
    if (!data) return std::nullopt;
    const std::size_t dataSize = readLe32(image, *root + *entry + 4);
    if (*data > image.size() || image.size() - *data < dataSize) return std::nullopt;

    // VS_VERSIONINFO: length, value length, type, the key "VS_VERSION_INFO"
    // in UTF-16 with its terminator, padding to 4, then VS_FIXEDFILEINFO.
    constexpr std::u16string_view kKey = u"VS_VERSION_INFO";
    const std::size_t fixed = (*data + 6 + 2 * (kKey.size() + 1) + 3) & ~std::size_t{3};
    if (fixed + 16 > *data + dataSize) return std::nullopt;
    for (std::size_t i = 0; i < kKey.size(); ++i)
        if (readLe16(image, *data + 6 + 2 * i) != kKey[i]) return std::nullopt;
    if (readLe32(image, fixed) != kFixedFileInfoSignature) return std::nullopt;
    return static_cast<std::uint16_t>(readLe32(image, fixed + 8) >> 16);
} catch (const LauncherError&) {
    return std::nullopt;  // "binary read out of range": a field past the end of the file
}
