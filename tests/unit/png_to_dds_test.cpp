// PNG to DDS: every colour type and bit depth decoded to the same 8-bit BGRA
// as an independent reading of the samples the file was built from, the DDS
// header field by field, and the refusals.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/bytes.h"
#include "guild/png_to_dds.h"
#include "support/error_of.h"
#include "support/png_writer.h"
#include "support/temp_dir.h"

namespace {

// Reads four bytes, lowest first, as a DDS header stores its fields. The top byte is cast before
// its shift because 0xFF << 24 does not fit an int, and the alpha mask 0xFF000000 goes through
// here. Nothing checks the range: the caller has to assert the size first.
std::uint32_t le32(const Bytes& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

struct Rgba {
    int r, g, b, a;
};

// The reference reading of a stored sample: 8-bit and smaller ones scale
// exactly (a 2-bit 2 is 170), a 16-bit one gives its high byte, as GDI+ has
// it; no gamma or colour chunk changes anything.
Rgba expectedPixel(const PngPicture& p, std::size_t index) {
    const int channels = pngChannels(p.colorType);
    const std::uint16_t* s = &p.samples[index * channels];
    // 1, 3, 15 and 255 each divide 255, so v * 255 / max loses nothing: a 4-bit 9 gives 9 * 255 /
    // 15 = 153. For 16 bits the division is not used; 0x1234 gives 0x12.
    const int max = (1 << p.bitDepth) - 1;
    auto v8 = [&](int v) { return p.bitDepth == 16 ? v >> 8 : v * 255 / max; };
    // A tRNS colour holds two bytes a channel, high byte first, whatever the bit depth. It is
    // compared with the stored sample before scaling, so a 16-bit sample that shares just the high
    // byte stays opaque.
    auto trnsValue = [&](int i) { return p.trns[2 * i] << 8 | p.trns[2 * i + 1]; };
    switch (p.colorType) {
        case kPngPalette: {
            const int i = s[0];
            // For a palette tRNS lists one alpha per entry and may be shorter than the palette:
            // with the four values of makePicture, index 1 gives 128 and index 5, past the end,
            // gives 255.
            const int a = static_cast<std::size_t>(i) < p.trns.size() ? p.trns[static_cast<std::size_t>(i)] : 255;
            return {p.palette[3 * i], p.palette[3 * i + 1], p.palette[3 * i + 2], a};
        }
        case kPngGrey: {
            const int a = !p.trns.empty() && s[0] == trnsValue(0) ? 0 : 255;
            return {v8(s[0]), v8(s[0]), v8(s[0]), a};
        }
        case kPngGreyAlpha:
            return {v8(s[0]), v8(s[0]), v8(s[0]), v8(s[1])};
        case kPngRgb: {
            const bool clear = !p.trns.empty() && s[0] == trnsValue(0) && s[1] == trnsValue(1) && s[2] == trnsValue(2);
            return {v8(s[0]), v8(s[1]), v8(s[2]), clear ? 0 : 255};
        }
        default:
            return {v8(s[0]), v8(s[1]), v8(s[2]), v8(s[3])};
    }
}

struct Case {
    const char* name;
    std::uint8_t colorType;
    std::uint8_t bitDepth;
    bool interlaced;
    bool trns;
    bool gamma = false;  // a gAMA chunk of 1.0, which would brighten every sample if applied
};

// Odd sizes, so that packed rows end inside a byte and every Adam7 pass is
// partly filled.
PngPicture makePicture(const Case& c, std::uint32_t seed) {
    PngPicture p;
    p.width = 13;
    p.height = 11;
    p.colorType = c.colorType;
    p.bitDepth = c.bitDepth;
    p.interlaced = c.interlaced;
    // The standard fixes mt19937's output for a seed, and the values are reduced with % instead of
    // a library distribution, whose results may differ between implementations. A failing case
    // therefore comes out the same everywhere.
    std::mt19937 rng(seed);
    const int channels = pngChannels(c.colorType);
    const int entries = 7;  // palette size; indices go one past the tRNS entries
    // Palette indices stay below the 7 colours, else a picture would name an entry that does not
    // exist; other samples use the full range of their depth, 65536 values for 16 bits.
    const std::uint32_t limit = c.colorType == kPngPalette ? entries : (1u << c.bitDepth);
    for (std::size_t i = 0; i < std::size_t{p.width} * p.height * channels; ++i)
        p.samples.push_back(static_cast<std::uint16_t>(rng() % limit));
    if (c.colorType == kPngPalette) {
        for (int i = 0; i < 3 * entries; ++i) p.palette.push_back(static_cast<std::uint8_t>(rng()));
        if (c.trns) p.trns = {0, 128, 255, 7};  // entries 4 to 6 stay opaque
    } else if (c.trns) {
        // Every fifth pixel takes the transparent colour.
        for (int ch = 0; ch < channels; ++ch) {
            // One value is drawn per channel, and the chosen pixels get it in each of their
            // channels, so they match as a whole, as RGB transparency requires. Other pixels may
            // match by chance, at 2 bits quite often; expectedPixel compares them too and so
            // agrees.
            const auto v = static_cast<std::uint16_t>(rng() % limit);
            p.trns.push_back(static_cast<std::uint8_t>(v >> 8));
            p.trns.push_back(static_cast<std::uint8_t>(v));
            for (std::size_t px = 0; px < std::size_t{p.width} * p.height; px += 5) p.samples[px * channels + ch] = v;
        }
    }
    if (c.gamma) p.extra = pngChunk("gAMA", {0, 1, 0x86, 0xA0});  // 100000
    return p;
}

TEST(PngToDds, EveryColourTypeAndDepthGivesTheStoredSamplesAsBgra) {
    const Case cases[] = {
        {"palette 8", kPngPalette, 8, false, false},
        {"palette 8 with tRNS", kPngPalette, 8, false, true},
        {"palette 4 with tRNS", kPngPalette, 4, false, true},
        {"palette 4 interlaced with tRNS", kPngPalette, 4, true, true},
        {"grey 1", kPngGrey, 1, false, false},
        {"grey 2", kPngGrey, 2, false, false},
        {"grey 4", kPngGrey, 4, false, false},
        {"grey 8", kPngGrey, 8, false, false},
        {"grey 16", kPngGrey, 16, false, false},
        {"grey 8 with tRNS", kPngGrey, 8, false, true},
        {"grey 2 with tRNS", kPngGrey, 2, false, true},
        {"grey 16 with tRNS", kPngGrey, 16, false, true},
        {"grey+alpha 8", kPngGreyAlpha, 8, false, false},
        {"grey+alpha 16", kPngGreyAlpha, 16, false, false},
        {"RGB 8", kPngRgb, 8, false, false},
        {"RGB 16", kPngRgb, 16, false, false},
        {"RGB 8 with tRNS", kPngRgb, 8, false, true},
        {"RGBA 8", kPngRgba, 8, false, false},
        {"RGBA 16", kPngRgba, 16, false, false},
        {"RGBA 8 interlaced", kPngRgba, 8, true, false},
        {"grey 1 interlaced", kPngGrey, 1, true, false},
        {"RGB 16 interlaced", kPngRgb, 16, true, false},
        {"RGBA 8 with gAMA 1.0", kPngRgba, 8, false, false, true},
        {"grey 16 with gAMA 1.0", kPngGrey, 16, false, false, true},
    };
    std::uint32_t seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PngPicture picture = makePicture(c, seed++);
        const Bytes dds = pngToDds(encodePng(picture));
        // Fatal on a mismatch, since the loop below indexes the bytes unchecked. For 13 by 11 the
        // size is 128 + 4 * 143 = 700. Width and height differ, so a swap of the two header fields
        // would show.
        ASSERT_EQ(dds.size(), 128u + 4u * picture.width * picture.height);
        EXPECT_EQ(le32(dds, 12), picture.height);
        EXPECT_EQ(le32(dds, 16), picture.width);
        int wrong = 0;
        for (std::size_t i = 0; i < std::size_t{picture.width} * picture.height; ++i) {
            const Rgba e = expectedPixel(picture, i);
            const std::uint8_t* px = &dds[128 + 4 * i];
            const int expected[4] = {e.b, e.g, e.r, e.a};
            for (int ch = 0; ch < 4; ++ch) {
                // wrong grows only on a mismatch, as && skips its right side otherwise, and after
                // four messages the case stays quiet: a wrong decoder could else print up to 572
                // lines.
                if (px[ch] != expected[ch] && wrong++ < 4)
                    ADD_FAILURE() << "pixel " << i << " byte " << ch << " (B, G, R, A): " << int{px[ch]}
                                  << ", expected " << expected[ch];
            }
        }
    }
}

TEST(PngToDds, OnePixelGivesTheFullHeaderAndBgra) {
    PngPicture p;
    p.width = p.height = 1;
    p.samples = {0x12, 0x34, 0x56, 0x78};  // R, G, B, A
    const Bytes dds = pngToDds(encodePng(p));
    ASSERT_EQ(dds.size(), 132u);
    EXPECT_EQ(std::string(dds.begin(), dds.begin() + 4), "DDS ");
    // Pairs of byte offset and value. The masks at 92 to 104 are read little-endian, so red's
    // 0x00FF0000 picks the third byte of a pixel, and that is what makes the pixel data B, G, R,
    // A.
    const std::pair<std::size_t, std::uint32_t> fields[] = {
        {4, 124},         {8, 0x100F},      {12, 1},          {16, 1},          {20, 4},          {24, 0},
        {28, 0},          {76, 32},         {80, 0x41},       {84, 0},          {88, 32},         {92, 0x00FF0000},
        {96, 0x0000FF00}, {100, 0xFF},      {104, 0xFF000000}, {108, 0x1000},   {112, 0},         {116, 0},
        {120, 0},         {124, 0},
    };
    for (const auto& [at, value] : fields) EXPECT_EQ(le32(dds, at), value) << "offset " << at;
    for (std::size_t at = 32; at < 76; ++at) EXPECT_EQ(dds[at], 0) << "reserved byte " << at;
    EXPECT_EQ(Bytes(dds.end() - 4, dds.end()), (Bytes{0x56, 0x34, 0x12, 0x78}));
}

TEST(PngToDds, RefusesWhatIsNoUsablePicture) {
    PngPicture wide;
    // One past the limit; the last check of the test takes 16384 by 1 and expects success, so the
    // two together pin the bound.
    wide.width = 16385;
    wide.height = 1;
    wide.colorType = kPngGrey;
    wide.samples.assign(16385, 7);
    PngPicture tall = wide;
    std::swap(tall.width, tall.height);
    PngPicture largest = wide;
    largest.width = 16384;
    largest.samples.resize(16384);

    // Eight rows declared, four stored.
    PngPicture shortData;
    shortData.width = 3;
    shortData.height = 8;
    shortData.samples.assign(3 * 8 * 4, 200);
    Bytes truncated = encodePng(shortData);
    {
        PngPicture half = shortData;
        half.height = 4;
        half.samples.resize(3 * 4 * 4);
        const Bytes halfFile = encodePng(half);
        // Same IHDR as the full file, the shorter file's IDAT and IEND.
        truncated.resize(33);
        // 33 bytes are the 8-byte signature and the IHDR chunk of 4 + 4 + 13 + 4. Whole chunks are
        // joined, so their checksums stay right and the missing rows are the one thing wrong with
        // the file.
        truncated.insert(truncated.end(), halfFile.begin() + 33, halfFile.end());
    }

    const Bytes wideFile = encodePng(wide);
    const std::pair<Bytes, std::string> cases[] = {
        {{}, "guild icon PNG is empty"},
        {bytesOf("GIF89a, not a PNG at all"), "cannot decode guild icon PNG"},
        {Bytes(wideFile.begin(), wideFile.begin() + 8), "cannot decode guild icon PNG"},  // the signature alone
        {truncated, "cannot decode guild icon PNG"},
        {wideFile, "invalid guild icon PNG dimensions"},
        {encodePng(tall), "invalid guild icon PNG dimensions"},
    };
    for (const auto& [png, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(errorOf([&] { pngToDds(png); }), text);
    }
    EXPECT_EQ(pngToDds(encodePng(largest)).size(), 128u + 4u * 16384);
}

}  // namespace
