// The zlib decoder, for whole buffers and for streams in pieces: one state
// machine whose output either grows a vector or slides through a window.

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

#include "core/error.h"
#include "core/inflate_tables.h"
#include "core/little_endian.h"
#include "core/zlib.h"

namespace {

[[noreturn]] void fail(const char* text) { throw LauncherError(text); }

void copy8(std::uint8_t* dst, const std::uint8_t* src) {
    std::uint64_t v;
    std::memcpy(&v, src, 8);
    std::memcpy(dst, &v, 8);
}

using namespace inflate_tables;

// The fast loop needs room for two literals, a longest match and the
// overshoot of word-wise copies; it reads up to two 8-byte words per step.
constexpr std::ptrdiff_t kFastOutMargin = 2 + 258 + 16 + 12;
constexpr std::ptrdiff_t kFastInMargin = 15;
// Until the last piece of a stream has come, a step starts only when all the
// bytes it may read are there, so it never meets the end of a piece, and the
// way a stream is cut into pieces cannot change what it decodes to. The
// longest step is a block header with the largest dynamic code tables.
constexpr std::ptrdiff_t kBlockStartMargin = (3 + 14 + 19 * 3 + (286 + 32) * (7 + 7)) / 8 + 1;
constexpr std::ptrdiff_t kSymbolMargin = kFastInMargin;
static_assert(kSymbolMargin * 8 >= 15 + 5 + 15 + 13 + 7, "a match with its distance fits the symbol margin");
// The tail of a piece is copied into the carry, with up to twice kCarryTake
// bytes of the next piece, until the next piece can be read in place.
constexpr std::size_t kCarryTake = 2048;
constexpr std::size_t kTrailerSize = 4;
constexpr std::size_t kCarrySize = kBlockStartMargin + kTrailerSize + 2 * kCarryTake;
static_assert(kCarryTake >= kBlockStartMargin + kTrailerSize, "a piece read in place holds a whole step");
constexpr std::size_t kHistory = 32768;
// The vector's capacity is address space only: it is written (and its pages
// touched) a step ahead of the decoder, so a generous reservation costs
// nothing, and a reallocation copies only what was decoded.
constexpr std::size_t kMaxReserve = 67108864;
constexpr std::size_t kSmallStreamReserve = 1024;
constexpr std::uint64_t kReserveRatio = 8;  // most streams decode to less
constexpr std::size_t kTouchStep = 262144;

}  // namespace

namespace zlib_detail {

// One zlib stream being decoded. The output goes either into a vector that
// grows (inflateZlib) or into a window that slides over the last 32 KiB
// (ZlibInflater); only the slow paths know which.
struct InflateState {
    enum class Stage { header, blockStart, stored, storedOverLimit, blockData, afterFinal, done };
    enum class Stop { needInput, outputFull, done };

    Stage stage = Stage::header;
    bool finalBlock = false;
    std::uint64_t limit;

    // --- input ---
    // Deflate data is read from [in, inEnd): either the carry or the piece
    // last fed, in place. [pend, pendEnd) is what of that piece is not yet
    // in the carry when the carry is read. The last four bytes fed so far
    // may be the trailer, so they are never in [in, inEnd).
    const std::uint8_t* in = nullptr;
    const std::uint8_t* inEnd = nullptr;
    const std::uint8_t* srcEnd = nullptr;
    const std::uint8_t* pend = nullptr;
    const std::uint8_t* pendEnd = nullptr;
    bool inPiece = false;
    std::size_t fromPiece = 0;  // bytes at the end of the carry that came from the piece
    std::size_t carryLen = 0;
    bool finished = false;
    std::uint64_t totalIn = 0;
    std::uint8_t header[2] = {};
    std::uint8_t trailer[kTrailerSize] = {};  // the last bytes fed

    // Bit reader. Bits above `bitsLeft` in `bitBuf` are either zero or the
    // stream's own bits that follow `in`, so a refill may OR whole words over them.
    std::uint64_t bitBuf = 0;
    unsigned bitsLeft = 0;

    // --- output ---
    // [outBegin, op) is the history that back-references may reach: all the
    // output (vector), or at least its last 32 KiB once the window has slid.
    Bytes* vec = nullptr;
    std::unique_ptr<std::uint8_t[]> window;
    std::uint8_t* outBegin = nullptr;
    std::uint8_t* op = nullptr;
    std::uint8_t* physEnd = nullptr;
    std::uint64_t slid = 0;  // output dropped off the front of the window
    std::uint8_t* drained = nullptr;  // handed out up to here
    std::uint8_t* summed = nullptr;   // in the Adler-32 up to here
    std::uint32_t adler = 1;
    std::size_t storedLeft = 0;
    bool failed = false;
    std::string failure;

