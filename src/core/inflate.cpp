// Table-driven zlib decoder. It must give the same bytes and the same error
// text as a decoder that walks a Huffman tree one bit at a time, so the tables
// remember, for every unused bit pattern of an incomplete code, after how many
// bits that walk would have met the missing child.

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/bytes.h"
#include "core/deflate_format.h"
#include "core/error.h"
#include "core/zlib.h"

namespace {

[[noreturn]] void fail(const char* text) { throw LauncherError(text); }

void copy8(std::uint8_t* dst, const std::uint8_t* src) {
    std::uint64_t v;
    std::memcpy(&v, src, 8);
    std::memcpy(dst, &v, 8);
}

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
constexpr std::uint32_t kLenMask = 0x1F;
constexpr std::uint32_t kLiteral = 1u << 5;
constexpr std::uint32_t kSpecial = 1u << 6;
constexpr std::uint32_t kLink = 1u << 7;
constexpr std::uint32_t kEndOfBlock = 0, kBadSymbol = 1, kBadCode = 2;

constexpr unsigned kMaxCodeLen = 15;
constexpr unsigned kLitPrimaryBits = 11;
constexpr unsigned kDistPrimaryBits = 8;
constexpr unsigned kPrecodePrimaryBits = 7;
constexpr unsigned kMaxLitSyms = 288, kMaxDistSyms = 32, kPrecodeSyms = 19;

// Each subtable holds at least one code, and is at most 2^(15 - primary bits)
// wide, which bounds the space even for sparse incomplete codes.
constexpr std::size_t tableSize(unsigned primaryBits, unsigned syms) {
    return (std::size_t{1} << primaryBits) + syms * (std::size_t{1} << (kMaxCodeLen - primaryBits));
}
constexpr std::size_t kLitTableSize = tableSize(kLitPrimaryBits, kMaxLitSyms);
constexpr std::size_t kDistTableSize = tableSize(kDistPrimaryBits, kMaxDistSyms);
constexpr std::size_t kPrecodeTableSize = std::size_t{1} << kPrecodePrimaryBits;
static_assert(kLitTableSize <= 0x10000 && kDistTableSize <= 0x10000, "subtable start must fit 16 bits");
static_assert(kMaxCodeLen <= kLenMask, "lengths must fit the length field");
static_assert(kMaxCodeLen + 13 <= 31, "code length + extra bits must fit 5 bits");

using deflate_format::kDistBase;
using deflate_format::kDistExtra;
using deflate_format::kLengthBase;
using deflate_format::kLengthExtra;
constexpr std::uint8_t kPrecodeOrder[kPrecodeSyms] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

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
constexpr Templates kTemplates = makeTemplates();

unsigned reverseBits(unsigned code, unsigned len) {
    unsigned r = 0;
    for (unsigned i = 0; i < len; ++i, code >>= 1) r = (r << 1) | (code & 1);
    return r;
}

// Builds the decode table for one canonical code; returns its primary bits.
// Checks in the order the tree construction makes them.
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

struct FixedTables {
    std::uint32_t lit[kLitTableSize];
    std::uint32_t dist[kDistTableSize];
    unsigned litBits;
    unsigned distBits;
};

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

// The fast loop needs room for two literals, a longest match and the
// overshoot of word-wise copies; it reads up to two 8-byte words per step.
constexpr std::ptrdiff_t kFastOutMargin = 2 + 258 + 16 + 12;
constexpr std::ptrdiff_t kFastInMargin = 15;
constexpr std::size_t kMaxReserve = 67108864;
constexpr std::size_t kSmallStreamReserve = 1024;

struct Inflater {
    // Bit reader. Bits above `bitsLeft` in `bitBuf` are either zero or the
    // stream's own following bits, so a refill may OR whole words over them.
    const std::uint8_t* in;
    const std::uint8_t* inEnd;  // end of the deflate data (start of the trailer)
    std::uint64_t bitBuf = 0;
    unsigned bitsLeft = 0;

    std::uint64_t limit;
    Bytes out;
    std::uint8_t* outBegin = nullptr;
    std::uint8_t* op = nullptr;
    std::uint8_t* outEnd = nullptr;

    unsigned litBits = 0, distBits = 0;
    const std::uint32_t* litTable = nullptr;
    const std::uint32_t* distTable = nullptr;
    std::uint32_t dynLit[kLitTableSize];
    std::uint32_t dynDist[kDistTableSize];
    std::uint32_t precode[kPrecodeTableSize];

