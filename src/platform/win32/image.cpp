#include "platform/image.h"

#include <windows.h>
#include <objidl.h>

#include <algorithm>
#include <cstring>
#include <memory>

// The GDI+ headers use unqualified min and max, which NOMINMAX takes away.
namespace Gdiplus {
using std::max;
using std::min;
}  // namespace Gdiplus
#include <gdiplus.h>

namespace platform {

namespace {

using namespace Gdiplus;
using namespace Gdiplus::DllExports;

struct StreamOwner {
    IStream* stream = nullptr;
    ~StreamOwner() {
        if (stream != nullptr) stream->Release();  // frees the global block too
    }
};

struct BitmapOwner {
    GpBitmap* bitmap = nullptr;
    ~BitmapOwner() {
        if (bitmap != nullptr) GdipDisposeImage(bitmap);
    }
};

struct LockedBits {
    GpBitmap* bitmap = nullptr;
    BitmapData data{};
    bool locked = false;
    ~LockedBits() {
        if (locked) GdipBitmapUnlockBits(bitmap, &data);
    }
};

}  // namespace

PngDecodeStatus decodePngBgra(const std::uint8_t* data, std::size_t size, std::uint32_t maxSide, BgraPixels& out) {
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, size);
    if (block == nullptr) return PngDecodeStatus::GlobalAllocFailed;
    void* target = GlobalLock(block);
    if (target == nullptr) {
        GlobalFree(block);
        return PngDecodeStatus::GlobalLockFailed;
    }
    std::memcpy(target, data, size);
    GlobalUnlock(block);

    // Declared before the bitmap, so the picture goes first and the stream
    // (with the block) after it.
    StreamOwner stream;
    if (FAILED(CreateStreamOnHGlobal(block, TRUE, &stream.stream))) {
        stream.stream = nullptr;
        GlobalFree(block);
        return PngDecodeStatus::StreamFailed;
    }
    BitmapOwner bitmap;
    if (GdipCreateBitmapFromStream(stream.stream, &bitmap.bitmap) != Ok || bitmap.bitmap == nullptr)
        return PngDecodeStatus::NotDecodable;

    UINT width = 0, height = 0;
    if (GdipGetImageWidth(bitmap.bitmap, &width) != Ok || GdipGetImageHeight(bitmap.bitmap, &height) != Ok)
        return PngDecodeStatus::BadDimensions;
    if (width < 1 || height < 1 || width > maxSide || height > maxSide) return PngDecodeStatus::BadDimensions;

    LockedBits bits;
    bits.bitmap = bitmap.bitmap;
    const GpRect whole(0, 0, static_cast<INT>(width), static_cast<INT>(height));
    if (GdipBitmapLockBits(bitmap.bitmap, &whole, ImageLockModeRead, PixelFormat32bppARGB, &bits.data) != Ok)
        return PngDecodeStatus::PixelsUnreadable;
    bits.locked = true;

    // 32bppARGB lies in memory as B, G, R, A. The stride is signed: a
    // bottom-up layout is still read top row first.
    const std::size_t rowBytes = std::size_t{4} * width;
    auto pixels = std::make_unique_for_overwrite<std::uint8_t[]>(rowBytes * height);
    const auto* first = static_cast<const std::uint8_t*>(bits.data.Scan0);
    for (UINT row = 0; row < height; ++row) {
        const std::uint8_t* source = first + static_cast<std::ptrdiff_t>(row) * bits.data.Stride;
        std::memcpy(pixels.get() + rowBytes * row, source, rowBytes);
    }
    out.width = width;
    out.height = height;
    out.data = std::move(pixels);
    return PngDecodeStatus::Ok;
}

GraphicsStartup::GraphicsStartup() {
    GdiplusStartupInput input;
    ULONG_PTR value = 0;
    started = GdiplusStartup(&value, &input, nullptr) == Ok;
    token = value;
}

GraphicsStartup::~GraphicsStartup() {
    if (started) GdiplusShutdown(token);
}

}  // namespace platform
