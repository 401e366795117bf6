/*
 * Builds complete PNG files in memory from raw samples. encodePng has appendRow lay out the
 * scanlines, whole rows or the seven interlace passes, then stores them in an uncompressed zlib
 * stream and joins the signature and the chunks in the order a decoder expects. pngChunk frames
 * each body with its big-endian length and a CRC. The picture must hold width * height * channels
 * samples, since rows are read by index from that layout.
 */
#include "support/png_writer.h"

#include <algorithm>
#include <array>

#include "core/zlib.h"
#include "support/stored_zlib.h"

namespace {

std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            // Bit-reflected CRC-32, so the low bit goes first. For n = 128 seven shifts bring c
            // down to 1 and the eighth step leaves 0xEDB88320, which becomes t[128].
            for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) c = table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

void putBe32(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Filter byte 0, then the samples of the given pixels packed at the bit depth.
void appendRow(Bytes& raw, const PngPicture& p, std::uint32_t y, std::uint32_t x0, std::uint32_t dx) {
    const int channels = pngChannels(p.colorType);
    raw.push_back(0);
    std::uint32_t bits = 0, acc = 0;
    for (std::uint32_t x = x0; x < p.width; x += dx) {
        for (int c = 0; c < channels; ++c) {
            const std::uint16_t v = p.samples[(std::size_t{y} * p.width + x) * channels + c];
            if (p.bitDepth == 16) {
                raw.push_back(static_cast<std::uint8_t>(v >> 8));
                raw.push_back(static_cast<std::uint8_t>(v));
            } else if (p.bitDepth == 8) {
                raw.push_back(static_cast<std::uint8_t>(v));
            } else {
                // Depths 1, 2 and 4 divide 8, so a byte fills up exactly. At depth 2 the samples
                // 1, 2, 3, 0 become 01 10 11 00, or 0x6C.
                acc = (acc << p.bitDepth) | v;
                bits += p.bitDepth;
                if (bits == 8) {
                    raw.push_back(static_cast<std::uint8_t>(acc));
                    bits = acc = 0;
                }
            }
        }
    }
    // A row must end on a whole byte, with its samples in the high bits. Three 1-bit samples 1, 0,
    // 1 leave acc = 5 and bits = 3, so 0xA0 is written.
    if (bits > 0) raw.push_back(static_cast<std::uint8_t>(acc << (8 - bits)));
}

}  // namespace

int pngChannels(std::uint8_t colorType) {
    switch (colorType) {
        case kPngRgb: return 3;
        case kPngGreyAlpha: return 2;
        case kPngRgba: return 4;
        default: return 1;
    }
}

Bytes pngChunk(const char type[4], const Bytes& body) {
    Bytes out;
    putBe32(out, static_cast<std::uint32_t>(body.size()));
    const std::size_t typeAt = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), body.begin(), body.end());
    // The CRC covers the type and the body but not the length, hence the start at typeAt.
    putBe32(out, crc32(out.data() + typeAt, out.size() - typeAt));
    return out;
}

Bytes encodePng(const PngPicture& p) {
    Bytes raw;
    if (!p.interlaced) {
        for (std::uint32_t y = 0; y < p.height; ++y) appendRow(raw, p, y, 0, 1);
    } else {
        struct Pass { std::uint32_t x0, y0, dx, dy; };
        constexpr Pass passes[7] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                    {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
        for (const Pass& pass : passes) {
            // Without this, appendRow would still write a filter byte per row and shift all later
            // data. At width 3 the second pass, starting at column 4, is skipped; a pass starting
            // below the last row ends by its own loop condition.
            if (pass.x0 >= p.width) continue;  // an empty pass has no rows at all
            for (std::uint32_t y = pass.y0; y < p.height; y += pass.dy) appendRow(raw, p, y, pass.x0, pass.dx);
        }
    }

    Bytes header;
    putBe32(header, p.width);
    putBe32(header, p.height);
    header.insert(header.end(), {p.bitDepth, p.colorType, 0, 0, static_cast<std::uint8_t>(p.interlaced ? 1 : 0)});

    Bytes file{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    auto append = [&file](const Bytes& chunk) { file.insert(file.end(), chunk.begin(), chunk.end()); };
    append(pngChunk("IHDR", header));
    // The format wants PLTE before tRNS and both before IDAT. The extra bytes are appended
    // unframed because they already are whole chunks.
    if (!p.palette.empty()) append(pngChunk("PLTE", p.palette));
    if (!p.trns.empty()) append(pngChunk("tRNS", p.trns));
    append(p.extra);
    append(pngChunk("IDAT", storedZlib(raw)));
    append(pngChunk("IEND", {}));
    return file;
}