    // --- exact bit reading (headers, code tables, the tail of the input) ---
    void refillSlow() {
        while (bitsLeft <= 56 && in < inEnd) {
            bitBuf |= std::uint64_t{*in++} << bitsLeft;
            bitsLeft += 8;
        }
    }
    void consume(unsigned n) {
        bitBuf >>= n;
        bitsLeft -= n;
    }
    unsigned bits(unsigned n) {
        refillSlow();
        if (bitsLeft < n) fail("deflate stream truncated");
        const unsigned v = static_cast<unsigned>(bitBuf & ((std::uint64_t{1} << n) - 1));
        consume(n);
        return v;
    }
    static std::uint32_t lookup(const std::uint32_t* table, unsigned primaryBits, std::uint64_t buf) {
        std::uint32_t e = table[buf & ((1u << primaryBits) - 1)];
        if (e & kLink) e = table[(e >> 16) + ((buf >> primaryBits) & ((1u << (e & kLenMask)) - 1))];
        return e;
    }
    // The padding beyond the real bits cannot change the outcome: an entry
    // longer than the bits left means those bits end on an inner node.
    std::uint32_t decodeSlow(const std::uint32_t* table, unsigned primaryBits) {
        refillSlow();
        const std::uint32_t e = lookup(table, primaryBits, bitBuf);
        const unsigned len = e & kLenMask;
        if (len > bitsLeft) fail("deflate stream truncated");
        if ((e & kSpecial) && (e >> 16) == kBadCode) fail("invalid Huffman code");
        consume(len);
        return e;
    }

    // --- output ---
    std::size_t produced() const { return static_cast<std::size_t>(op - outBegin); }
    void grow(std::size_t needed) {
        const std::size_t cap = static_cast<std::size_t>(outEnd - outBegin);
        std::uint64_t want = std::max<std::uint64_t>(std::uint64_t{cap} * 2, needed);
        want = std::min<std::uint64_t>(want, limit);
        const std::size_t used = produced();
        out.reserve(static_cast<std::size_t>(want));
        out.resize(static_cast<std::size_t>(want));
        outBegin = out.data();
        op = outBegin + used;
        outEnd = outBegin + out.size();
    }

    void storedBlock() {
        consume(bitsLeft & 7);
        const std::uint8_t* p = in - bitsLeft / 8;  // unread whole bytes go back
        bitBuf = 0;
        bitsLeft = 0;
        if (inEnd - p < 4) fail("stored deflate block truncated");
        const unsigned len = p[0] | (p[1] << 8);
        const unsigned nlen = p[2] | (p[3] << 8);
        if (nlen != (~len & 0xFFFF)) fail("stored deflate length mismatch");
        p += 4;
        if (static_cast<std::size_t>(inEnd - p) < len) fail("stored deflate data truncated");
        if (produced() + std::uint64_t{len} > limit) fail("zlib output limit exceeded");
        if (static_cast<std::size_t>(outEnd - op) < len) grow(produced() + len);
        if (len) std::memcpy(op, p, len);
        op += len;
        in = p + len;
    }

    void dynamicTables() {
        const unsigned counts = bits(14);
        const unsigned hlit = (counts & 0x1F) + 257;
        const unsigned hdist = ((counts >> 5) & 0x1F) + 1;
        const unsigned hclen = (counts >> 10) + 4;
        if (hlit > 286) fail("invalid dynamic Huffman counts");

        std::uint8_t clens[kPrecodeSyms] = {};
        for (unsigned k = 0; k < hclen; ++k) clens[kPrecodeOrder[k]] = static_cast<std::uint8_t>(bits(3));
        const unsigned pcBits = buildTable(precode, clens, kPrecodeSyms, kTemplates.precode, kPrecodePrimaryBits);

        std::uint8_t lens[286 + kMaxDistSyms];
        const unsigned n = hlit + hdist;
        unsigned k = 0;
        while (k < n) {
            const unsigned sym = decodeSlow(precode, pcBits) >> 16;
            if (sym < 16) {
                lens[k++] = static_cast<std::uint8_t>(sym);
                continue;
            }
            std::uint8_t value = 0;
            unsigned repeat;
            if (sym == 16) {
                if (k == 0) fail("repeat code without previous length");
                value = lens[k - 1];
                repeat = 3 + bits(2);
                if (k + repeat > n) fail("code length repeat overflow");
            } else if (sym == 17) {
                repeat = 3 + bits(3);
                if (k + repeat > n) fail("zero repeat overflow");
            } else if (sym == 18) {
                repeat = 11 + bits(7);
                if (k + repeat > n) fail("long zero repeat overflow");
            } else {
                fail("invalid code length symbol");
            }
            std::fill(lens + k, lens + k + repeat, value);
            k += repeat;
        }
        if (lens[256] == 0) fail("missing end-of-block code");
        litBits = buildTable(dynLit, lens, hlit, kTemplates.lit, kLitPrimaryBits);
        distBits = buildTable(dynDist, lens + hlit, hdist, kTemplates.dist, kDistPrimaryBits);
        litTable = dynLit;
        distTable = dynDist;
    }

