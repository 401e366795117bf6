#pragma once
// The decode tables of the zlib decoder (inflate.cpp): one lookup gives a
// symbol with its extra bits, or the link to a subtable. They must make the
// decoder give the same bytes and the same error text as a walk of the
// Huffman tree one bit at a time, so they remember, for every unused bit
// pattern of an incomplete code, after how many bits that walk would have
// met the missing child.

#include <cstddef>
#include <cstdint>

#include "core/deflate_format.h"

namespace inflate_tables {

// ---------------------------------------------------------------------------
// Decode table entries, 32 bits:
//   bits  0..4   code length; for an unused pattern the depth at which the
//                bit-by-bit walk meets a missing child; for a link the index
//                width of the subtable
//   bit   5      kLiteral   (value = the byte)
//   bit   6      kSpecial   (value = kEndOfBlock, kBadSymbol or kBadCode)
//   bit   7      kLink      (value = first entry of the subtable)
//   bits  8..12  code length + extra bits, so one shift consumes both
//   bits 16..31  value: byte, base length or distance, kind, subtable start
// Every length (code, depth, link width) is counted from the first bit of the
// symbol, also inside subtables, so one rule decides "truncated" vs "invalid".
// ---------------------------------------------------------------------------
inline constexpr std::uint32_t kLenMask = 0x1F;
inline constexpr std::uint32_t kLiteral = 1u << 5;
inline constexpr std::uint32_t kSpecial = 1u << 6;
inline constexpr std::uint32_t kLink = 1u << 7;
inline constexpr std::uint32_t kEndOfBlock = 0, kBadSymbol = 1, kBadCode = 2;

inline constexpr unsigned kMaxCodeLen = 15;
inline constexpr unsigned kLitPrimaryBits = 11;
inline constexpr unsigned kDistPrimaryBits = 8;
inline constexpr unsigned kPrecodePrimaryBits = 7;
inline constexpr unsigned kMaxLitSyms = 288, kMaxDistSyms = 32, kPrecodeSyms = 19;

// Each subtable holds at least one code, and is at most 2^(15 - primary bits)
// wide, which bounds the space even for sparse incomplete codes.
constexpr std::size_t tableSize(unsigned primaryBits, unsigned syms) {
    return (std::size_t{1} << primaryBits) + syms * (std::size_t{1} << (kMaxCodeLen - primaryBits));
}
inline constexpr std::size_t kLitTableSize = tableSize(kLitPrimaryBits, kMaxLitSyms);
inline constexpr std::size_t kDistTableSize = tableSize(kDistPrimaryBits, kMaxDistSyms);
inline constexpr std::size_t kPrecodeTableSize = std::size_t{1} << kPrecodePrimaryBits;
static_assert(kLitTableSize <= 0x10000 && kDistTableSize <= 0x10000, "subtable start must fit 16 bits");
static_assert(kMaxCodeLen <= kLenMask, "lengths must fit the length field");
static_assert(kMaxCodeLen + 13 <= 31, "code length + extra bits must fit 5 bits");

using deflate_format::kDistBase;
using deflate_format::kDistExtra;
using deflate_format::kLengthBase;
using deflate_format::kLengthExtra;
inline constexpr std::uint8_t kPrecodeOrder[kPrecodeSyms] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Entry templates per symbol, without the code length (added when building).
struct Templates {
    std::uint32_t lit[kMaxLitSyms];
    std::uint32_t dist[kMaxDistSyms];
    std::uint32_t precode[kPrecodeSyms];
};

constexpr Templates makeTemplates() {
    Templates t{};
    for (unsigned s = 0; s < 256; ++s) t.lit[s] = kLiteral | (s << 16);
    t.lit[256] = kSpecial | (kEndOfBlock << 16);
    for (unsigned s = 257; s <= 285; ++s)
        t.lit[s] = (std::uint32_t{kLengthBase[s - 257]} << 16) | (std::uint32_t{kLengthExtra[s - 257]} << 8);
    for (unsigned s = 286; s < kMaxLitSyms; ++s) t.lit[s] = kSpecial | (kBadSymbol << 16);
    for (unsigned s = 0; s < 30; ++s)
        t.dist[s] = (std::uint32_t{kDistBase[s]} << 16) | (std::uint32_t{kDistExtra[s]} << 8);
    t.dist[30] = t.dist[31] = kSpecial | (kBadSymbol << 16);
    for (unsigned s = 0; s < kPrecodeSyms; ++s) t.precode[s] = s << 16;
    return t;
}
inline constexpr Templates kTemplates = makeTemplates();

// Builds the decode table for one canonical code; returns its primary bits.
// Raises LauncherError at a defect, checked in the order the tree
// construction makes them.
unsigned buildTable(std::uint32_t* table, const std::uint8_t* lengths, unsigned n,
                    const std::uint32_t* templates, unsigned maxPrimaryBits);

struct FixedTables {
    std::uint32_t lit[kLitTableSize];
    std::uint32_t dist[kDistTableSize];
    unsigned litBits;
    unsigned distBits;
};

// Built once, on first use, under the runtime's thread-safe initialisation.
const FixedTables& fixedTables();

}  // namespace inflate_tables
