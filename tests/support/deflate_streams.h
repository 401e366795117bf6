/*
 * Builds zlib streams with known contents or known defects and decodes them slowly, so that an
 * inflater can be held against both. Bits collects the deflate bits, canonicalCodes and
 * dynamicHeader supply the Huffman parts, and zlibWrap adds header and trailer. defectCases and
 * limitCases turn these into fixed tables, while randomStream draws its choices from Gen, runs
 * refInflate over the result and usually writes the Adler-32 of whatever came out. mutate can then
 * damage the bytes, after which refInflate has to run again to give the expected text and output.
 * RefInflater stops at the first failing check, so the order of its checks is part of what it
 * defines.
 */
#pragma once
// Deflate streams built bit by bit for the zlib tests, independent of the code
// under test: a bit writer, a plain tree decoder that is the reference for
// every error text, tables of broken and of limit-bound streams, and a
// generator of random, often damaged, streams.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/zlib.h"

namespace deflate_streams {

inline Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline std::string hex(const Bytes& b) {
    std::string s;
    // Two hex digits and the terminating zero need three of the four chars.
    char buf[4];
    for (std::uint8_t c : b) {
        std::snprintf(buf, sizeof buf, "%02x", c);
        s += buf;
    }
    return s;
}

inline Bytes fromHex(std::string_view h) {
    Bytes b;
    // The bound i + 1 < size drops an odd last digit: "abc" gives the single byte 0xab. A pair
    // without any hex digit, such as "zz", makes std::stoi throw.
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return b;
}

// Error text of inflateZlib, or "" with the output in *out.
inline std::string inflateError(const Bytes& in, std::uint64_t limit, Bytes* out = nullptr) {
    try {
        Bytes r = inflateZlib(in, limit);
        // On failure *out keeps its old value, unlike refInflate, which hands over the partial
        // output too.
        if (out) *out = std::move(r);
        return "";
    } catch (const LauncherError& e) {
        // Exceptions of other types are not caught here and reach the test itself.
        return e.what();
    }
}

// ---------------------------------------------------------------------------
// Deflate bit writer for hand-built streams.
// ---------------------------------------------------------------------------
struct Bits {
    Bytes bytes;
    // Zero means that the next bit opens a new byte, which is the case both for an empty buffer
    // and after a full byte.
    unsigned used = 0;  // bits used in the last byte

    Bits& bit(unsigned b) {
        if (used == 0) bytes.push_back(0);
        // Bits fill a byte from the lowest position up. The mask lets put and code pass a shifted
        // value without clearing its upper bits.
        bytes.back() = static_cast<std::uint8_t>(bytes.back() | ((b & 1) << used));
        used = (used + 1) & 7;
        return *this;
    }
    Bits& put(unsigned value, unsigned n) {  // header fields, extra bits
        // Lowest bit first: put(2, 2) writes 0 and then 1.
        for (unsigned i = 0; i < n; ++i) bit(value >> i);
        return *this;
    }
    Bits& code(unsigned value, unsigned n) {  // Huffman codes
        // Highest bit first, the reverse of put, since a decoder walks a Huffman code from its
        // root. code(2, 2) writes 1 and then 0.
        for (unsigned i = n; i-- > 0;) bit(value >> i);
        return *this;
    }
    // The fixed literal/length code, computed by range instead of from a table. 'a' is 97, so it
    // becomes 0x30 + 97 = 0x91 in 8 bits; end-of-block 256 becomes seven 0 bits. Symbols 286 and
    // 287 get codes as well (0xC6 and 0xC7), which the broken streams rely on.
    Bits& fixed(unsigned sym) {
        if (sym <= 143) return code(0x30 + sym, 8);
        if (sym <= 255) return code(0x190 + sym - 144, 9);
        if (sym <= 279) return code(sym - 256, 7);
        return code(0xC0 + sym - 280, 8);
    }
    Bits& align() {
        // The skipped bits are already 0, because bit() appends a zero byte before filling it.
        used = 0;
        return *this;
    }
    Bits& raw(const Bytes& b) {
        // Whole bytes can be appended only at a byte boundary. Afterwards used is 0, so a
        // following bit starts a fresh byte.
        align();
        bytes.insert(bytes.end(), b.begin(), b.end());
        return *this;
    }
    // Takes off the unfilled part of the last byte: 3 bytes with used == 5 give 24 - 3 = 21 bits.
    std::size_t bitCount() const { return bytes.size() * 8 - (used ? 8 - used : 0); }
};

// Header, deflate data, then the checksum with its highest byte first. The default header is
// valid: 0x7801 = 30721 = 31 * 991. `check` is written as given, so a test may pass a wrong one on
// purpose.
inline Bytes zlibWrap(const Bytes& deflate, std::uint32_t check, std::uint8_t cmf = 0x78, std::uint8_t flg = 0x01) {
    Bytes z{cmf, flg};
    z.insert(z.end(), deflate.begin(), deflate.end());
    for (int s = 24; s >= 0; s -= 8) z.push_back(static_cast<std::uint8_t>(check >> s));
    return z;
}
inline Bytes zlibOf(const Bits& b, const Bytes& decoded) { return zlibWrap(b.bytes, adler32(decoded)); }

// Indexed by symbol - 257; the length is the base plus the value of the kLenExtra bits. 258 has
// its own last entry without extra bits, although 227 + 31 would reach it too.
inline constexpr unsigned kLenBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                               31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
inline constexpr unsigned kLenExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Indexed by distance symbol, with kDistExtra giving the number of extra bits. The last entry
// reaches 24577 + 8191 = 32768.
inline constexpr unsigned kDistBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
inline constexpr unsigned kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// Position i in a dynamic header holds the length for symbol kClOrder[i]. Reader and writer both
// have to go through it, since a header may stop after any count from 4 to 19.
inline constexpr unsigned kClOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Index of the last base not above len, so 12 gives 8 (base 11) and 258 gives 28 rather than 27.
// len has to be 3 to 258; below 3 the result is 0 and a caller's len - base would wrap.
inline unsigned lengthCode(unsigned len) {
    unsigned c = 0;
    while (c + 1 < 29 && kLenBase[c + 1] <= len) ++c;
    return c;
}
// Same search for distances, which must be at least 1: 6 gives 4, whose base 5 leaves 1 for the
// single extra bit.
inline unsigned distCode(unsigned dist) {
    unsigned c = 0;
    while (c + 1 < 30 && kDistBase[c + 1] <= dist) ++c;
    return c;
}

// A match in a fixed block.
inline Bits& fixedMatch(Bits& b, unsigned len, unsigned dist) {
    const unsigned lc = lengthCode(len), dc = distCode(dist);
    // Length symbol, its extra bits, distance symbol, its extra bits: blockData reads them back in
    // this order. Length 10 at distance 1 is symbol 264 and distance code 0, both without extra
    // bits.
    b.fixed(257 + lc).put(len - kLenBase[lc], kLenExtra[lc]);
    return b.code(dc, 5).put(dist - kDistBase[dc], kDistExtra[dc]);
}

// Canonical codes (MSB first) for a list of code lengths.
inline std::vector<unsigned> canonicalCodes(const std::vector<std::uint8_t>& lens) {
    // Lengths index these arrays directly, so each must be below 16.
    unsigned count[16] = {}, next[16] = {};
    for (auto l : lens) ++count[l];
    // Unused symbols must not take up code space; counting them would shift the codes of all
    // lengths.
    count[0] = 0;
    for (unsigned len = 1, code = 0; len < 16; ++len) {
        // The first code of a length follows the last one of the length before, with a 0 appended.
        // Lengths {1, 2, 2} give first codes 0 and 2, hence 0, 10 and 11.
        code = (code + count[len - 1]) << 1;
        next[len] = code;
    }
    std::vector<unsigned> codes(lens.size());
    // Codes of equal length go up with the symbol number; unused symbols keep 0. An oversubscribed
    // list is not refused here, and its codes may then need more bits than their length.
    for (std::size_t s = 0; s < lens.size(); ++s)
        if (lens[s]) codes[s] = next[lens[s]]++;
    return codes;
}

// Dynamic block header whose code-length code gives all 19 symbols length 5,
// so symbol s is written as the 5-bit code s. `cl` holds (symbol, extra) pairs.
inline Bits& dynamicHeader(Bits& b, unsigned hlit, unsigned hdist, const std::vector<std::pair<unsigned, unsigned>>& cl) {
    // The fields hold the counts less 257, 1 and 4. Five bits reach up to 288 for hlit, so a count
    // that the decoder must refuse can still be written.
    b.put(hlit - 257, 5).put(hdist - 1, 5).put(19 - 4, 4);
    // All 19 lengths are equal, so the kClOrder order plays no part here. 19 of the 32 possible
    // 5-bit codes are used, so this code is incomplete, which the reference accepts.
    for (int i = 0; i < 19; ++i) b.put(5, 3);
    for (auto [sym, extra] : cl) {
        b.code(sym, 5);
        // Symbols 16, 17 and 18 carry 2, 3 and 7 extra bits; for the plain lengths 0 to 15 `extra`
        // is ignored.
        if (sym == 16) b.put(extra, 2);
        if (sym == 17) b.put(extra, 3);
        if (sym == 18) b.put(extra, 7);
    }
    return b;
}
inline std::vector<std::pair<unsigned, unsigned>> plainLengths(const std::vector<std::uint8_t>& lens) {
    std::vector<std::pair<unsigned, unsigned>> cl;
    // Lengths 0 to 15 are their own code-length symbols, so each takes one entry and no runs are
    // formed.
    for (auto l : lens) cl.emplace_back(l, 0);
    return cl;
}

// ---------------------------------------------------------------------------
// Reference decoder: the tree, the one-bit-at-a-time walk and the checks in
// the documented order. Test-only; slow on purpose.
// ---------------------------------------------------------------------------
struct RefInflater {
    struct Node {
        // -1 marks a missing child. With an incomplete code some stay missing, and decode reports
        // them when the input leads there.
        int child[2] = {-1, -1};
        // Zero or more in a leaf, -1 in inner nodes and in the root.
        int sym = -1;
    };
    using Tree = std::vector<Node>;

