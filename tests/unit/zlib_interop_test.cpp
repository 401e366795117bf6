// Interoperability with the real zlib and libdeflate (native builds only).

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/zlib.h"

namespace {

// Strings words together, each followed by a space or, about one time in five, by a digit, so the
// text is full of repeats for a compressor to match. The seed fixes the sequence, so the same
// arguments give the same bytes on every run.
Bytes textData(std::size_t n, unsigned seed) {
    static const char* words[] = {"update", "list", "client", "element", "archive", "patch", "server", "version",
                                  "the",    "of",   "and",    "md5",     "file",    "\r\n",  "data",   "pck"};
    std::mt19937 rng(seed);
    Bytes b;
    while (b.size() < n) {
        // The modulus has to equal the number of entries in `words`.
        const std::string w = words[rng() % 16];
        b.insert(b.end(), w.begin(), w.end());
        b.push_back(rng() % 5 ? ' ' : static_cast<std::uint8_t>('0' + rng() % 10));
    }
    // The last word or its separator may run past n, so the excess is cut off here.
    b.resize(n);
    return b;
}

Bytes binaryData(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Runs, small integers and noise, like executable sections.
        const unsigned r = rng() % 8;
        // Of eight outcomes three give zero, two a value that stays the same for 64 positions (i =
        // 64 to 127 gives 1) and three a fresh random byte.
        b[i] = r < 3 ? 0 : r < 5 ? static_cast<std::uint8_t>(i / 64) : static_cast<std::uint8_t>(rng());
    }
    return b;
}

std::vector<Bytes> samples() {
    std::mt19937 rng(9);
    Bytes random(70000);
    for (auto& c : random) c = static_cast<std::uint8_t>(rng());
    // The sizes run from nothing to well past deflate's 32768-byte window, and the 70000 random
    // bytes are more than one stored block can hold (65535).
    return {Bytes{},           Bytes{'x'},        textData(100, 1),      textData(5000, 2), textData(300000, 3),
            binaryData(70000, 4), binaryData(300000, 5), Bytes(100000, 0), random};
}

