// The zlib codec against hand-built bitstreams and against a plain
// bit-by-bit tree decoder kept here as the reference for every error text.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/zlib.h"
#include "support/deflate_streams.h"

namespace {

using namespace deflate_streams;

// ---------------------------------------------------------------------------
// Adler-32
// ---------------------------------------------------------------------------

std::uint32_t naiveAdler(const Bytes& b) {
    std::uint32_t a = 1, s = 0;
    for (auto c : b) {
        a = (a + c) % 65521;
        s = (s + a) % 65521;
    }
    return (s << 16) | a;
}

TEST(Adler32, MatchesKnownValues) {
    EXPECT_EQ(adler32(Bytes{}), 1u);
    EXPECT_EQ(adler32(bytesOf("Wikipedia")), 0x11E60398u);
    EXPECT_EQ(adler32(bytesOf("abc")), 0x024D0127u);
}

TEST(Adler32, AgreesWithPerByteReductionAcrossBlockAndLaneBoundaries) {
    std::mt19937 rng(7);
    for (std::size_t n : {1, 15, 16, 17, 5551, 5552, 5553, 11104, 11121, 100000}) {
        Bytes ones(n, 0xFF);  // largest sums, where a late reduction overflows first
        EXPECT_EQ(adler32(ones), naiveAdler(ones)) << n;
        Bytes random(n);
        for (auto& c : random) c = static_cast<std::uint8_t>(rng());
        EXPECT_EQ(adler32(random), naiveAdler(random)) << n;
    }
}

TEST(Inflate, RejectsDefectsWithTheirExactText) {
    for (const auto& c : defectCases()) {
        const Bytes in = c.stream();
        EXPECT_EQ(inflateError(in, c.limit), c.error) << c.name << ": " << hex(in);
        EXPECT_EQ(refInflate(in, c.limit, nullptr), c.error) << "reference, " << c.name;
    }
}

TEST(Inflate, AcceptsIncompleteCodesAndOverlongDistanceAlphabets) {
    // Literal/length: 'a', 'b' and end-of-block of length 2 (one pattern
    // unused). Distance: 32 symbols declared, only distance 1 coded.
    std::vector<std::uint8_t> lens(257, 0);
    lens['a'] = lens['b'] = lens[256] = 2;
    std::vector<std::uint8_t> dist(32, 0);
    dist[0] = 1;
    auto cl = plainLengths(lens);
    for (auto l : dist) cl.push_back({l, 0});
    Bits b;
    b.put(1, 1).put(2, 2);
    dynamicHeader(b, 257, 32, cl);
    b.code(1, 2).code(0, 2).code(2, 2);  // "ba", end of block
    const Bytes z = zlibOf(b, bytesOf("ba"));
    Bytes out;
    ASSERT_EQ(inflateError(z, 100, &out), "");
    EXPECT_EQ(out, bytesOf("ba"));
}

TEST(Inflate, CopiesReachBackIntoEarlierBlocks) {
    // Stored "abc", a fixed block copying across the block boundary, then an
    // empty final stored block.
    Bits b;
    b.put(0, 1).put(0, 2).raw({3, 0, 0xFC, 0xFF, 'a', 'b', 'c'});
    b.put(0, 1).put(1, 2);
    fixedMatch(b, 7, 3).fixed('!').fixed(256);
    b.put(1, 1).put(0, 2).raw({0, 0, 0xFF, 0xFF});  // an empty final stored block
    const Bytes expect = bytesOf("abcabcabca!");
    Bytes out;
    ASSERT_EQ(inflateError(zlibOf(b, expect), 100, &out), "");
    EXPECT_EQ(out, expect);
}

TEST(Inflate, DecodesZlibMadeDynamicBlock) {
    const Bytes z = fromHex(
        "78dae58d3b0e02311043afe21320fe1f5152d26cb1179824b3ca48c906cd0c5b707a424b474d65f959b6c7cc30d685d5bace09cf4722"
        "671431375007b5992316e1d93149e14e0daf2201e6ca54ed8ae1760769ccb2f434b792e0994551b986cff05701deda0ae31f3eaf37db"
        "ddfe703c9d2f1462e2e957ff06030d9682");
    std::string text;
    for (int i = 0; i < 3; ++i)
        text += "The servers send update lists and most client files as zlib streams; PCK archives hold their members "
                "as zlib streams too. ";
    for (int i = 0; i < 4; ++i) text += "0123456789abcdef";
    Bytes out;
    ASSERT_EQ(inflateError(z, 1 << 20, &out), "");
    EXPECT_EQ(out, bytesOf(text));
}

TEST(Inflate, IgnoresBytesBetweenFinalBlockAndTrailer) {
    Bytes z = deflateZlib(bytesOf("payload"));
    z.insert(z.end() - 4, {0xDE, 0xAD, 0xBE, 0xEF, 0x07});
    Bytes out;
    ASSERT_EQ(inflateError(z, 100, &out), "");
    EXPECT_EQ(out, bytesOf("payload"));
}

// Copies of every short period and many lengths, long enough for the word-wise
// copies of the fast path and for growth of the output past its reservation.
TEST(Inflate, OverlappingCopiesRepeatThePattern) {
    std::mt19937 rng(3);
    Bits b;
    b.put(1, 1).put(1, 2);
    Bytes expect;
    for (unsigned dist = 1; dist <= 40; ++dist) {
        for (unsigned len : {3u, 4u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 100u, 257u, 258u}) {
            while (expect.size() < dist || rng() % 4 == 0) {
                const auto c = static_cast<std::uint8_t>('a' + rng() % 26);
                b.fixed(c);
                expect.push_back(c);
            }
            fixedMatch(b, len, dist);
            for (unsigned i = 0; i < len; ++i) expect.push_back(expect[expect.size() - dist]);
        }
    }
    const unsigned farthest = static_cast<unsigned>(std::min<std::size_t>(32768, expect.size()));
    fixedMatch(b, 258, farthest);
    for (unsigned i = 0; i < 258; ++i) expect.push_back(expect[expect.size() - farthest]);
    b.fixed(256);
    Bytes out;
    ASSERT_EQ(inflateError(zlibOf(b, expect), expect.size(), &out), "");
    EXPECT_TRUE(out == expect);
}

TEST(Inflate, LimitMayBeReachedButNotPassed) {
    for (const auto& c : limitCases()) {
        Bytes out;
        EXPECT_EQ(inflateError(c.stream, c.decoded.size(), &out), "") << c.name;
        EXPECT_TRUE(out == c.decoded) << c.name;
        EXPECT_EQ(inflateError(c.stream, c.decoded.size() - 1), "zlib output limit exceeded") << c.name;
    }
}

// ---------------------------------------------------------------------------
// Deflate
// ---------------------------------------------------------------------------

TEST(Deflate, EmptyInputIsHeaderEmptyBlockAndAdlerOne) {
    EXPECT_EQ(hex(deflateZlib(Bytes{})), "7801030000000001");
    Bytes out{1};
    EXPECT_EQ(inflateError(deflateZlib(Bytes{}), 1, &out), "");
    EXPECT_TRUE(out.empty());
}

// The exact symbols: the encoder's output is stored in archives, so it must
// never change.
TEST(Deflate, EmitsGreedyNearestFirstMatchesWithFixedCodes) {
    struct Sym {
        unsigned lit, len, dist;  // lit when len == 0
    };
    const struct {
        const char* input;
        std::vector<Sym> syms;
    } cases[] = {
        {"abcabcabc", {{'a', 0, 0}, {'b', 0, 0}, {'c', 0, 0}, {0, 6, 3}}},
        // Both earlier "abc" are 3 long: the nearer one wins.
        {"abcXabcYabc", {{'a', 0, 0}, {'b', 0, 0}, {'c', 0, 0}, {'X', 0, 0}, {0, 3, 4}, {'Y', 0, 0}, {0, 3, 4}}},
        // A longer match farther back beats a shorter near one.
        {"abcdXabcYabcd",
         {{'a', 0, 0}, {'b', 0, 0}, {'c', 0, 0}, {'d', 0, 0}, {'X', 0, 0}, {0, 3, 5}, {'Y', 0, 0}, {0, 4, 9}}},
        {"ab", {{'a', 0, 0}, {'b', 0, 0}}},
    };
    for (const auto& c : cases) {
        Bits b;
        b.put(1, 1).put(1, 2);
        for (const Sym& s : c.syms) {
            if (s.len == 0) {
                b.fixed(s.lit);
            } else {
                fixedMatch(b, s.len, s.dist);
            }
        }
        b.fixed(256);
        EXPECT_EQ(hex(deflateZlib(bytesOf(c.input))), hex(zlibOf(b, bytesOf(c.input)))) << c.input;
    }
}

TEST(Deflate, ThreeHundredEqualBytesAreLiteralThen258And41AtDistanceOne) {
    const Bytes input(300, 'q');
    const Bytes z = deflateZlib(input);
    // Header 78 01; final fixed block; 'q' = 0x30 + 0x71 in 8 bits; symbol 285
    // (length 258) = 11000101; distance code 0 = 00000; length 41 = symbol 273
    // (0010001) with extra 6 in 3 bits; distance code 0; end of block 0000000.
    Bits b;
    b.put(1, 1).put(1, 2).code(0xA1, 8).code(0xC5, 8).code(0, 5).code(17, 7).put(6, 3).code(0, 5).code(0, 7);
    EXPECT_EQ(hex(z), hex(zlibOf(b, input)));
    // And read back by the reference decoder, which knows nothing of the encoder.
    Bytes out;
    EXPECT_EQ(refInflate(z, 300, &out), "");
    EXPECT_TRUE(out == input);
}

TEST(Deflate, MatchesReachBackExactly32768Bytes) {
    std::mt19937 rng(5);
    Bytes marker(60);
    for (auto& c : marker) c = static_cast<std::uint8_t>(rng());
    const auto withGap = [&](std::size_t gap) {  // marker, zeros, marker again at distance 60 + gap
        Bytes in = marker;
        in.insert(in.end(), gap, 0);
        in.insert(in.end(), marker.begin(), marker.end());
        return in;
    };
    const Bytes inWindow = withGap(32768 - 60), outOfWindow = withGap(32768 - 60 + 1);
    const Bytes zIn = deflateZlib(inWindow), zOut = deflateZlib(outOfWindow);
    // In reach, the second marker is one match; out of reach, 60 literals.
    EXPECT_LT(zIn.size() + 50, zOut.size());
    Bytes out;
    EXPECT_EQ(refInflate(zIn, 1 << 20, &out), "");
    EXPECT_TRUE(out == inWindow);
    EXPECT_EQ(refInflate(zOut, 1 << 20, &out), "");
    EXPECT_TRUE(out == outOfWindow);
}

TEST(Deflate, RoundTripsAndIsDeterministic) {
    std::mt19937 rng(11);
    std::vector<Bytes> inputs = {Bytes{0}, bytesOf("a"), bytesOf("aaaa"), Bytes(258, 7), Bytes(259, 7), Bytes(1000, 0xFF)};
    for (std::size_t n : {10, 200, 300, 2000, 5000}) {
        Bytes random(n), text(n);
        for (auto& c : random) c = static_cast<std::uint8_t>(rng());
        for (std::size_t i = 0; i < n; ++i) text[i] = static_cast<std::uint8_t>("file table record "[rng() % 3 ? i % 18 : rng() % 18]);
        inputs.push_back(random);
        inputs.push_back(text);
    }
    for (const Bytes& in : inputs) {
        const Bytes z = deflateZlib(in);
        EXPECT_EQ(z, deflateZlib(in));
        Bytes out;
        ASSERT_EQ(inflateError(z, in.size(), &out), "") << in.size();
        EXPECT_TRUE(out == in) << in.size();
        EXPECT_EQ(refInflate(z, in.size(), &out), "");
        EXPECT_TRUE(out == in) << in.size();
    }
}

TEST(Inflate, AgreesWithTheReferenceTreeDecoderOnRandomAndDamagedStreams) {
    Gen g{std::mt19937_64(20240601)};
    std::vector<Bytes> seeds = {
        deflateZlib(bytesOf("the launcher carries its own zlib decoder with a hard output limit, the launcher carries")),
        deflateZlib(Bytes(700, 'z')),
        fromHex("78dae58d3b0e02311043afe21320fe1f5152d26cb1179824b3ca48c906cd0c5b707a424b474d65f959b6c7cc30d685d5bace09cf47"
                "22671431375007b5992316e1d93149e14e0daf2201e6ca54ed8ae1760769ccb2f434b792e0994551b986cff05701deda0ae31f3e"
                "af37dbddfe703c9d2f1462e2e957ff06030d9682"),
    };
    std::map<std::string, int> outcomes;
    int mismatches = 0;
    for (int iter = 0; iter < 6000 && mismatches < 3; ++iter) {
        Bytes z = iter % 4 == 0 ? seeds[g.below(static_cast<unsigned>(seeds.size()))] : randomStream(g);
        mutate(g, z);
        const std::uint64_t limit = g.chance(80) ? std::uint64_t{1} << 24 : g.below(3000);
        Bytes ours, ref;
        const std::string oursErr = inflateError(z, limit, &ours);
        const std::string refErr = refInflate(z, limit, &ref);
        ++outcomes[refErr.empty() ? "ok" : refErr];
        if (oursErr != refErr || (refErr.empty() && ours != ref)) {
            ++mismatches;
            ADD_FAILURE() << "iteration " << iter << " limit " << limit << ": ours \"" << oursErr << "\", reference \""
                          << refErr << "\"\n" << hex(z);
        }
    }
    // The generator must actually reach the deep paths, not just fail early.
    for (const char* text : {"ok", "deflate stream truncated", "invalid Huffman code", "invalid back-reference distance",
                             "oversubscribed Huffman tree", "zlib output limit exceeded", "zlib Adler-32 mismatch",
                             "invalid distance symbol", "invalid length symbol", "empty Huffman tree"})
        EXPECT_GE(outcomes[text], 10) << text;
}

}  // namespace
