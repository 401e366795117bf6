#pragma once
// zlib container (RFC 1950) around deflate (RFC 1951), whole buffers only.
// The decoder never lets its output pass the caller's limit, so a hostile
// stream cannot make it allocate without bound.

#include <cstddef>
#include <cstdint>

#include "core/bytes.h"

// Decodes a complete zlib stream. Raises LauncherError on any defect; no
// partial output is ever returned. Reaching `limit` bytes exactly is allowed.
Bytes inflateZlib(const std::uint8_t* data, std::size_t size, std::uint64_t limit);
inline Bytes inflateZlib(const Bytes& in, std::uint64_t limit) {
    return inflateZlib(in.data(), in.size(), limit);
}

// One fixed-Huffman block, exhaustive greedy LZ77: the same input always gives
// the same stream. Meant for short records (archive file tables).
Bytes deflateZlib(const std::uint8_t* data, std::size_t size);
inline Bytes deflateZlib(const Bytes& in) { return deflateZlib(in.data(), in.size()); }

std::uint32_t adler32(const std::uint8_t* data, std::size_t size);
inline std::uint32_t adler32(const Bytes& in) { return adler32(in.data(), in.size()); }
