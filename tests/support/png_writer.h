#pragma once
// PNG files built by hand for the decoder tests, from samples as they are
// meant to be stored: every colour type and bit depth, palettes, tRNS and
// Adam7 interlacing. Image data goes into stored deflate blocks, so the files
// do not depend on any compressor.

#include <cstdint>
#include <vector>

#include "core/bytes.h"

enum PngColorType : std::uint8_t { kPngGrey = 0, kPngRgb = 2, kPngPalette = 3, kPngGreyAlpha = 4, kPngRgba = 6 };

struct PngPicture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t colorType = kPngRgba;
    std::uint8_t bitDepth = 8;
    bool interlaced = false;
    // Channels per pixel as the colour type has them (an index for a palette),
    // rows top to bottom, each sample below 2^bitDepth.
    std::vector<std::uint16_t> samples;
    Bytes palette;  // R, G, B per entry
    Bytes trns;     // the chunk's body as stored; empty: no tRNS chunk
    Bytes extra;    // whole chunks (pngChunk) placed before the image data
};

int pngChannels(std::uint8_t colorType);

Bytes encodePng(const PngPicture& picture);

// A chunk with its length and CRC, for files put together by hand.
Bytes pngChunk(const char type[4], const Bytes& body);