    unsigned litBits = 0, distBits = 0;
    const std::uint32_t* litTable = nullptr;
    const std::uint32_t* distTable = nullptr;
    std::uint32_t dynLit[kLitTableSize];
    std::uint32_t dynDist[kDistTableSize];
    std::uint32_t precode[kPrecodeTableSize];
    std::uint8_t carry[kCarrySize];

    InflateState(std::uint64_t outputLimit, Bytes* into) : limit(outputLimit), vec(into) { setSource(carry, carry); }

    // --- input pieces ---
    bool atInputEnd() const { return pend == pendEnd; }
    // Running short is a defect only when nothing more can come.
    bool eof() const { return finished && atInputEnd(); }
    void setSource(const std::uint8_t* from, const std::uint8_t* end) {
        in = from;
        srcEnd = end;
        const std::size_t pending = static_cast<std::size_t>(pendEnd - pend);
        const std::ptrdiff_t held = pending >= kTrailerSize ? 0 : static_cast<std::ptrdiff_t>(kTrailerSize - pending);
        inEnd = end - std::min(held, end - from);
    }

    void feed(const std::uint8_t* data, std::size_t size) {
        if (finished) throw std::logic_error("zlib input fed after its end");
        if (inPiece || !atInputEnd()) throw std::logic_error("zlib input fed before the previous piece was used up");
        if (size >= kTrailerSize) {
            std::memcpy(trailer, data + size - kTrailerSize, kTrailerSize);
        } else if (size) {
            std::memmove(trailer, trailer + size, kTrailerSize - size);
            std::memcpy(trailer + kTrailerSize - size, data, size);
        }
        std::size_t skip = 0;
        for (; totalIn + skip < 2 && skip < size; ++skip) header[totalIn + skip] = data[skip];
        totalIn += size;
        pend = data + skip;
        pendEnd = data + size;
        fromPiece = 0;
        setSource(in, srcEnd);
    }

    // Called when the next step lacks bytes: makes more of the piece
    // readable. False when the whole piece already is.
    bool moreInput() {
        if (inPiece) {
            // Keep the unread tail for the next piece.
            const std::size_t rest = static_cast<std::size_t>(srcEnd - in);
            std::memcpy(carry, in, rest);
            carryLen = rest;
            inPiece = false;
            setSource(carry, carry + carryLen);
            return false;
        }
        const std::size_t pending = static_cast<std::size_t>(pendEnd - pend);
        if (pending == 0) return false;
        const std::size_t rest = static_cast<std::size_t>(srcEnd - in);
        if (rest <= fromPiece && pending > kCarryTake) {
            // What the carry still holds is the start of the piece's unread part.
            inPiece = true;
            const std::uint8_t* from = pend - rest;
            pend = pendEnd;
            setSource(from, pendEnd);
            return true;
        }
        std::memmove(carry, in, rest);
        const std::size_t take = pending <= 2 * kCarryTake ? pending : kCarryTake;
        std::memcpy(carry + rest, pend, take);
        pend += take;
        fromPiece = std::min(fromPiece, rest) + take;
        carryLen = rest + take;
        setSource(carry, carry + carryLen);
        return true;
    }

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
    std::uint64_t produced() const { return slid + static_cast<std::uint64_t>(op - outBegin); }
    // Where the fast loop must stop: the end of the buffer or the limit.
    std::uint8_t* outEnd() const {
        const std::uint64_t toLimit = limit - produced();
        const std::size_t room = static_cast<std::size_t>(physEnd - op);
        return toLimit < room ? op + toLimit : physEnd;
    }

    void startOutput() {
        if (vec) {
            // Short streams (archive table records) start with room for the
            // fast loop rather than growing into it a few bytes at a time.
            const std::uint64_t wanted = std::max<std::uint64_t>(totalIn * kReserveRatio, kSmallStreamReserve);
            const std::uint64_t reserve = std::min<std::uint64_t>({limit, wanted, kMaxReserve});
            vec->reserve(static_cast<std::size_t>(reserve));
            vec->resize(std::min<std::size_t>(static_cast<std::size_t>(reserve), kTouchStep));
            outBegin = vec->data();
            physEnd = outBegin + vec->size();
        } else {
            window.reset(new std::uint8_t[kHistory + ZlibInflater::kWindowSize]);
            outBegin = window.get() + kHistory;
            physEnd = window.get() + kHistory + ZlibInflater::kWindowSize;
        }
        op = drained = summed = outBegin;
    }

