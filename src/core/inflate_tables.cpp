// Decode tables of the zlib decoder: canonical codes laid out as primary
// tables with subtables, and the fixed tables of block type 1.

#include "core/inflate_tables.h"

#include <algorithm>

#include "core/error.h"

namespace inflate_tables {

namespace {

[[noreturn]] void fail(const char* text) { throw LauncherError(text); }

unsigned reverseBits(unsigned code, unsigned len) {
    unsigned r = 0;
    for (unsigned i = 0; i < len; ++i, code >>= 1) r = (r << 1) | (code & 1);
    return r;
}

}  // namespace

unsigned buildTable(std::uint32_t* table, const std::uint8_t* lengths, unsigned n,
                    const std::uint32_t* templates, unsigned maxPrimaryBits) {
    unsigned count[kMaxCodeLen + 1] = {};
    for (unsigned s = 0; s < n; ++s) {
        if (lengths[s] > kMaxCodeLen) fail("invalid Huffman code length");
        ++count[lengths[s]];
    }
    count[0] = 0;
    unsigned maxLen = 0;
    for (unsigned len = 1; len <= kMaxCodeLen; ++len)
        if (count[len]) maxLen = len;
    if (maxLen == 0) fail("empty Huffman tree");
    int left = 1;
    for (unsigned len = 1; len <= kMaxCodeLen; ++len) {
        left = 2 * left - static_cast<int>(count[len]);
        if (left < 0) fail("oversubscribed Huffman tree");
    }

    // Symbols in canonical order: by length, then by symbol.
    unsigned offset[kMaxCodeLen + 2] = {};
    for (unsigned len = 1; len <= kMaxCodeLen; ++len) offset[len + 1] = offset[len] + count[len];
    const unsigned total = offset[kMaxCodeLen + 1];
    std::uint16_t sorted[kMaxLitSyms];
    for (unsigned s = 0; s < n; ++s)
        if (lengths[s]) sorted[offset[lengths[s]]++] = static_cast<std::uint16_t>(s);

    // Canonical codes, MSB first. Left-aligned to 15 bits they are
    // consecutive, so the used code space is exactly [0, used) and all codes
    // sharing a primary prefix are adjacent in canonical order.
    std::uint16_t codes[kMaxLitSyms];
    for (unsigned i = 0, code = 0, prevLen = 0; i < total; ++i) {
        const unsigned len = lengths[sorted[i]];
        code = i == 0 ? 0 : (code + 1) << (len - prevLen);
        prevLen = len;
        codes[i] = static_cast<std::uint16_t>(code);
    }

    const unsigned pb = std::min(maxPrimaryBits, maxLen);
    const unsigned primarySize = 1u << pb;
    unsigned i = 0;
    for (; i < total && lengths[sorted[i]] <= pb; ++i) {
        const unsigned len = lengths[sorted[i]];
        const std::uint32_t entry = templates[sorted[i]] + len + (len << 8);
        for (unsigned idx = reverseBits(codes[i], len); idx < primarySize; idx += 1u << len) table[idx] = entry;
    }
    unsigned next = primarySize;  // where the next subtable goes
    while (i < total) {
        // One subtable per primary prefix, as wide as its longest (that is,
        // last) code needs.
        const unsigned prefix = unsigned{codes[i]} >> (lengths[sorted[i]] - pb);
        unsigned end = i + 1;
        while (end < total && (unsigned{codes[end]} >> (lengths[sorted[end]] - pb)) == prefix) ++end;
        const unsigned subBits = lengths[sorted[end - 1]] - pb;
        const unsigned start = next;
        next += 1u << subBits;
        table[reverseBits(prefix, pb)] = kLink | (start << 16) | subBits;
        for (; i < end; ++i) {
            const unsigned len = lengths[sorted[i]];
            const unsigned tailLen = len - pb;
            const unsigned tail = codes[i] & ((1u << tailLen) - 1);
            const std::uint32_t entry = templates[sorted[i]] + len + (len << 8);
            for (unsigned idx = reverseBits(tail, tailLen); idx < (1u << subBits); idx += 1u << tailLen)
                table[start + idx] = entry;
        }
    }

    unsigned used = 0;  // left-aligned to 15 bits
    for (unsigned len = 1; len <= kMaxCodeLen; ++len) used += count[len] << (kMaxCodeLen - len);
    if (used == (1u << kMaxCodeLen)) return pb;

    // Incomplete code: a pattern w (left-aligned) at or above `used` leads to
    // no symbol. Its j-bit prefix is a tree node exactly when the prefix's
    // range still starts below `used`; the walk fails at the first j where it
    // does not.
    auto badCode = [used](unsigned w) {
        unsigned j = 1;
        while (((w >> (kMaxCodeLen - j)) << (kMaxCodeLen - j)) < used) ++j;
        return kSpecial | (kBadCode << 16) | j;
    };
    const unsigned shift = kMaxCodeLen - pb;
    for (unsigned q = (used + (1u << shift) - 1) >> shift; q < primarySize; ++q)
        table[reverseBits(q, pb)] = badCode(q << shift);
    if (used & ((1u << shift) - 1)) {
        // The prefix that straddles `used` is a link (a code no longer than
        // the primary bits would end on a multiple of 1 << shift).
        const unsigned q = used >> shift;
        const std::uint32_t link = table[reverseBits(q, pb)];
        const unsigned subBits = link & kLenMask;
        const unsigned start = link >> 16;
        for (unsigned t = 0; t < (1u << subBits); ++t) {
            const unsigned w = ((q << subBits) | t) << (shift - subBits);
            if (w >= used) table[start + reverseBits(t, subBits)] = badCode(w);
        }
    }
    return pb;
}

const FixedTables& fixedTables() {
    static const FixedTables tables = [] {
        FixedTables t{};
        std::uint8_t lengths[kMaxLitSyms];
        std::fill(lengths, lengths + 144, 8);
        std::fill(lengths + 144, lengths + 256, 9);
        std::fill(lengths + 256, lengths + 280, 7);
        std::fill(lengths + 280, lengths + 288, 8);
        t.litBits = buildTable(t.lit, lengths, kMaxLitSyms, kTemplates.lit, kLitPrimaryBits);
        std::fill(lengths, lengths + kMaxDistSyms, 5);
        t.distBits = buildTable(t.dist, lengths, kMaxDistSyms, kTemplates.dist, kDistPrimaryBits);
        return t;
    }();
    return tables;
}

}  // namespace inflate_tables
