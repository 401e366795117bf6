#pragma once
// zlib streams of stored blocks: made at once at any size, independent of
// any compressor, and breakable at a chosen block.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "core/bytes.h"
#include "core/zlib.h"

inline Bytes storedZlib(const Bytes& content, std::size_t block = 65535) {
    Bytes out{0x78, 0x01};
    std::size_t done = 0;
    do {
        const std::size_t n = std::min(block, content.size() - done);
        const bool last = done + n == content.size();
        out.push_back(last ? 1 : 0);
        out.push_back(static_cast<std::uint8_t>(n & 0xFF));
        out.push_back(static_cast<std::uint8_t>(n >> 8));
        out.push_back(static_cast<std::uint8_t>(~n & 0xFF));
        out.push_back(static_cast<std::uint8_t>((~n >> 8) & 0xFF));
        out.insert(out.end(), content.begin() + static_cast<std::ptrdiff_t>(done),
                   content.begin() + static_cast<std::ptrdiff_t>(done + n));
        done += n;
    } while (done < content.size());
    const std::uint32_t adler = adler32(content);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(adler >> shift));
    return out;
}
