#include "platform/image.h"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <new>

// libpng's regular reading interface, not the simplified one: the simplified
// reader decodes 16-bit interlaced pictures wrongly (libpng 1.6.39), converts
// colours by the file's gamma chunk and rounds 16-bit samples, while GDI+
// delivers the samples as stored with the high byte of a 16-bit one. The
// transforms below give exactly that.

namespace platform {

namespace {

struct MemoryReader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at;
};

void readFromMemory(png_structp png, png_bytep out, std::size_t count) {
    auto* reader = static_cast<MemoryReader*>(png_get_io_ptr(png));
    if (count > reader->size - reader->at) png_error(png, "unexpected end of data");
    std::memcpy(out, reader->data + reader->at, count);
    reader->at += count;
}

// Quiet: the caller reports the failing step in its own words.
void onError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void onWarning(png_structp, png_const_charp) {}

// Everything between setjmp and the last libpng call is plain data: a
// longjmp skips destructors. `pixels` is new[]'d and left to the caller,
// also on failure.
PngDecodeStatus decode(png_structp png, png_infop info, MemoryReader* reader, std::uint32_t maxSide,
                       std::uint8_t** pixels, png_bytep** rows, std::uint32_t* width, std::uint32_t* height) {
    if (setjmp(png_jmpbuf(png))) return PngDecodeStatus::NotDecodable;
    png_set_read_fn(png, reader, readFromMemory);
    png_read_info(png, info);
    *width = png_get_image_width(png, info);
    *height = png_get_image_height(png, info);
    if (*width < 1 || *height < 1 || *width > maxSide || *height > maxSide) return PngDecodeStatus::BadDimensions;

    png_set_expand(png);     // palette to RGB, grey below 8 bits to 8, tRNS to alpha
    png_set_strip_16(png);   // the high byte, as GDI+ keeps it
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);  // opaque where the picture has no alpha
    png_set_bgr(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const std::size_t rowBytes = std::size_t{4} * *width;
    if (png_get_rowbytes(png, info) != rowBytes) return PngDecodeStatus::PixelsUnreadable;

    // Uninitialised: a header that lies about its size touches no more memory
    // than its data fills.
    *pixels = new (std::nothrow) std::uint8_t[rowBytes * *height];
    *rows = new (std::nothrow) png_bytep[*height];
    if (*pixels == nullptr || *rows == nullptr) return PngDecodeStatus::PixelsUnreadable;
    for (std::uint32_t y = 0; y < *height; ++y) (*rows)[y] = *pixels + rowBytes * y;
    png_read_image(png, *rows);
    return PngDecodeStatus::Ok;
}

}  // namespace

PngDecodeStatus decodePngBgra(const std::uint8_t* data, std::size_t size, std::uint32_t maxSide, BgraPixels& out) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, onError, onWarning);
    if (png == nullptr) return PngDecodeStatus::NotDecodable;
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return PngDecodeStatus::NotDecodable;
    }
    MemoryReader reader{data, size, 0};
    std::uint8_t* pixels = nullptr;
    png_bytep* rows = nullptr;
    std::uint32_t width = 0, height = 0;
    const PngDecodeStatus status = decode(png, info, &reader, maxSide, &pixels, &rows, &width, &height);
    png_destroy_read_struct(&png, &info, nullptr);
    delete[] rows;
    if (status != PngDecodeStatus::Ok) {
        delete[] pixels;
        return status;
    }
    out.width = width;
    out.height = height;
    out.data.reset(pixels);
    return PngDecodeStatus::Ok;
}

GraphicsStartup::GraphicsStartup() : started(true) {}
GraphicsStartup::~GraphicsStartup() = default;

}  // namespace platform