    // Vector only: room for `needed` bytes of output in all, never past the limit.
    void grow(std::uint64_t needed) {
        const std::size_t used = static_cast<std::size_t>(op - outBegin);
        vec->resize(used);  // what a reallocation copies
        if (needed > vec->capacity()) {
            const std::uint64_t cap = std::max<std::uint64_t>(std::uint64_t{vec->capacity()} * 2, needed);
            vec->reserve(static_cast<std::size_t>(std::min<std::uint64_t>(cap, limit)));
        }
        const std::uint64_t touch = std::min<std::uint64_t>(
            {std::max<std::uint64_t>(needed, std::uint64_t{used} + kTouchStep), vec->capacity(), limit});
        vec->resize(static_cast<std::size_t>(touch));
        outBegin = vec->data();
        op = outBegin + used;
        drained = summed = outBegin;
        physEnd = outBegin + vec->size();
    }
    // Room for n more bytes now; false when the window must be taken first.
    bool roomFor(std::size_t n) {
        if (static_cast<std::size_t>(physEnd - op) >= n) return true;
        if (!vec) return false;
        grow(produced() + n);
        return true;
    }

    // Window only, once its bytes were taken: keeps the last 32 KiB.
    void slide() {
        if (vec || physEnd - op >= kFastOutMargin) return;
        std::uint8_t* const base = window.get();
        const std::size_t keep = std::min<std::size_t>(kHistory, static_cast<std::size_t>(op - outBegin));
        slid = produced() - keep;
        std::memmove(base + kHistory - keep, op - keep, keep);
        outBegin = base + kHistory - keep;
        op = drained = summed = base + kHistory;
    }

    std::span<const std::uint8_t> take() {
        adler = adler32Update(adler, summed, static_cast<std::size_t>(op - summed));
        const std::span<const std::uint8_t> out(drained, static_cast<std::size_t>(op - drained));
        drained = summed = op;
        return out;
    }

    // --- blocks ---
    void storedHeader() {
        consume(bitsLeft & 7);
        refillSlow();
        if (bitsLeft < 32) fail("stored deflate block truncated");
        const unsigned len = static_cast<unsigned>(bitBuf & 0xFFFF);
        const unsigned nlen = static_cast<unsigned>((bitBuf >> 16) & 0xFFFF);
        consume(32);
        if (nlen != (~len & 0xFFFF)) fail("stored deflate length mismatch");
        storedLeft = len;
        // Whether the data is all there is the first question, the limit the
        // second: over the limit, the data is only counted.
        stage = produced() + std::uint64_t{len} > limit ? Stage::storedOverLimit : Stage::stored;
    }