    const std::uint8_t* d;
    // run sets `end` to the start of the trailer, so checksum bytes are not read as deflate data.
    std::size_t pos, end;  // in bits
    std::uint64_t limit;
    // Grows across all blocks, since a match may reach back into an earlier one. After a failure
    // it holds what was decoded up to then.
    Bytes out;
    Bytes storedPresent;  // at "stored deflate data truncated": the block's bytes that are there

    // Being noreturn, it lets decode end on a call to fail without a return value.
    [[noreturn]] static void fail(const char* t) { throw LauncherError(t); }

    unsigned bits(unsigned n) {
        if (n > 24) fail("invalid bit request");
        unsigned v = 0;
        for (unsigned i = 0; i < n; ++i) {
            // Tested for each bit, so a field that is partly there still counts as truncated. With
            // n == 0 nothing is read, and symbols without extra bits work even at the very end.
            if (pos >= end) fail("deflate stream truncated");
            v |= ((d[pos / 8] >> (pos % 8)) & 1u) << i;
            ++pos;
        }
        return v;
    }

    // Checks the lengths, then adds one path per coded symbol. An empty or oversubscribed list
    // fails, while an incomplete one is allowed and leaves missing children.
    static Tree build(const std::vector<std::uint8_t>& lens) {
        unsigned count[16] = {};
        for (auto l : lens) {
            if (l > 15) fail("invalid Huffman code length");
            ++count[l];
        }
        count[0] = 0;
        unsigned total = 0;
        for (int l = 1; l < 16; ++l) total += count[l];
        if (total == 0) fail("empty Huffman tree");
        long left = 1;
        for (int l = 1; l < 16; ++l) {
            // `left` counts the free codes at each length: every free one splits in two, then the
            // coded symbols take theirs. Lengths {1, 1, 1} give 2 - 3 = -1 and fail; {1} ends
            // above 0 and is merely incomplete.
            left = 2 * left - count[l];
            if (left < 0) fail("oversubscribed Huffman tree");
        }
        const auto codes = canonicalCodes(lens);
        Tree t(1);
        for (int l = 1; l < 16; ++l) {
            for (std::size_t s = 0; s < lens.size(); ++s) {
                if (lens[s] != l) continue;
                // Nodes are named by index, not by pointer or reference, because emplace_back may
                // move the whole vector.
                int n = 0;
                for (int i = l - 1; i >= 0; --i) {
                    if (t[n].sym >= 0) fail("duplicate Huffman code");
                    const int b = (codes[s] >> i) & 1;
                    if (t[n].child[b] < 0) {
                        // The new node's index is the size before it is appended, so this must
                        // come before emplace_back.
                        t[n].child[b] = static_cast<int>(t.size());
                        t.emplace_back();
                    }
                    n = t[n].child[b];
                }
                if (t[n].sym >= 0 || t[n].child[0] >= 0 || t[n].child[1] >= 0) fail("duplicate Huffman code");
                t[n].sym = static_cast<int>(s);
            }
        }
        return t;
    }