    // Decodes while both margins hold, with no per-symbol bound checks: after
    // a refill at least 56 real bits are buffered, more than a length with
    // its distance needs (15 + 5 + 15 + 13). Returns true at end of block.
    bool fastLoop() {
        const std::uint8_t* ip = in;
        std::uint64_t buf = bitBuf;
        unsigned left = bitsLeft;
        std::uint8_t* o = op;
        const std::uint8_t* const obeg = outBegin;
        const std::uint32_t* const lt = litTable;
        const std::uint32_t* const dt = distTable;
        const unsigned lbits = litBits, dbits = distBits;
        const std::uint64_t lmask = (1u << lbits) - 1, dmask = (1u << dbits) - 1;
        bool endOfBlock = false;

        auto refill = [&] {
            buf |= load64le(ip) << left;
            ip += (63 - left) >> 3;
            left |= 56;
        };
        auto lookupLit = [&] {
            std::uint32_t e = lt[buf & lmask];
            if (e & kLink) e = lt[(e >> 16) + ((buf >> lbits) & ((1u << (e & kLenMask)) - 1))];
            return e;
        };

        while (inEnd - ip >= kFastInMargin && outEnd - o >= kFastOutMargin) {
            refill();
            std::uint32_t e = lookupLit();
            if (e & kLiteral) {
                buf >>= e & kLenMask;
                left -= e & kLenMask;
                *o++ = static_cast<std::uint8_t>(e >> 16);
                e = lookupLit();
                if (e & kLiteral) {
                    buf >>= e & kLenMask;
                    left -= e & kLenMask;
                    *o++ = static_cast<std::uint8_t>(e >> 16);
                    e = lookupLit();
                    if (e & kLiteral) {
                        buf >>= e & kLenMask;
                        left -= e & kLenMask;
                        *o++ = static_cast<std::uint8_t>(e >> 16);
                        continue;
                    }
                }
                refill();  // second refill of this step; the input margin covers it
            }
            if (e & kSpecial) {
                const unsigned kind = e >> 16;
                if (kind == kEndOfBlock) {
                    buf >>= e & kLenMask;
                    left -= e & kLenMask;
                    endOfBlock = true;
                    break;
                }
                fail(kind == kBadSymbol ? "invalid length symbol" : "invalid Huffman code");
            }
            unsigned total = (e >> 8) & 31;
            const unsigned length =
                (e >> 16) + (static_cast<unsigned>(buf & ((std::uint64_t{1} << total) - 1)) >> (e & kLenMask));
            buf >>= total;
            left -= total;

            e = dt[buf & dmask];
            if (e & kLink) e = dt[(e >> 16) + ((buf >> dbits) & ((1u << (e & kLenMask)) - 1))];
            if (e & kSpecial) fail((e >> 16) == kBadSymbol ? "invalid distance symbol" : "invalid Huffman code");
            total = (e >> 8) & 31;
            const std::size_t dist =
                (e >> 16) + (static_cast<unsigned>(buf & ((std::uint64_t{1} << total) - 1)) >> (e & kLenMask));
            buf >>= total;
            left -= total;
            if (dist > static_cast<std::size_t>(o - obeg)) fail("invalid back-reference distance");

            // The margin leaves room to overshoot `length` by up to 15 bytes.
            const std::uint8_t* src = o - dist;
            std::uint8_t* const end = o + length;
            if (dist >= 8) {
                do {
                    copy8(o, src);
                    copy8(o + 8, src + 8);
                    o += 16;
                    src += 16;
                } while (o < end);
            } else if (dist == 1) {
                const std::uint64_t v = std::uint64_t{*src} * 0x0101010101010101u;
                do {
                    std::memcpy(o, &v, 8);
                    std::memcpy(o + 8, &v, 8);
                    o += 16;
                } while (o < end);
            } else {
                // Spell out the first 8 bytes, then copy words from a whole
                // number of periods back, at least 8 bytes behind.
                for (int k = 0; k < 8; ++k) o[k] = src[k];
                const std::size_t stride = dist * ((8 + dist - 1) / dist);
                for (o += 8; o < end; o += 8) copy8(o, o - stride);
            }
            o = end;
        }
        in = ip;
        bitBuf = buf;
        bitsLeft = left;
        op = o;
        return endOfBlock;
    }

