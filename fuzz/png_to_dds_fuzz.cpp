// pngToDds on arbitrary bytes: one of its own error texts, or a DDS whose
// size agrees with its header and the size limit; never a crash. Run with
// -malloc_limit_mb=1100 so that an allocation past the 16,384 x 16,384 limit
// (1 GiB of pixels) fails the run.
//
// Chunk CRCs of an input that starts like a PNG are set right before
// decoding, or nearly every mutation would stop at the first CRC check.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "core/error.h"
#include "guild/png_to_dds.h"

namespace {

std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        c ^= data[i];
        for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return c ^ 0xFFFFFFFFu;
}

std::uint32_t be32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

void fixCrcs(Bytes& png) {
    static const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (png.size() < 8 || std::memcmp(png.data(), signature, 8) != 0) return;
    std::size_t at = 8;
    while (png.size() - at >= 12) {
        const std::uint32_t length = be32(&png[at]);
        if (length > png.size() - at - 12) return;
        const std::uint32_t crc = crc32(&png[at + 4], length + 4);
        std::uint8_t* field = &png[at + 8 + length];
        for (int i = 0; i < 4; ++i) field[i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
        at += 12 + length;
    }
}

std::uint32_t le32(const Bytes& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::set<std::string> known = {"guild icon PNG is empty", "cannot decode guild icon PNG",
                                                "invalid guild icon PNG dimensions",
                                                "cannot read guild icon PNG pixels"};
    Bytes png(data, data + size);
    fixCrcs(png);
    try {
        const Bytes dds = pngToDds(png);
        const std::uint32_t height = le32(dds, 12), width = le32(dds, 16);
        if (width < 1 || width > kGuildIconMaxSide || height < 1 || height > kGuildIconMaxSide) std::abort();
        if (dds.size() != kDdsHeaderSize + 4ull * width * height) std::abort();
    } catch (const LauncherError& e) {
        if (known.count(e.what()) == 0) std::abort();
    }
    return 0;
}