    int decode(const Tree& t) {
        int n = 0;
        for (int depth = 0; depth < 15; ++depth) {
            // The bit is fetched before the child is looked up. If the input ends there, the text
            // is "truncated" even where both children are missing or the next step would be
            // invalid.
            const int c = t[n].child[bits(1)];
            if (c < 0) fail("invalid Huffman code");
            n = c;
            if (t[n].sym >= 0) return t[n].sym;
        }
        fail("invalid Huffman code");
    }

    void blockData(const Tree& lit, const Tree& dist) {
        for (;;) {
            const int s = decode(lit);
            if (s < 256) {
                // Checked before writing, so output of exactly `limit` bytes passes when
                // end-of-block comes next.
                if (out.size() >= limit) fail("zlib output limit exceeded");
                out.push_back(static_cast<std::uint8_t>(s));
            } else if (s == 256) {
                return;
            } else if (s <= 285) {
                // Errors of a match come in reading order: extra length bits, distance symbol, its
                // value, its extra bits, its reach, and the limit last. A match that is both too
                // far back and too long reports the distance.
                const unsigned len = kLenBase[s - 257] + bits(kLenExtra[s - 257]);
                const int ds = decode(dist);
                if (ds > 29) fail("invalid distance symbol");
                const std::size_t dd = kDistBase[ds] + bits(kDistExtra[ds]);
                if (dd > out.size()) fail("invalid back-reference distance");
                if (out.size() + len > limit) fail("zlib output limit exceeded");
                // One byte at a time, with the source moving as the output grows, so a match may
                // overlap itself: after 'z', length 10 at distance 1 appends ten more 'z'.
                for (unsigned i = 0; i < len; ++i) out.push_back(out[out.size() - dd]);
            } else {
                fail("invalid length symbol");
            }
        }
    }

    void dynamicBlock() {
        const unsigned hlit = bits(5) + 257, hdist = bits(5) + 1, hclen = bits(4) + 4;
        // Tested before any code lengths are read. hdist may be as high as 32; distance symbols 30
        // and 31 are refused in blockData, when they are used.
        if (hlit > 286) fail("invalid dynamic Huffman counts");
        std::vector<std::uint8_t> cl(19, 0);
        // Entries beyond hclen stay 0, meaning that the symbol has no code.
        for (unsigned i = 0; i < hclen; ++i) cl[kClOrder[i]] = static_cast<std::uint8_t>(bits(3));
        const Tree clTree = build(cl);
        std::vector<std::uint8_t> lens;
        // Literal and distance lengths form one sequence, so a repeat may run across the border
        // between them. A repeat past the total is an error and is not cut to fit.
        const unsigned n = hlit + hdist;
        while (lens.size() < n) {
            const int s = decode(clTree);
            if (s < 16) {
                lens.push_back(static_cast<std::uint8_t>(s));
            } else if (s == 16) {
                if (lens.empty()) fail("repeat code without previous length");
                // Copied because insert may move the vector's storage.
                const std::uint8_t prev = lens.back();
                const unsigned r = 3 + bits(2);
                if (lens.size() + r > n) fail("code length repeat overflow");
                lens.insert(lens.end(), r, prev);
            } else if (s == 17) {
                const unsigned r = 3 + bits(3);
                if (lens.size() + r > n) fail("zero repeat overflow");
                lens.insert(lens.end(), r, 0);
            } else if (s == 18) {
                const unsigned r = 11 + bits(7);
                if (lens.size() + r > n) fail("long zero repeat overflow");
                lens.insert(lens.end(), r, 0);
            } else {
                fail("invalid code length symbol");
            }
        }
        std::vector<std::uint8_t> litLens(lens.begin(), lens.begin() + hlit);
        // Index 256 exists because hlit is at least 257. The check precedes build, so a missing
        // end-of-block code is reported even when the literal lengths are oversubscribed as well.
        if (litLens[256] == 0) fail("missing end-of-block code");
        const Tree lit = build(litLens);
        // Built even if the block holds no matches, so distance lengths that are all zero fail
        // with "empty Huffman tree".
        const Tree dist = build(std::vector<std::uint8_t>(lens.begin() + hlit, lens.end()));
        blockData(lit, dist);
    }

