#pragma once
// The guild icon atlas arrives as PNG; the game reads an uncompressed 32-bit
// DDS texture: one surface, no mipmaps, rows top to bottom, B G R A per pixel.

#include <cstdint>

#include "core/bytes.h"

inline constexpr std::uint32_t kDdsHeaderSize = 128;  // magic and the 124-byte header
inline constexpr std::uint32_t kGuildIconMaxSide = 16384;

// Raises LauncherError: "guild icon PNG is empty", "cannot decode guild icon
// PNG", "invalid guild icon PNG dimensions", "cannot read guild icon PNG
// pixels", and on Windows the GlobalAlloc, GlobalLock and
// CreateStreamOnHGlobal failures. On Windows GDI+ must be running
// (platform::GraphicsStartup).
Bytes pngToDds(const Bytes& png);
