// The encoder behind archive file tables. Its output is part of what the
// launcher writes to disk, so it is deliberately simple and fixed: one
// fixed-Huffman block and an exhaustive, nearest-first greedy match search.

#include <algorithm>

#include "core/deflate_format.h"
#include "core/error.h"
#include "core/zlib.h"

namespace {

constexpr std::size_t kWindow = 32768;
constexpr std::size_t kMinMatch = 3;
constexpr std::size_t kMaxMatch = 258;

using deflate_format::kDistBase;
using deflate_format::kDistExtra;
using deflate_format::kLengthBase;
using deflate_format::kLengthExtra;

struct BitWriter {
    Bytes& out;
    std::uint8_t pending = 0;
    unsigned used = 0;

    void bit(unsigned b) {
        pending = static_cast<std::uint8_t>(pending | (b << used));
        if (++used == 8) {
            out.push_back(pending);
            pending = 0;
            used = 0;
        }
    }
    void lsbFirst(unsigned value, unsigned count) {
        for (unsigned i = 0; i < count; ++i) bit((value >> i) & 1);
    }
    void msbFirst(unsigned value, unsigned count) {
        for (unsigned i = count; i-- > 0;) bit((value >> i) & 1);
    }
    void flush() {
        if (used) out.push_back(pending);
        pending = 0;
        used = 0;
    }
};

void fixedSymbol(BitWriter& w, unsigned sym) {
    if (sym <= 143) {
        w.msbFirst(0x30 + sym, 8);
    } else if (sym <= 255) {
        w.msbFirst(0x190 + (sym - 144), 9);
    } else if (sym <= 279) {
        w.msbFirst(sym - 256, 7);
    } else if (sym <= 287) {
        w.msbFirst(0xC0 + (sym - 280), 8);
    } else {
        throw LauncherError("invalid fixed Huffman symbol");
    }
}

// Index of the last base not above `value`.
template <std::size_t N>
unsigned codeFor(const std::uint16_t (&base)[N], std::size_t value) {
    unsigned c = 0;
    while (c + 1 < N && base[c + 1] <= value) ++c;
    return c;
}

}  // namespace

Bytes deflateZlib(const std::uint8_t* data, std::size_t size) {
    Bytes out;
    out.reserve(size + 16);
    out.push_back(0x78);
    out.push_back(0x01);
    BitWriter w{out};
    w.lsbFirst(1, 1);  // final block
    w.lsbFirst(1, 2);  // fixed Huffman

    std::size_t pos = 0;
    while (pos < size) {
        const std::size_t window = std::min(pos, kWindow);
        const std::size_t maxLen = std::min(kMaxMatch, size - pos);
        const std::uint8_t* cur = data + pos;
        std::size_t bestLen = 0, bestDist = 0;
        for (std::size_t dist = 1; dist <= window; ++dist) {
            const std::uint8_t* cand = cur - dist;
            // Only a longer match can win, so a candidate that differs at
            // the current best length is out before the full comparison.
            if (bestLen >= kMinMatch && cand[bestLen] != cur[bestLen]) continue;
            std::size_t len = 0;
            while (len < maxLen && cand[len] == cur[len]) ++len;  // cand[len] may lie in cur: overlap
            if (len >= kMinMatch && len > bestLen) {
                bestLen = len;
                bestDist = dist;
                if (len == maxLen) break;
            }
        }
        if (bestLen == 0) {
            fixedSymbol(w, data[pos]);
            ++pos;
            continue;
        }
        const unsigned lc = codeFor(kLengthBase, bestLen);
        fixedSymbol(w, 257 + lc);
        w.lsbFirst(static_cast<unsigned>(bestLen - kLengthBase[lc]), kLengthExtra[lc]);
        const unsigned dc = codeFor(kDistBase, bestDist);
        w.msbFirst(dc, 5);
        w.lsbFirst(static_cast<unsigned>(bestDist - kDistBase[dc]), kDistExtra[dc]);
        pos += bestLen;
    }
    fixedSymbol(w, 256);
    w.flush();

    const std::uint32_t check = adler32(data, size);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(check >> shift));
    return out;
}