    void run(const Bytes& in, bool checkTrailer) {
        // Two header bytes and four trailer bytes. This has to come first, because size - 4 below
        // would wrap for shorter input.
        if (in.size() < 6) fail("zlib stream too short");
        if ((in[0] & 0x0F) != 8 || (in[0] >> 4) > 7) fail("unsupported zlib compression method");
        // The two bytes, read as one big-endian number, must divide by 31: 0x7800 = 30720 leaves
        // 30 and fails, 0x7801 passes.
        if ((in[0] * 256 + in[1]) % 31 != 0) fail("invalid zlib header checksum");
        if (in[1] & 0x20) fail("zlib preset dictionaries are unsupported");
        if (limit == 0) fail("zlib output limit is zero");
        d = in.data();
        pos = 16;
        end = (in.size() - 4) * 8;
        bool final = false;
        while (!final) {
            final = bits(1);
            const unsigned type = bits(2);
            if (type == 0) {
                // Rounds up to a byte boundary; a position already on one stays there. Three
                // header bits after bit 16 give 19, which moves to 24.
                pos = (pos + 7) / 8 * 8;
                const std::size_t byte = pos / 8;
                if (byte + 4 > in.size() - 4) fail("stored deflate block truncated");
                const unsigned len = in[byte] | (in[byte + 1] << 8), nlen = in[byte + 2] | (in[byte + 3] << 8);
                // The second field is the 16-bit complement of the first, so length 5 needs
                // 0xFFFA.
                if (nlen != (~len & 0xFFFFu)) fail("stored deflate length mismatch");
                if (byte + 4 + len > in.size() - 4) {
                    // Keeps the bytes present before the trailer out of `out`. With none present
                    // the member stays empty.
                    if (byte + 4 < in.size() - 4) storedPresent.assign(in.begin() + byte + 4, in.end() - 4);
                    fail("stored deflate data truncated");
                }
                // Comes after the truncation test, so a block that is both cut short and too large
                // reports truncation. Nothing of a refused block is copied.
                if (out.size() + len > limit) fail("zlib output limit exceeded");
                out.insert(out.end(), in.begin() + byte + 4, in.begin() + byte + 4 + len);
                pos = (byte + 4 + len) * 8;
            } else if (type == 1) {
                // Built once and shared by all fixed blocks. All 288 symbols get a leaf, so 286
                // and 287 decode normally and are then refused by blockData as invalid length
                // symbols.
                static const Tree lit = [] {
                    std::vector<std::uint8_t> l(288, 8);
                    std::fill(l.begin() + 144, l.begin() + 256, 9);
                    std::fill(l.begin() + 256, l.begin() + 280, 7);
                    return build(l);
                }();
                // 32 codes of 5 bits, so no pattern is missing and symbols 30 and 31 fail in
                // blockData, not in decode.
                static const Tree dist = build(std::vector<std::uint8_t>(32, 5));
                blockData(lit, dist);
            } else if (type == 2) {
                dynamicBlock();
            } else {
                fail("reserved deflate block type");
            }
        }
        // Bytes between the final block and the trailer are not looked at, with or without this
        // check.
        if (!checkTrailer) return;
        const std::size_t t = in.size() - 4;
        // Highest byte first, as zlibWrap writes it.
        const std::uint32_t want = (std::uint32_t{in[t]} << 24) | (in[t + 1] << 16) | (in[t + 2] << 8) | in[t + 3];
        if (adler32(out) != want) fail("zlib Adler-32 mismatch");
    }
};

inline std::string refInflate(const Bytes& in, std::uint64_t limit, Bytes* out, bool checkTrailer = true) {
    RefInflater r;
    r.limit = limit;
    try {
        r.run(in, checkTrailer);
        if (out) *out = std::move(r.out);
        return "";
    } catch (const LauncherError& e) {
        // The output before the error is handed over too; randomStream takes its checksum from it.
        if (out) *out = std::move(r.out);
        return e.what();
    }
}

// ---------------------------------------------------------------------------
// Error texts, through hand-built streams
// ---------------------------------------------------------------------------

struct ErrorCase {
    const char* name;
    // Called when the test wants the bytes; returns a fresh copy each time.
    std::function<Bytes()> stream;
    std::uint64_t limit;
    const char* error;
};

// A dynamic block with an incomplete literal/length code: symbol 'a'+k has
// length k+1 for k = 0..12 and end-of-block has 14, so the one unused
// pattern is fourteen 1 bits. 'a' (a single 0 bit) shifts alignment, then
// `ones` 1 bits end the deflate data, or precede `tail` zero bytes.
inline Bytes chainCode(unsigned ones, std::size_t tail = 0) {
    std::vector<std::uint8_t> lens(257 + 1, 0);
    for (unsigned k = 0; k < 13; ++k) lens['a' + k] = static_cast<std::uint8_t>(k + 1);
    lens[256] = 14;
    lens[257] = 1;  // the single distance code
    Bits b;
    b.put(1, 1).put(2, 2);
    // hlit 257 covers indexes 0 to 256, so the last entry of lens, index 257, becomes the only
    // distance length.
    dynamicHeader(b, 257, 1, plainLengths(lens));
    while ((b.bitCount() + ones) % 8 != 0) b.code(0, 1);
    // The added 'a' codes make these bits end exactly on a byte. A padding 0 after thirteen 1 bits
    // would complete the end-of-block code, and the stream would no longer be truncated.
    for (unsigned i = 0; i < ones; ++i) b.bit(1);
    b.raw(Bytes(tail, 0));
    return zlibWrap(b.bytes, 1);
}

// Broken streams, each with the text the decoder must raise.
inline std::vector<ErrorCase> defectCases() {
    const Bytes hello = deflateZlib(bytesOf("hello"));
    // Both builders write a single final block and a trailer value of 1; the expected errors arise
    // before the trailer is compared.
    const auto fixedBlock = [](std::function<void(Bits&)> body) {
        Bits b;
        b.put(1, 1).put(1, 2);
        body(b);
        return zlibWrap(b.bytes, 1);
    };
    const auto dynamicBlock = [](unsigned hlit, unsigned hdist, std::vector<std::pair<unsigned, unsigned>> cl) {
        Bits b;
        b.put(1, 1).put(2, 2);
        dynamicHeader(b, hlit, hdist, cl);
        b.raw(Bytes(4, 0));  // keeps later fields from running out first
        return zlibWrap(b.bytes, 1);
    };
    // Literal/length lengths for 'a' and end-of-block (1 each), then `dist`.
    const auto litAndEob = [](std::vector<std::uint8_t> dist) {
        std::vector<std::uint8_t> lens(257, 0);
        lens['a'] = 1;
        lens[256] = 1;
        // Follows index 256, so with hlit 257 these entries are read as the distance lengths.
        lens.insert(lens.end(), dist.begin(), dist.end());
        return plainLengths(lens);
    };

    // Cases that use hello or the builders capture by value, because the returned functions
    // outlive this call. Several streams carry two defects and fix which check has to win.
    return std::vector<ErrorCase>{
        {"five bytes", [] { return Bytes{0x78, 0x9C, 3, 0, 0}; }, 100, "zlib stream too short"},
        {"too short wins over a bad method", [] { return Bytes{0x88, 0x01, 3, 0, 0}; }, 100, "zlib stream too short"},
        {"window field 8", [] { return Bytes{0x88, 0x1C, 3, 0, 0, 0, 0, 1}; }, 100, "unsupported zlib compression method"},
        {"method 7", [] { return Bytes{0x77, 0x01, 3, 0, 0, 0, 0, 1}; }, 100, "unsupported zlib compression method"},
        {"bad method wins over bad checksum", [] { return Bytes{0x79, 0x00, 3, 0, 0, 0, 0, 1}; }, 100,
         "unsupported zlib compression method"},
        {"header not divisible by 31", [] { return Bytes{0x78, 0x00, 3, 0, 0, 0, 0, 1}; }, 100, "invalid zlib header checksum"},
        {"preset dictionary", [] { return Bytes{0x78, 0xBB, 3, 0, 0, 0, 0, 1}; }, 100,
         "zlib preset dictionaries are unsupported"},
        {"limit zero", [=] { return hello; }, 0, "zlib output limit is zero"},
        {"header checked before a zero limit", [] { return Bytes{0x78, 0x00, 3, 0, 0, 0, 0, 1}; }, 0,
         "invalid zlib header checksum"},
        {"no deflate data at all", [] { return Bytes{0x78, 0x01, 0, 0, 0, 1}; }, 100, "deflate stream truncated"},
        {"fixed block without end of block",
         [=] { return fixedBlock([](Bits& b) { b.fixed('a').fixed('b'); }); }, 100, "deflate stream truncated"},
        {"deflate data does not extend into the trailer",
         [=] { return Bytes(hello.begin(), hello.end() - 4); }, 100, "deflate stream truncated"},
        {"non-final block ends on the last byte", [] {
             Bits b;
             // 3 header bits, 6 * 9 literal bits and 7 bits for end-of-block make 64, so not even
             // one padding bit is left for the next block header.
             b.put(0, 1).put(1, 2);
             for (int i = 0; i < 6; ++i) b.fixed(0xF0);  // 9-bit codes: the block fills 8 bytes
             b.fixed(256);
             return zlibWrap(b.bytes, 1);
         }, 100, "deflate stream truncated"},
        {"padding bits read as a stored block header", [] {
             Bits b;
             // 10 bits are written, leaving 6 zero bits. The next three read as non-final, type 0;
             // after alignment no byte is left for the stored lengths.
             b.put(0, 1).put(1, 2).fixed(256);
             return zlibWrap(b.bytes, 1);
         }, 100, "stored deflate block truncated"},
        {"block type 3", [] { return Bytes{0x78, 0x01, 0x07, 0, 0, 0, 0, 1}; }, 100, "reserved deflate block type"},
        {"stored header cut short", [] { return Bytes{0x78, 0x01, 0x01, 5, 0, 0xFA, 0, 0, 0, 1}; }, 100,
         "stored deflate block truncated"},
        {"stored length mismatch", [] { return Bytes{0x78, 0x01, 0x01, 1, 0, 0xFF, 0xFF, 'x', 0, 0, 0, 1}; }, 100,
         "stored deflate length mismatch"},
        {"stored data cut short", [] { return Bytes{0x78, 0x01, 0x01, 3, 0, 0xFC, 0xFF, 'x', 'y', 0, 0x79, 0, 0xF3}; },
         100, "stored deflate data truncated"},
        {"stored data may not reach into the trailer", [] { return Bytes{0x78, 0x01, 0x01, 4, 0, 0xFB, 0xFF, 'a', 'b', 'c', 'd'}; },
         100, "stored deflate data truncated"},
        {"stored data over the limit", [] { return Bytes{0x78, 0x01, 0x01, 3, 0, 0xFC, 0xFF, 'x', 'y', 'z', 0, 0, 0, 1}; },
         2, "zlib output limit exceeded"},
        {"HLIT 287", [=] { return dynamicBlock(287, 1, {}); }, 100, "invalid dynamic Huffman counts"},
        {"repeat before any length", [=] { return dynamicBlock(257, 1, {{16, 0}}); }, 100,
         "repeat code without previous length"},
        {"repeat past the total", [=] {
             auto cl = plainLengths(std::vector<std::uint8_t>(256, 8));
             cl.push_back({16, 0});  // 3 more where 2 are left
             return dynamicBlock(257, 1, cl);
         }, 100, "code length repeat overflow"},
        {"zero run past the total", [=] {
             auto cl = plainLengths(std::vector<std::uint8_t>(256, 8));
             // Extra 0 stands for 3 zeros, one more than the 2 lengths still open of 258.
             cl.push_back({17, 0});
             return dynamicBlock(257, 1, cl);
         }, 100, "zero repeat overflow"},
        {"long zero run past the total", [=] {
             auto cl = plainLengths(std::vector<std::uint8_t>(248, 8));
             cl.push_back({18, 0});  // 11 more where 10 are left
             return dynamicBlock(257, 1, cl);
         }, 100, "long zero repeat overflow"},
        {"no end-of-block code", [=] {
             std::vector<std::uint8_t> lens(258, 0);
             lens['a'] = 1;
             lens[257] = 1;
             return dynamicBlock(257, 1, plainLengths(lens));
         }, 100, "missing end-of-block code"},
        {"code-length code without lengths", [] {
             Bits b;
             // Counts 257, 1 and 4, then four code-length lengths of 3 bits each, all zero.
             b.put(1, 1).put(2, 2).put(0, 5).put(0, 5).put(0, 4).put(0, 12).raw(Bytes(4, 0));
             return zlibWrap(b.bytes, 1);
         }, 100, "empty Huffman tree"},
        {"distance code without lengths", [=] { return dynamicBlock(257, 2, litAndEob({0, 0})); }, 100,
         "empty Huffman tree"},
        {"code-length code oversubscribed", [] {
             Bits b;
             // Three of the four lengths are 1, but one bit has room for two codes.
             b.put(1, 1).put(2, 2).put(0, 5).put(0, 5).put(0, 4).put(1, 3).put(1, 3).put(1, 3).put(0, 3).raw(Bytes(4, 0));
             return zlibWrap(b.bytes, 1);
         }, 100, "oversubscribed Huffman tree"},
        {"literal code oversubscribed", [=] {
             std::vector<std::uint8_t> lens(258, 0);
             lens['a'] = lens['b'] = lens[256] = 1;
             lens[257] = 1;
             return dynamicBlock(257, 1, plainLengths(lens));
         }, 100, "oversubscribed Huffman tree"},
        {"literal code checked before the distance code", [=] {
             std::vector<std::uint8_t> lens(259, 0);
             lens['a'] = lens['b'] = lens[256] = 1;  // oversubscribed, and no distance lengths
             return dynamicBlock(257, 2, plainLengths(lens));
         }, 100, "oversubscribed Huffman tree"},
        {"distance code oversubscribed", [=] { return dynamicBlock(257, 3, litAndEob({1, 1, 1})); }, 100,
         "oversubscribed Huffman tree"},
        {"unused literal pattern", [=] {
             Bits b;
             b.put(1, 1).put(2, 2);
             std::vector<std::uint8_t> lens(258, 0);
             lens['a'] = 1;
             lens[256] = 2;  // code 10; 11 leads nowhere
             lens[257] = 1;
             dynamicHeader(b, 257, 1, plainLengths(lens));
             b.code(0, 1).code(3, 2).raw(Bytes(4, 0));
             return zlibWrap(b.bytes, 1);
         }, 100, "invalid Huffman code"},
        {"unused distance pattern", [=] {
             Bits b;
             b.put(1, 1).put(2, 2);
             std::vector<std::uint8_t> lens(258, 0);
             lens['a'] = 2;
             lens[256] = 2;
             lens[257] = 2;  // length 3: code 10 (lengths 2, 2, 2 give 00, 01, 10)
             lens.push_back(1);  // distance 1 only: code 0
             dynamicHeader(b, 258, 1, plainLengths(lens));
             // 00 is 'a', 10 is length 3, and the 1 bit then asks for a child that the one-code
             // distance tree lacks. The zero bytes rule out truncation as the cause.
             b.code(0, 2).code(2, 2).code(1, 1).raw(Bytes(4, 0));
             return zlibWrap(b.bytes, 1);
         }, 100, "invalid Huffman code"},
        {"bits end inside the unused long pattern", [] { return chainCode(13); }, 100, "deflate stream truncated"},
        {"bits reach the missing child deep in the code", [] { return chainCode(14); }, 100, "invalid Huffman code"},
        {"missing child with plenty of input left", [] { return chainCode(14, 32); }, 100, "invalid Huffman code"},
        {"literal/length symbol 286", [=] { return fixedBlock([](Bits& b) { b.fixed('a').fixed(286); }); }, 100,
         "invalid length symbol"},
        {"literal/length symbol 287 with input left", [=] {
             // 287 has a valid 8-bit code, so the symbol itself is what gets refused. With 40
             // bytes left, the error cannot come from running out of input.
             return fixedBlock([](Bits& b) { b.fixed('a').fixed(287).raw(Bytes(40, 0)); });
         }, 100, "invalid length symbol"},
        {"distance symbol 30", [=] { return fixedBlock([](Bits& b) { b.fixed('a').fixed(257).code(30, 5); }); }, 100,
         "invalid distance symbol"},
        {"distance symbol 31 with input left", [=] {
             return fixedBlock([](Bits& b) { b.fixed('a').fixed(257).code(31, 5).raw(Bytes(40, 0)); });
         }, 100, "invalid distance symbol"},
        {"back-reference at the very start", [=] { return fixedBlock([](Bits& b) { fixedMatch(b, 3, 1); }); }, 100,
         "invalid back-reference distance"},
        {"back-reference one byte too far", [=] {
             // Two bytes are out and distance 3 is asked for, the smallest that must fail.
             return fixedBlock([](Bits& b) { fixedMatch(b.fixed('a').fixed('b'), 3, 3).raw(Bytes(40, 0)); });
         }, 100, "invalid back-reference distance"},
        {"trailer flipped", [=] {
             Bytes z = hello;
             // Changes the lowest checksum bit alone; the data still decodes in full.
             z.back() ^= 1;
             return z;
         }, 100, "zlib Adler-32 mismatch"},
    };
}

// Valid streams whose decoded size is the tightest limit they pass.
struct LimitCase {
    const char* name;
    Bytes stream;
    Bytes decoded;
};

inline std::vector<LimitCase> limitCases() {
    std::string text;
    // The numbers vary while the words repeat: "record 0;", "record 919;", "record 838;" and so
    // on.
    for (int i = 0; i < 500; ++i) text += "record " + std::to_string(i * 7919 % 1000) + ";";
    Bits stored;
    // raw aligns after the 3 header bits. 0xFFFA, low byte first, is the complement of length 5.
    stored.put(1, 1).put(0, 2).raw({5, 0, 0xFA, 0xFF, '1', '2', '3', '4', '5'});
    Bits literals;
    literals.put(1, 1).put(1, 2).fixed('x').fixed('y').fixed(256);
    Bits match;
    // One literal and ten copies of it: 11 bytes in all, of which the match makes the last ten.
    fixedMatch(match.put(1, 1).put(1, 2).fixed('z'), 10, 1).fixed(256);
    return std::vector<LimitCase>{
        {"stored", zlibOf(stored, bytesOf("12345")), bytesOf("12345")},
        {"literal", zlibOf(literals, bytesOf("xy")), bytesOf("xy")},
        {"match", zlibOf(match, Bytes(11, 'z')), Bytes(11, 'z')},
        {"long", deflateZlib(bytesOf(text)), bytesOf(text)},
        {"run", deflateZlib(Bytes(300000, 0)), Bytes(300000, 0)},
    };
}

// ---------------------------------------------------------------------------
// Differential test against the reference decoder
// ---------------------------------------------------------------------------

struct Gen {
    // Every random choice comes from this one engine, so a seed fixes the stream and an added or
    // removed draw changes all that follow.
    std::mt19937_64 rng;
    // n must not be 0. The modulus gives the same numbers with each standard library, which the
    // std distributions do not promise.
    unsigned below(unsigned n) { return static_cast<unsigned>(rng() % n); }
    bool chance(unsigned percent) { return below(100) < percent; }