// Compresses in one call when flushEvery is 0, otherwise in chunks of that size with a full flush
// after each but the last. Failures are reported with EXPECT because ASSERT cannot be used in a
// function that returns a value.
Bytes zlibCompress(const Bytes& in, int level, int strategy, int windowBits = 15, std::size_t flushEvery = 0) {
    z_stream s{};
    EXPECT_EQ(deflateInit2(&s, level, Z_DEFLATED, windowBits, 8, strategy), Z_OK);
    // deflateBound does not count the flushes, so each chunk gets 16 bytes more: 120000 bytes
    // flushed every 1000 add 16 * 121 = 1936. The loop never supplies more output space, so
    // everything must fit here.
    Bytes out(deflateBound(&s, in.size()) + 64 + (flushEvery ? 16 * (in.size() / flushEvery + 1) : 0));
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    std::size_t pos = 0;
    int rc;
    do {
        const std::size_t chunk = flushEvery ? std::min(flushEvery, in.size() - pos) : in.size() - pos;
        s.next_in = const_cast<Bytef*>(in.data() + pos);
        s.avail_in = static_cast<uInt>(chunk);
        pos += chunk;
        // Z_FINISH goes with the chunk that reaches the end of the input, which for empty input is
        // the first. A flushed chunk returns Z_OK and keeps the loop going; finishing returns
        // Z_STREAM_END and ends it.
        rc = deflate(&s, pos == in.size() ? Z_FINISH : Z_FULL_FLUSH);
    } while (rc == Z_OK);
    EXPECT_EQ(rc, Z_STREAM_END);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

// Skips the two-byte zlib header. In the first deflate byte, bit 0 marks the final block and bits
// 1 and 2 hold the type: 0 stored, 1 fixed, 2 dynamic. A byte of 0x03 gives 1, a final fixed
// block.
unsigned firstBlockType(const Bytes& z) { return (z[2] >> 1) & 3; }

TEST(ZlibInterop, DecodesZlibStreamsOfEveryLevelAndStrategy) {
    const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
    for (const Bytes& in : samples()) {
        for (int level = 0; level <= 9; ++level) {
            for (int strategy : strategies) {
                const Bytes z = zlibCompress(in, level, strategy);
                Bytes out;
                // The limit is the exact decoded size, so output that just reaches it must be
                // accepted; only the empty sample gets 1 instead.
                ASSERT_NO_THROW(out = inflateZlib(z, std::max<std::size_t>(in.size(), 1)))
                    << "size " << in.size() << " level " << level << " strategy " << strategy;
                ASSERT_TRUE(out == in) << "size " << in.size() << " level " << level << " strategy " << strategy;
            }
        }
    }
}

TEST(ZlibInterop, StreamsCoverStoredFixedAndDynamicBlocks) {
    const Bytes text = textData(20000, 6);
    EXPECT_EQ(firstBlockType(zlibCompress(text, 0, Z_DEFAULT_STRATEGY)), 0u);
    EXPECT_EQ(firstBlockType(zlibCompress(text, 6, Z_FIXED)), 1u);
    EXPECT_EQ(firstBlockType(zlibCompress(text, 6, Z_DEFAULT_STRATEGY)), 2u);
}

TEST(ZlibInterop, DecodesSmallWindowsAndFlushPoints) {
    const Bytes in = textData(120000, 7);
    for (int wbits = 9; wbits <= 15; ++wbits) {
        const Bytes z = zlibCompress(in, 6, Z_DEFAULT_STRATEGY, wbits);
        EXPECT_TRUE(inflateZlib(z, in.size()) == in) << wbits;
    }
    // Full flushes end blocks and add empty stored blocks every 1000 bytes.
    const Bytes z = zlibCompress(in, 6, Z_DEFAULT_STRATEGY, 15, 1000);
    EXPECT_TRUE(inflateZlib(z, in.size()) == in);
    // The lambda turns the outcome into text, so a call that does not throw yields "" and fails
    // the comparison like a wrong message would.
    EXPECT_EQ([&] {
        try {
            inflateZlib(z, in.size() - 1);
            return std::string();
        } catch (const LauncherError& e) {
            return std::string(e.what());
        }
    }(), "zlib output limit exceeded");
}

TEST(ZlibInterop, DecodesLibdeflateStreamsOfEveryLevel) {
    for (const Bytes& in : samples()) {
        for (int level = 0; level <= 12; ++level) {
            // Owned by a unique_ptr because a failing ASSERT returns from the test at once.
            std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> c(
                libdeflate_alloc_compressor(level), libdeflate_free_compressor);
            ASSERT_NE(c, nullptr) << level;
            Bytes z(libdeflate_zlib_compress_bound(c.get(), in.size()));
            // libdeflate returns 0 when the output does not fit, which would leave z empty for the
            // check below.
            z.resize(libdeflate_zlib_compress(c.get(), in.data(), in.size(), z.data(), z.size()));
            ASSERT_FALSE(z.empty());
            Bytes out;
            ASSERT_NO_THROW(out = inflateZlib(z, std::max<std::size_t>(in.size(), 1))) << in.size() << " " << level;
            ASSERT_TRUE(out == in) << "size " << in.size() << " level " << level;
        }
    }
}

// ZlibInflater fed the stream in pieces of one size; its windows joined.
Bytes inflateInPieces(const Bytes& z, std::uint64_t limit, std::size_t piece) {
    ZlibInflater inflater(limit);
    Bytes out;
    for (std::size_t at = 0; at < z.size(); at += piece) {
        // The last piece may be shorter: 10000 bytes in pieces of 4096 go in as 4096, 4096 and
        // 1808.
        inflater.feed(z.data() + at, std::min(piece, z.size() - at));
        // Reads until an empty window, since feeding again while output is still waiting is an
        // error.
        for (auto w = inflater.read(); !w.empty(); w = inflater.read()) out.insert(out.end(), w.begin(), w.end());
    }
    // The trailer is the last four bytes of all the input, so the decoder can settle it only once
    // told that no more follows; the reads after this collect what was held back.
    inflater.finish();
    for (auto w = inflater.read(); !w.empty(); w = inflater.read()) out.insert(out.end(), w.begin(), w.end());
    EXPECT_TRUE(inflater.complete());
    return out;
}

TEST(ZlibInterop, StreamingDecodesZlibAndLibdeflateStreamsInPiecesOfAnySize) {
    // Runs parallel to `originals`: every push to one is paired with a push to the other, so index
    // i links a stream to its input.
    std::vector<std::pair<std::string, Bytes>> streams;
    std::vector<Bytes> originals;
    for (const Bytes& in : samples()) {
        for (int level : {0, 1, 6, 9}) {
            for (int strategy : {Z_DEFAULT_STRATEGY, Z_RLE, Z_FIXED}) {
                streams.emplace_back("zlib level " + std::to_string(level) + " strategy " + std::to_string(strategy),
                                     zlibCompress(in, level, strategy));
                originals.push_back(in);
            }
        }
        streams.emplace_back("zlib with full flushes", zlibCompress(in, 6, Z_DEFAULT_STRATEGY, 15, 1000));
        originals.push_back(in);
        std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> c(libdeflate_alloc_compressor(12),
                                                                                       libdeflate_free_compressor);
        Bytes z(libdeflate_zlib_compress_bound(c.get(), in.size()));
        z.resize(libdeflate_zlib_compress(c.get(), in.data(), in.size(), z.data(), z.size()));
        streams.emplace_back("libdeflate level 12", z);
        originals.push_back(in);
    }
    for (std::size_t i = 0; i < streams.size(); ++i) {
        const auto& [name, z] = streams[i];
        const Bytes& in = originals[i];
        for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{65539}}) {
            // Single-byte pieces cost one feed per byte, so longer streams are tested with the
            // larger pieces only.
            if (piece == 1 && z.size() > 20000) continue;
            Bytes out;
            ASSERT_NO_THROW(out = inflateInPieces(z, std::max<std::size_t>(in.size(), 1), piece))
                << name << ", size " << in.size() << ", pieces of " << piece;
            ASSERT_TRUE(out == in) << name << ", size " << in.size() << ", pieces of " << piece;
        }
    }
}

TEST(ZlibInterop, ZlibDecodesOurEncoderOutput) {
    std::vector<Bytes> inputs = {Bytes{}, Bytes(300, 'q'), textData(288, 8), textData(4000, 9), binaryData(3000, 10),
                                 Bytes(50000, 0)};
    for (const Bytes& in : inputs) {
        const Bytes z = deflateZlib(in);
        // The spare byte keeps the buffer non-empty for empty input and lets output that is one
        // byte too long show up in outLen.
        Bytes out(in.size() + 1);
        uLongf outLen = static_cast<uLongf>(out.size());
        uLong inLen = static_cast<uLong>(z.size());
        ASSERT_EQ(uncompress2(out.data(), &outLen, z.data(), &inLen), Z_OK) << in.size();
        // uncompress2 sets inLen to the bytes it consumed, so equality shows that nothing trails
        // the stream's end.
        EXPECT_EQ(inLen, z.size());
        out.resize(outLen);
        EXPECT_TRUE(out == in) << in.size();
    }
}

}  // namespace
