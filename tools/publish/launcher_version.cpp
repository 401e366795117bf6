#include "launcher_version.h"

#include <cstring>
#include <string_view>

namespace {

// Every read is bounds-checked: the file is whatever the admin pointed at.
struct Image {
    const Bytes& bytes;

    bool has(std::size_t at, std::size_t size) const { return at <= bytes.size() && size <= bytes.size() - at; }
    std::optional<std::uint32_t> le(std::size_t at, int size) const {
        if (!has(at, static_cast<std::size_t>(size))) return std::nullopt;
        std::uint32_t value = 0;
        for (int i = size - 1; i >= 0; --i) value = value << 8 | bytes[at + static_cast<std::size_t>(i)];
        return value;
    }
};

constexpr std::uint32_t kResourceVersion = 16;
constexpr std::uint32_t kFixedFileInfoSignature = 0xFEEF04BD;
constexpr std::size_t kDataDirectories = 112;  // in the PE32+ optional header
constexpr std::size_t kResourceDirectory = 2;

// The file offset of an address inside one of the sections.
std::optional<std::size_t> fileOffset(const Image& image, std::size_t sections, std::uint32_t count,
                                      std::uint32_t rva) {
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t at = sections + 40 * static_cast<std::size_t>(i);
        const auto size = image.le(at + 8, 4), address = image.le(at + 12, 4), raw = image.le(at + 20, 4);
        if (!size || !address || !raw) return std::nullopt;
        if (rva >= *address && rva - *address < *size) return static_cast<std::size_t>(*raw) + (rva - *address);
    }
    return std::nullopt;
}

// The first entry of a resource directory, or the entry with `id`; the
// offset it points at, relative to the resource section.
std::optional<std::uint32_t> directoryEntry(const Image& image, std::size_t root, std::uint32_t directory,
                                            std::optional<std::uint32_t> id) {
    const auto named = image.le(root + directory + 12, 2), ids = image.le(root + directory + 14, 2);
    if (!named || !ids) return std::nullopt;
    for (std::uint32_t i = 0; i < *named + *ids; ++i) {
        const std::size_t at = root + directory + 16 + 8 * static_cast<std::size_t>(i);
        const auto name = image.le(at, 4), target = image.le(at + 4, 4);
        if (!name || !target) return std::nullopt;
        if (!id || *name == *id) return *target;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::uint16_t> launcherBuildVersion(const Bytes& bytes) {
    const Image image{bytes};
    const auto pe = image.le(0x3C, 4);
    if (!pe || !image.has(*pe, 4) || std::memcmp(bytes.data() + *pe, "PE\0\0", 4) != 0) return std::nullopt;
    const auto count = image.le(*pe + 6, 2), optionalSize = image.le(*pe + 20, 2);
    if (!count || !optionalSize) return std::nullopt;
    const std::size_t optional = *pe + 24;
    const std::size_t sections = optional + *optionalSize;
    const auto rsrcRva = image.le(optional + kDataDirectories + 8 * kResourceDirectory, 4);
    if (!rsrcRva || *rsrcRva == 0) return std::nullopt;
    const auto root = fileOffset(image, sections, *count, *rsrcRva);
    if (!root) return std::nullopt;

    // Type 16, then its first name, then its first language: each a
    // subdirectory (high bit set) but the last, which is a data entry.
    std::optional<std::uint32_t> entry = directoryEntry(image, *root, 0, kResourceVersion);
    for (int level = 0; level < 2; ++level) {
        if (!entry || (*entry & 0x80000000u) == 0) return std::nullopt;
        entry = directoryEntry(image, *root, *entry & 0x7FFFFFFFu, std::nullopt);
    }
    if (!entry || (*entry & 0x80000000u) != 0) return std::nullopt;
    const auto dataRva = image.le(*root + *entry, 4), dataSize = image.le(*root + *entry + 4, 4);
    if (!dataRva || !dataSize) return std::nullopt;
    const auto data = fileOffset(image, sections, *count, *dataRva);
    if (!data || !image.has(*data, *dataSize)) return std::nullopt;

    // VS_VERSIONINFO: length, value length, type, the key "VS_VERSION_INFO"
    // in UTF-16 with its terminator, padding to 4, then VS_FIXEDFILEINFO.
    constexpr std::u16string_view kKey = u"VS_VERSION_INFO";
    const std::size_t fixed = (*data + 6 + 2 * (kKey.size() + 1) + 3) & ~static_cast<std::size_t>(3);
    if (fixed + 16 > *data + *dataSize) return std::nullopt;
    for (std::size_t i = 0; i < kKey.size(); ++i)
        if (image.le(*data + 6 + 2 * i, 2) != static_cast<std::uint32_t>(kKey[i])) return std::nullopt;
    if (image.le(fixed, 4) != kFixedFileInfoSignature) return std::nullopt;
    const auto fileVersionMs = image.le(fixed + 8, 4);
    if (!fileVersionMs) return std::nullopt;
    return static_cast<std::uint16_t>(*fileVersionMs >> 16);
}