    Stop storedData() {
        const bool copy = stage == Stage::stored;
        // Whole bytes already in the bit buffer come first.
        for (; storedLeft > 0 && bitsLeft >= 8; --storedLeft) {
            if (copy) {
                if (!roomFor(1)) return Stop::outputFull;
                *op++ = static_cast<std::uint8_t>(bitBuf);
            }
            consume(8);
        }
        if (bitsLeft == 0) bitBuf = 0;  // `in` moves on without the bit buffer
        while (storedLeft > 0) {
            std::size_t n = std::min(storedLeft, static_cast<std::size_t>(inEnd - in));
            if (n == 0) {
                if (eof()) fail("stored deflate data truncated");
                if (moreInput()) continue;
                return Stop::needInput;
            }
            if (copy) {
                if (!roomFor(n)) {
                    n = static_cast<std::size_t>(physEnd - op);
                    if (n == 0) return Stop::outputFull;
                }
                std::memcpy(op, in, n);
                op += n;
            }
            in += n;
            storedLeft -= n;
        }
        if (!copy) fail("zlib output limit exceeded");
        stage = Stage::blockStart;
        return Stop::done;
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
        const std::uint8_t* const oend = outEnd();
        const std::uint8_t* const iend = inEnd;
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

        while (iend - ip >= kFastInMargin && oend - o >= kFastOutMargin) {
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
            roomFor(1);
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
        if (dist > static_cast<std::size_t>(op - outBegin)) fail("invalid back-reference distance");
        if (produced() + std::uint64_t{length} > limit) fail("zlib output limit exceeded");
        roomFor(length);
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

    // The slow step runs only where the fast loop may not: near the end of
    // the input, or where the limit leaves less room than its margin. A
    // window stops short of its end, so the slow step always has room there.
    Stop blockData() {
        for (;;) {
            const bool inputOk = inEnd - in >= kFastInMargin;
            if (inputOk && outEnd() - op >= kFastOutMargin) {
                if (fastLoop()) break;
                continue;
            }
            if (!inputOk && !eof()) {
                if (moreInput()) continue;
                return Stop::needInput;
            }
            if (physEnd - op < kFastOutMargin) {
                if (vec) {
                    if (static_cast<std::uint64_t>(physEnd - outBegin) < limit) {
                        grow(produced() + kFastOutMargin);
                        continue;
                    }
                } else if (produced() < limit) {
                    return Stop::outputFull;
                }
            }
            if (slowStep()) break;
        }
        stage = Stage::blockStart;
        return Stop::done;
    }

    void checkHeader() {
        if (totalIn < 6) fail("zlib stream too short");
        const unsigned cmf = header[0], flg = header[1];
        if ((cmf & 0x0F) != 8 || (cmf & 0x80) != 0) fail("unsupported zlib compression method");
        if ((cmf * 256 + flg) % 31 != 0) fail("invalid zlib header checksum");
        if (flg & 0x20) fail("zlib preset dictionaries are unsupported");
        if (limit == 0) fail("zlib output limit is zero");
    }

    // Decodes until the input is used up, the window is full or the stream
    // is complete.
    Stop run() {
        for (;;) {
            switch (stage) {
                case Stage::header:
                    if (totalIn < 6 && !finished) {
                        while (moreInput()) {
                        }
                        return Stop::needInput;
                    }
                    checkHeader();
                    startOutput();
                    stage = Stage::blockStart;
                    break;
                case Stage::blockStart: {
                    if (finalBlock) {
                        stage = Stage::afterFinal;
                        break;
                    }
                    if (inEnd - in < kBlockStartMargin && !eof()) {
                        if (moreInput()) break;
                        return Stop::needInput;
                    }
                    const unsigned head = bits(3);
                    finalBlock = head & 1;
                    switch (head >> 1) {
                        case 0:
                            storedHeader();
                            continue;
                        case 1: {
                            const FixedTables& fixed = fixedTables();
                            litTable = fixed.lit;
                            distTable = fixed.dist;
                            litBits = fixed.litBits;
                            distBits = fixed.distBits;
                            break;
                        }
                        case 2:
                            dynamicTables();
                            break;
                        default:
                            fail("reserved deflate block type");
                    }
                    stage = Stage::blockData;
                    break;
                }
                case Stage::stored:
                case Stage::storedOverLimit:
                    if (const Stop s = storedData(); s != Stop::done) return s;
                    break;
                case Stage::blockData:
                    if (const Stop s = blockData(); s != Stop::done) return s;
                    break;
                case Stage::afterFinal: {
                    // What follows the final block is ignored, up to the
                    // trailer: the last four bytes of all the input.
                    inPiece = false;
                    pend = pendEnd = nullptr;
                    carryLen = 0;
                    setSource(carry, carry);
                    if (!finished) return Stop::needInput;
                    adler = adler32Update(adler, summed, static_cast<std::size_t>(op - summed));
                    summed = op;
                    const std::uint32_t expected = (std::uint32_t{trailer[0]} << 24) | (trailer[1] << 16) |
                                                   (trailer[2] << 8) | trailer[3];
                    if (adler != expected) fail("zlib Adler-32 mismatch");
                    stage = Stage::done;
                    return Stop::done;
                }
                case Stage::done:
                    return Stop::done;
            }
        }
    }
};

}  // namespace zlib_detail

using zlib_detail::InflateState;

Bytes inflateZlib(const std::uint8_t* data, std::size_t size, std::uint64_t limit) {
    Bytes out;
    InflateState state(limit, &out);  // about 50 KiB of tables, on the stack: no allocation per call
    state.feed(data, size);
    state.finished = true;
    state.run();
    out.resize(static_cast<std::size_t>(state.produced()));
    return out;
}

ZlibInflater::ZlibInflater(std::uint64_t limit) : state_(std::make_unique<InflateState>(limit, nullptr)) {}
ZlibInflater::~ZlibInflater() = default;

void ZlibInflater::feed(const std::uint8_t* data, std::size_t size) { state_->feed(data, size); }

void ZlibInflater::finish() { state_->finished = true; }

std::span<const std::uint8_t> ZlibInflater::read() {
    InflateState& s = *state_;
    if (s.failed) throw LauncherError(s.failure);
    try {
        if (s.stage != InflateState::Stage::header) s.slide();
        s.run();
    } catch (const LauncherError& e) {
        s.failed = true;
        s.failure = e.what();
        throw;
    }
    return s.take();
}

bool ZlibInflater::complete() const { return state_->stage == InflateState::Stage::done; }

std::uint64_t ZlibInflater::totalOut() const { return state_->produced(); }