    // Random lengths for `n` symbols, `need` among them coded. Mostly a valid
    // code, complete or not; sometimes raw (often oversubscribed).
    std::vector<std::uint8_t> lengths(unsigned n, int need, unsigned maxLen) {
        std::vector<std::uint8_t> lens(n, 0);
        // A number of draws, not of symbols: the same symbol may be hit twice and keeps the later
        // length. At least one symbol ends up coded.
        const unsigned used = 1 + below(chance(50) ? n : std::min(n, 12u));
        for (unsigned i = 0; i < used; ++i) lens[below(n)] = static_cast<std::uint8_t>(1 + below(maxLen));
        // A negative `need` asks for no particular symbol.
        if (need >= 0 && static_cast<unsigned>(need) < n && lens[need] == 0) lens[need] = static_cast<std::uint8_t>(1 + below(maxLen));
        if (chance(4)) return lens;
        // Code space in units of the longest code. With maxLen 15, length 1 takes 16384 of 32768,
        // so three such codes are too many.
        const auto kraft = [&] {
            std::uint64_t k = 0;
            for (auto l : lens)
                if (l) k += std::uint64_t{1} << (maxLen - l);
            return k;
        };
        const std::uint64_t full = std::uint64_t{1} << maxLen;
        // Each step lengthens one code and halves its share. This can end only if n codes of
        // length maxLen fit, that is n <= 2^maxLen; 286 against 32768 leaves ample room.
        while (kraft() > full) {
            const unsigned s = below(n);
            if (lens[s] && lens[s] < maxLen) ++lens[s];
        }
        if (chance(60)) {  // fill towards a complete code
            for (int tries = 0; tries < 400 && kraft() < full; ++tries) {
                const unsigned s = below(n);
                // Shortening by one doubles a code's share, so the amount added equals its present
                // share. The tries are bounded because the space may not fill exactly.
                if (lens[s] > 1 && kraft() + (std::uint64_t{1} << (maxLen - lens[s])) <= full) --lens[s];
            }
        }
        return lens;
    }
};

// Writes `lens` as code-length symbols with runs, with a random code-length code.
inline void writeCodeLengths(Gen& g, Bits& b, unsigned hlit, unsigned hdist, const std::vector<std::uint8_t>& lens) {
    std::vector<std::pair<unsigned, unsigned>> cl;
    for (std::size_t i = 0; i < lens.size();) {
        // Runs are taken over the joined literal and distance lengths, so one may cross the
        // border.
        std::size_t run = 1;
        while (i + run < lens.size() && lens[i + run] == lens[i]) ++run;
        if (lens[i] == 0 && run >= 11 && g.chance(80)) {
            // Symbol 18 covers 11 to 138 zeros, 17 covers 3 to 10, and 16 covers 3 to 6 copies;
            // longer runs are split. The chance tests let a run also be written by shorter means.
            const unsigned r = static_cast<unsigned>(std::min<std::size_t>(run, 138));
            cl.push_back({18, r - 11});
            i += r;
        } else if (lens[i] == 0 && run >= 3 && g.chance(80)) {
            const unsigned r = static_cast<unsigned>(std::min<std::size_t>(run, 10));
            cl.push_back({17, r - 3});
            i += r;
        } else if (i > 0 && lens[i - 1] == lens[i] && run >= 3 && g.chance(80)) {
            // 16 copies the length before it, so a run's first entry is written plainly. Seven 8s
            // may become 8 and then 16 with extra 3.
            const unsigned r = static_cast<unsigned>(std::min<std::size_t>(run, 6));
            cl.push_back({16, r - 3});
            i += r;
        } else {
            cl.push_back({lens[i], 0});
            ++i;
        }
    }
    // Nothing precedes this repeat, so the decoder must refuse it.
    if (g.chance(3)) cl.insert(cl.begin(), {16, g.below(4)});
    // One symbol too many. A decoder that already has all its lengths reads these bits as block
    // data. put later keeps just the low bits that fit the symbol.
    if (g.chance(3)) cl.push_back({16 + g.below(3), g.below(128)});
    std::vector<std::uint8_t> clLens(19, 0);
    for (auto [s, e] : cl) clLens[s] = 1;
    // First the symbols in use were marked, now each gets a length from 1 to 7, the most a 3-bit
    // field can hold.
    for (auto& l : clLens)
        if (l) l = static_cast<std::uint8_t>(1 + g.below(7));
    // Code space used, in 128ths: length 1 takes 64 and length 7 takes 1.
    std::uint64_t k = 0;
    for (auto l : clLens)
        if (l) k += 1u << (7 - l);
    const bool keepOversubscribed = g.chance(5);
    // Lengthens random codes until they fit, keeping k in step with each change. It ends because
    // 19 codes of length 7 take just 19 of 128.
    while (k > 128 && !keepOversubscribed) {
        const unsigned s = g.below(19);
        if (clLens[s] && clLens[s] < 7) {
            k -= 1u << (7 - clLens[s]);
            ++clLens[s];
            k += 1u << (7 - clLens[s]);
        }
    }
    unsigned hclen = 19;
    while (hclen > 4 && clLens[kClOrder[hclen - 1]] == 0) --hclen;
    // Any count from 4 to 19, which may cut off lengths that are in use. The codes below are still
    // made from the full list, so the header and the data then disagree.
    if (g.chance(10)) hclen = 4 + g.below(16);
    b.put(hlit - 257, 5).put(hdist - 1, 5).put(hclen - 4, 4);
    for (unsigned i = 0; i < hclen; ++i) b.put(clLens[kClOrder[i]], 3);
    const auto codes = canonicalCodes(clLens);
    for (auto [s, e] : cl) {
        b.code(codes[s], clLens[s]);
        if (s == 16) b.put(e, 2);
        if (s == 17) b.put(e, 3);
        if (s == 18) b.put(e, 7);
    }
}

// Block data with the given codes; mostly valid symbols, now and then a bad one.
inline void writeBlockData(Gen& g, Bits& b, const std::vector<std::uint8_t>& litLens, const std::vector<std::uint8_t>& distLens,
                    std::size_t& produced) {
    const auto litCodes = canonicalCodes(litLens), distCodes = canonicalCodes(distLens);
    // 256 is kept out of all three lists, because it would end the block early; it is written once
    // after the loop.
    std::vector<unsigned> lits, lengths, dists;
    for (unsigned s = 0; s < litLens.size(); ++s)
        if (litLens[s] && s != 256) (s < 256 ? lits : lengths).push_back(s);
    for (unsigned s = 0; s < distLens.size(); ++s)
        if (distLens[s]) dists.push_back(s);
    const unsigned count = g.chance(20) ? g.below(3000) : g.below(200);
    for (unsigned k = 0; k < count; ++k) {
        // A match needs a coded length, a coded distance and, apart from rare exceptions, earlier
        // output to refer to. Without coded literals it is taken whenever possible.
        if (!lengths.empty() && !dists.empty() && (produced || g.chance(2)) && (lits.empty() || g.chance(35))) {
            const unsigned s = lengths[g.below(static_cast<unsigned>(lengths.size()))];
            b.code(litCodes[s], litLens[s]);
            // Symbols 286 and 287 have no base or extra bits; 3 merely keeps the count going.
            unsigned len = 3;
            if (s <= 285) {
                const unsigned extra = g.below(1u << kLenExtra[s - 257]);
                b.put(extra, kLenExtra[s - 257]);
                len = kLenBase[s - 257] + extra;
            }
            // Mostly a distance inside the output; now and then any coded one.
            unsigned ds = dists[g.below(static_cast<unsigned>(dists.size()))];
            // Symbols 30 and 31 have no base either, and their `want` is not used below.
            unsigned want = ds < 30 ? kDistBase[ds] : 1;
            if (produced && !g.chance(3)) {
                // Within both the bytes produced so far and the 32768 that distCode can express.
                want = 1 + g.below(static_cast<unsigned>(std::min<std::size_t>(produced, 32768)));
                ds = distCode(want);
                if (ds >= distLens.size() || !distLens[ds]) {  // nearest coded one not farther
                    // dists ascends, so the last hit has the largest base within `produced`. If ds
                    // lies beyond distLens, all coded symbols are smaller and one is sure to
                    // match, so ds is a valid index afterwards.
                    for (unsigned c : dists)
                        if (c < 30 && kDistBase[c] <= produced) ds = c, want = kDistBase[c];
                }
            }
            b.code(distCodes[ds], distLens[ds]);
            if (ds < 30) b.put(want - kDistBase[ds], kDistExtra[ds]);
            // What a decoder would hold if the stream were valid. It runs on across blocks, since
            // matches may reach back over block borders.
            produced += len;
        } else if (!lits.empty()) {
            const unsigned s = lits[g.below(static_cast<unsigned>(lits.size()))];
            b.code(litCodes[s], litLens[s]);
            ++produced;
        } else {
            // No literal is coded and no match can be made, so further rounds would have little to
            // write.
            break;
        }
    }
    // 16 random bits ahead of end-of-block, which a decoder takes for codes.
    if (g.chance(3)) b.put(static_cast<unsigned>(g.rng()), 16);  // noise
    if (litLens.size() > 256 && litLens[256]) b.code(litCodes[256], litLens[256]);
}

// A random zlib stream; its trailer is right when the reference decodes it.
inline Bytes randomStream(Gen& g) {
    Bits b;
    std::size_t produced = 0;
    const unsigned blocks = 1 + g.below(3);
    for (unsigned i = 0; i < blocks; ++i) {
        b.put(i + 1 == blocks, 1);
        // The chances apply in turn: 3% type 3, then about 19% stored, 23% fixed and 54% dynamic.
        // For type 3 nothing follows the header bits.
        const unsigned type = g.chance(3) ? 3 : g.chance(20) ? 0 : g.chance(30) ? 1 : 2;
        b.put(type, 2);
        if (type == 0) {
            const unsigned len = g.below(300);
            Bytes hdr{static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8)};
            // Now and then a random value, which nearly always breaks the complement rule.
            const unsigned nlen = g.chance(95) ? (~len & 0xFFFF) : g.below(65536);
            hdr.push_back(static_cast<std::uint8_t>(nlen));
            hdr.push_back(static_cast<std::uint8_t>(nlen >> 8));
            for (unsigned k = 0; k < len; ++k) hdr.push_back(static_cast<std::uint8_t>(g.rng()));
            b.raw(hdr);
            produced += len;
        } else if (type == 1) {
            std::vector<std::uint8_t> lit(288, 8), dist(32, 5);
            std::fill(lit.begin() + 144, lit.begin() + 256, 9);
            std::fill(lit.begin() + 256, lit.begin() + 280, 7);
            if (g.chance(95)) lit.resize(286), dist.resize(30);  // rarely emit the forbidden symbols
            writeBlockData(g, b, lit, dist, produced);
        } else if (type == 2) {
            // Sometimes 287 or 288, beyond the 286 that the decoder accepts.
            const unsigned hlit = g.chance(3) ? 287 + g.below(2) : 257 + g.below(30);
            const unsigned hdist = 1 + g.below(32);
            // Lengths are drawn for at most 286 symbols, then padded with zeros so that the list
            // matches the count in the header. In 3% of cases 256 is not asked for and may end up
            // without a code.
            std::vector<std::uint8_t> lit = g.lengths(std::min(hlit, 286u), g.chance(97) ? 256 : -1, 15);
            lit.resize(hlit, 0);
            // Sometimes all zero, which makes an empty distance tree. hdist goes up to 32, so
            // symbols 30 and 31 may get codes.
            std::vector<std::uint8_t> dist = g.chance(3) ? std::vector<std::uint8_t>(hdist, 0) : g.lengths(hdist, -1, 15);
            std::vector<std::uint8_t> all = lit;
            all.insert(all.end(), dist.begin(), dist.end());
            // Both calls take the same lengths, so the data uses the codes that the header
            // describes.
            writeCodeLengths(g, b, hlit, hdist, all);
            writeBlockData(g, b, lit, dist, produced);
        }
    }
    // Up to 7 extra bytes between the last block and the trailer.
    if (g.chance(10)) b.raw(Bytes(g.below(8), 0x5A));
    // The trailer starts as zero and is filled in below. 0x789C = 31 * 996 is a valid header; a
    // random second byte mostly is not.
    Bytes z = zlibWrap(b.bytes, 0, 0x78, g.chance(97) ? 0x9C : static_cast<std::uint8_t>(g.rng()));
    Bytes out;
    // The trailer is not checked, as it does not exist yet. The error text is dropped: after a
    // failure `out` holds the part decoded, and the checksum is taken over that.
    refInflate(z, std::uint64_t{1} << 30, &out, false);
    if (g.chance(90)) {
        const std::uint32_t a = adler32(out);
        // Overwrites the four trailer bytes, highest first. In the remaining 10% they stay zero.
        for (int k = 0; k < 4; ++k) z[z.size() - 4 + k] = static_cast<std::uint8_t>(a >> (24 - 8 * k));
    }
    return z;
}

