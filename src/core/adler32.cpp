// Adler-32 (RFC 1950). Sixteen byte lanes keep the two running sums free of
// a per-byte dependency chain; the lanes are folded back once per block.

#include "core/zlib.h"

namespace {

constexpr std::uint32_t kMod = 65521;
// Largest block after which the unreduced sums still fit 32 bits (RFC 1950);
// a multiple of the lane count.
constexpr std::size_t kBlock = 5552;
constexpr std::size_t kLanes = 16;
static_assert(kBlock % kLanes == 0);

}  // namespace

std::uint32_t adler32(const std::uint8_t* data, std::size_t size) {
    std::uint32_t a = 1, b = 0;
    while (size >= kLanes) {
        const std::size_t n = (size < kBlock ? size : kBlock) & ~(kLanes - 1);
        // After the loop, sum[j] is the sum of the bytes in lane j and
        // prior[j] the sum, over all rows, of lane j's bytes in earlier rows.
        std::uint32_t sum[kLanes] = {};
        std::uint32_t prior[kLanes] = {};
        for (std::size_t row = 0; row < n; row += kLanes) {
            for (std::size_t j = 0; j < kLanes; ++j) {
                prior[j] += sum[j];
                sum[j] += data[row + j];
            }
        }
        // A byte at offset i of the block adds (n - i) times to b.
        std::uint64_t total = 0, weighted = 0;
        for (std::size_t j = 0; j < kLanes; ++j) {
            total += sum[j];
            weighted += std::uint64_t{kLanes} * prior[j] + (kLanes - j) * std::uint64_t{sum[j]};
        }
        b = static_cast<std::uint32_t>((b + std::uint64_t{a} * n + weighted) % kMod);
        a = static_cast<std::uint32_t>((a + total) % kMod);
        data += n;
        size -= n;
    }
    for (std::size_t i = 0; i < size; ++i) {
        a += data[i];
        b += a;
    }
    return ((b % kMod) << 16) | (a % kMod);
}