    // One symbol with every check in the order the tree decoder makes them.
    // Returns true at end of block.
    bool slowStep() {
        std::uint32_t e = decodeSlow(litTable, litBits);
        if (e & kLiteral) {
            if (produced() >= limit) fail("zlib output limit exceeded");
            if (op == outEnd) grow(produced() + 1);
            *op++ = static_cast<std::uint8_t>(e >> 16);
            return false;
        }
        if (e & kSpecial) {
            if ((e >> 16) == kEndOfBlock) return true;
            fail("invalid length symbol");
        }
        const unsigned length = (e >> 16) + bits(((e >> 8) & 31) - (e & kLenMask));
        e = decodeSlow(distTable, distBits);
        if (e & kSpecial) fail("invalid distance symbol");
        const std::size_t dist = (e >> 16) + bits(((e >> 8) & 31) - (e & kLenMask));
        if (dist > produced()) fail("invalid back-reference distance");
        if (produced() + std::uint64_t{length} > limit) fail("zlib output limit exceeded");
        if (static_cast<std::size_t>(outEnd - op) < length) grow(produced() + length);
        // A table record ends in a long run of zeros that lands here: a run of
        // one byte repeated is a fill, and a copy that does not overlap its
        // source needs no byte-by-byte loop.
        std::uint8_t* const to = op;
        const std::uint8_t* const from = op - dist;
        if (dist >= length) std::memcpy(to, from, length);
        else if (dist == 1) std::memset(to, *from, length);
        else for (unsigned k = 0; k < length; ++k) to[k] = from[k];
        op = to + length;
        return false;
    }

    void blockData() {
        for (;;) {
            if (inEnd - in >= kFastInMargin && outEnd - op >= kFastOutMargin) {
                if (fastLoop()) return;
            } else if (outEnd - op < kFastOutMargin && static_cast<std::uint64_t>(outEnd - outBegin) < limit) {
                grow(produced() + kFastOutMargin);
            } else if (slowStep()) {
                return;
            }
        }
    }

    Bytes run(const std::uint8_t* data, std::size_t size) {
        in = data + 2;
        inEnd = data + size - 4;
        // Short streams (archive table records) start with room for the fast
        // loop rather than growing into it a few bytes at a time.
        const std::uint64_t wanted = std::max<std::uint64_t>(std::uint64_t{size} * 2, kSmallStreamReserve);
        const std::uint64_t reserve = std::min<std::uint64_t>({limit, wanted, kMaxReserve});
        out.reserve(static_cast<std::size_t>(reserve));
        out.resize(static_cast<std::size_t>(reserve));
        outBegin = op = out.data();
        outEnd = outBegin + out.size();

        const FixedTables& fixed = fixedTables();
        bool final = false;
        while (!final) {
            const unsigned header = bits(3);
            final = header & 1;
            switch (header >> 1) {
                case 0:
                    storedBlock();
                    continue;
                case 1:
                    litTable = fixed.lit;
                    distTable = fixed.dist;
                    litBits = fixed.litBits;
                    distBits = fixed.distBits;
                    break;
                case 2:
                    dynamicTables();
                    break;
                default:
                    fail("reserved deflate block type");
            }
            blockData();
        }

        const std::uint8_t* t = data + size - 4;
        const std::uint32_t expected = (std::uint32_t{t[0]} << 24) | (t[1] << 16) | (t[2] << 8) | t[3];
        if (adler32(outBegin, produced()) != expected) fail("zlib Adler-32 mismatch");
        out.resize(produced());
        return std::move(out);
    }
};

}  // namespace

Bytes inflateZlib(const std::uint8_t* data, std::size_t size, std::uint64_t limit) {
    if (size < 6) fail("zlib stream too short");
    const unsigned cmf = data[0], flg = data[1];
    if ((cmf & 0x0F) != 8 || (cmf & 0x80) != 0) fail("unsupported zlib compression method");
    if ((cmf * 256 + flg) % 31 != 0) fail("invalid zlib header checksum");
    if (flg & 0x20) fail("zlib preset dictionaries are unsupported");
    if (limit == 0) fail("zlib output limit is zero");
    Inflater inflater;  // about 44 KiB of tables, on the stack: no allocation per call
    inflater.limit = limit;
    return inflater.run(data, size);
}
