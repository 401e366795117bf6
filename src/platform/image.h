#pragma once
// PNG decoding into plain 8-bit BGRA. The backend only decodes; the texts a
// caller reports for each failing step are the caller's.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace platform {

// Rows top to bottom without padding; per pixel blue, green, red, alpha, the
// colour not multiplied by alpha. Samples of 16-bit pictures are brought to
// 8 bits; palettes, grey levels and transparency chunks are expanded.
struct BgraPixels {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::unique_ptr<std::uint8_t[]> data;  // 4 * width * height bytes
};

// Where a decode stopped. The first three are the steps of handing the bytes
// to GDI+ and exist only on Windows.
enum class PngDecodeStatus {
    Ok,
    GlobalAllocFailed,
    GlobalLockFailed,
    StreamFailed,
    NotDecodable,       // not a PNG, or its data is damaged
    BadDimensions,      // width or height is 0 or above maxSide
    PixelsUnreadable,   // decoded, but the pixels could not be read out
};

// Decodes `size` bytes (more than 0) of a PNG file. The dimensions are checked
// before the pixel buffer is allocated where the decoder allows it, so a
// header that claims a huge picture costs nothing. On Windows GDI+ must have
// been started in this process (GraphicsStartup). Any thread.
PngDecodeStatus decodePngBgra(const std::uint8_t* data, std::size_t size, std::uint32_t maxSide, BgraPixels& out);

// Starts GDI+ for as long as it lives (nothing to start elsewhere). One per
// process at a time, made and ended on one thread, outside any DLL entry.
struct GraphicsStartup {
    GraphicsStartup();
    ~GraphicsStartup();
    GraphicsStartup(const GraphicsStartup&) = delete;
    GraphicsStartup& operator=(const GraphicsStartup&) = delete;

    // False when GDI+ refused to start; decoding then fails as NotDecodable.
    bool started = false;
    std::uintptr_t token = 0;
};

}  // namespace platform
