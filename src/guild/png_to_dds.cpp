/*
 * Builds a DDS file in memory from a PNG by writing a fixed-layout header and appending the
 * decoded pixels unchanged. A decoder status other than Ok ends in an exception before any output
 * is built. Because put32 simply appends, the order of its calls is the file layout; only height,
 * width and pitch depend on the picture.
 */
#include "guild/png_to_dds.h"

#include "core/error.h"
#include "platform/image.h"

namespace {

// Header fields as the table of the DDS format lists them, offset 4 onward.
constexpr std::uint32_t kDdsFlags = 0x0000100F;        // caps, height, width, pitch, pixel format
constexpr std::uint32_t kPixelFormatSize = 32;
constexpr std::uint32_t kPixelFormatFlags = 0x00000041;  // RGB with alpha
constexpr std::uint32_t kCapsTexture = 0x00001000;

// Appends the lowest byte first, whatever the host's byte order: 0x0000100F goes out as 0F 10 00
// 00.
void put32(Bytes& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

[[noreturn]] void fail(platform::PngDecodeStatus status) {
    switch (status) {
        case platform::PngDecodeStatus::GlobalAllocFailed:
            throw LauncherError("GlobalAlloc failed for guild icon PNG");
        case platform::PngDecodeStatus::GlobalLockFailed:
            throw LauncherError("GlobalLock failed for guild icon PNG");
        case platform::PngDecodeStatus::StreamFailed:
            throw LauncherError("CreateStreamOnHGlobal failed for guild icon PNG");
        case platform::PngDecodeStatus::BadDimensions:
            throw LauncherError("invalid guild icon PNG dimensions");
        case platform::PngDecodeStatus::PixelsUnreadable:
            throw LauncherError("cannot read guild icon PNG pixels");
        case platform::PngDecodeStatus::NotDecodable:
        case platform::PngDecodeStatus::Ok:
            break;
    }
    throw LauncherError("cannot decode guild icon PNG");
}

}  // namespace

Bytes pngToDds(const Bytes& png) {
    if (png.empty()) throw LauncherError("guild icon PNG is empty");
    platform::BgraPixels pixels;
    const auto status = platform::decodePngBgra(png.data(), png.size(), kGuildIconMaxSide, pixels);
    if (status != platform::PngDecodeStatus::Ok) fail(status);

    const std::size_t pixelBytes = std::size_t{4} * pixels.width * pixels.height;
    Bytes dds;
    dds.reserve(kDdsHeaderSize + pixelBytes);
    dds.insert(dds.end(), {'D', 'D', 'S', ' '});
    // The size field leaves out the four magic bytes. From here through the reserved values there
    // are 31 fields of 4 bytes, 31 * 4 = 124, so adding or dropping one moves the pixels away from
    // offset 128.
    put32(dds, 124);
    put32(dds, kDdsFlags);
    put32(dds, pixels.height);
    put32(dds, pixels.width);
    put32(dds, pixels.width * 4);  // pitch; at most 65,536
    put32(dds, 0);                 // depth
    put32(dds, 0);                 // mipmap count
    for (int i = 0; i < 11; ++i) put32(dds, 0);
    put32(dds, kPixelFormatSize);
    put32(dds, kPixelFormatFlags);
    put32(dds, 0);  // no four-character code
    put32(dds, 32);
    // The masks apply to a pixel read as one little-endian number: bytes 10 20 30 FF make
    // 0xFF302010, where the red mask selects 30, the third byte.
    put32(dds, 0x00FF0000);  // red
    put32(dds, 0x0000FF00);  // green
    put32(dds, 0x000000FF);  // blue
    put32(dds, 0xFF000000);  // alpha
    put32(dds, kCapsTexture);
    for (int i = 0; i < 4; ++i) put32(dds, 0);  // caps 2, 3, 4, reserved
    dds.insert(dds.end(), pixels.data.get(), pixels.data.get() + pixelBytes);
    return dds;
}
