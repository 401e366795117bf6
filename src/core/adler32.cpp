// Adler-32 (RFC 1950), eight bytes per step: the byte sum and the weighted
// sum that the second running sum needs come from three multiplications on
// 16-bit lanes, instead of two dependent additions per byte.

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/little_endian.h"
#include "core/zlib.h"

namespace {

constexpr std::uint32_t kMod = 65521;
// Largest run of bytes after which the unreduced sums still fit 32 bits.
constexpr std::size_t kBlock = 5552;

constexpr std::uint64_t kEvenBytes = 0x00FF00FF00FF00FFu;
constexpr std::uint64_t kOnes = 0x0001000100010001u;
// Multiplying lanes (x0, x1, x2, x3) by (c0, c1, c2, c3) leaves
// x0*c3 + x1*c2 + x2*c1 + x3*c0 in the top lane, with no carries for bytes:
// this weighs byte j of the word by 8 - j, as eight per-byte steps would.
constexpr std::uint64_t kEvenWeights = 0x0008000600040002u;  // bytes 0, 2, 4, 6
constexpr std::uint64_t kOddWeights = 0x0007000500030001u;   // bytes 1, 3, 5, 7

}  // namespace

std::uint32_t adler32(const std::uint8_t* data, std::size_t size) { return adler32Update(1, data, size); }

std::uint32_t adler32Update(std::uint32_t adler, const std::uint8_t* data, std::size_t size) {
    std::uint32_t a = adler & 0xFFFF, b = adler >> 16;
    while (size > 0) {
        std::size_t n = std::min(size, kBlock);
        size -= n;
        for (; n >= 8; n -= 8, data += 8) {
            const std::uint64_t w = load64le(data);
            const std::uint64_t even = w & kEvenBytes, odd = (w >> 8) & kEvenBytes;
            b += 8 * a + static_cast<std::uint32_t>((even * kEvenWeights) >> 48) +
                 static_cast<std::uint32_t>((odd * kOddWeights) >> 48);
            a += static_cast<std::uint32_t>(((even + odd) * kOnes) >> 48);
        }
        for (; n > 0; --n) {
            a += *data++;
            b += a;
        }
        a %= kMod;
        b %= kMod;
    }
    return (b << 16) | a;
}
