#include "platform/image.h"

#include <png.h>

#include <cstring>
#include <memory>

namespace platform {

namespace {

// png_image_free on every path out, also after a failed finish (which frees
// itself; a second call is harmless).
struct PngImage {
    png_image image;
    PngImage() {
        std::memset(&image, 0, sizeof image);
        image.version = PNG_IMAGE_VERSION;
    }
    ~PngImage() { png_image_free(&image); }
    PngImage(const PngImage&) = delete;
    PngImage& operator=(const PngImage&) = delete;
};

}  // namespace

PngDecodeStatus decodePngBgra(const std::uint8_t* data, std::size_t size, std::uint32_t maxSide, BgraPixels& out) {
    PngImage png;
    if (!png_image_begin_read_from_memory(&png.image, data, size)) return PngDecodeStatus::NotDecodable;
    const std::uint32_t width = png.image.width, height = png.image.height;
    if (width < 1 || height < 1 || width > maxSide || height > maxSide) return PngDecodeStatus::BadDimensions;

    // Without this flag 16-bit samples are taken as linear light and pushed
    // through the sRGB curve; GDI+ takes them as stored.
    png.image.flags |= PNG_IMAGE_FLAG_16BIT_sRGB;
    png.image.format = PNG_FORMAT_BGRA;
    const std::size_t bytes = std::size_t{4} * width * height;
    // Left uninitialised: a header that lies about its size touches no more
    // memory than its data fills.
    auto pixels = std::make_unique_for_overwrite<std::uint8_t[]>(bytes);
    if (!png_image_finish_read(&png.image, nullptr, pixels.get(), static_cast<png_int_32>(width * 4), nullptr))
        return PngDecodeStatus::NotDecodable;
    out.width = width;
    out.height = height;
    out.data = std::move(pixels);
    return PngDecodeStatus::Ok;
}

GraphicsStartup::GraphicsStartup() : started(true) {}
GraphicsStartup::~GraphicsStartup() = default;

}  // namespace platform