inline void mutate(Gen& g, Bytes& z) {
    switch (g.below(5)) {
        case 0:
            break;
        case 1:  // cut short
            // The new size lies between 0 and the old one, so the stream may become empty or stay
            // whole.
            z.resize(g.below(static_cast<unsigned>(z.size()) + 1));
            break;
        case 2:  // flip bits
            // One to three flips anywhere, header and trailer included; two may hit the same bit
            // and cancel.
            for (unsigned k = 1 + g.below(3); k-- > 0 && !z.empty();) z[g.below(static_cast<unsigned>(z.size()))] ^= static_cast<std::uint8_t>(1u << g.below(8));
            break;
        case 3: {  // drop bytes in the middle
            if (z.size() < 8) break;
            const unsigned at = 2 + g.below(static_cast<unsigned>(z.size()) - 6);
            // `at` runs from 2 to size - 5, so one to four bytes go, and the end is capped to
            // spare the trailer. The first size check keeps the argument of below positive.
            z.erase(z.begin() + at, z.begin() + std::min<std::size_t>(z.size() - 4, at + 1 + g.below(4)));
            break;
        }
        default:  // cut the deflate data, keep the trailer
            // Starts at 2 to size - 5, so at least one byte goes while header and trailer remain.
            // With 6 bytes or fewer there is no deflate data to cut.
            if (z.size() > 6) z.erase(z.begin() + 2 + g.below(static_cast<unsigned>(z.size()) - 6), z.end() - 4);
    }
}

}  // namespace deflate_streams
