// ZlibInflater against inflateZlib: the same streams cut into pieces in every
// way must give the same bytes, the same error text and the same limit.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/zlib.h"
#include "support/deflate_streams.h"

namespace {

using namespace deflate_streams;

struct Streamed {
    std::string error;  // "" when the stream completed
    Bytes out;          // every window handed out
    std::size_t largestWindow = 0;
};

// Feeds `in` cut before each offset in `cuts` (ascending; a repeated offset
// feeds an empty piece), taking every window as it comes, then finishes.
// Each piece lives in its own buffer, scribbled over once it is used up, so
// a decoder that kept reading a piece it was done with cannot pass.
Streamed inflatePieces(const Bytes& in, std::uint64_t limit, const std::vector<std::size_t>& cuts) {
    Streamed r;
    ZlibInflater z(limit);
    const auto takeWindows = [&] {
        for (auto w = z.read(); !w.empty(); w = z.read()) {
            r.largestWindow = std::max(r.largestWindow, w.size());
            r.out.insert(r.out.end(), w.begin(), w.end());
        }
    };
    try {
        std::size_t at = 0;
        for (std::size_t k = 0; k <= cuts.size(); ++k) {
            const std::size_t end = k < cuts.size() ? cuts[k] : in.size();
            Bytes piece(in.begin() + static_cast<std::ptrdiff_t>(at), in.begin() + static_cast<std::ptrdiff_t>(end));
            z.feed(piece.data(), piece.size());
            takeWindows();
            std::fill(piece.begin(), piece.end(), 0xA5);
            if (z.complete()) r.error = "complete before finish";
            at = end;
        }
        z.finish();
        takeWindows();
        if (!z.complete()) r.error = "not complete after finish";
        if (z.totalOut() != r.out.size()) r.error = "totalOut differs from the windows";
    } catch (const LauncherError& e) {
        r.error = e.what();
    }
    return r;
}

// What the stream decodes to before its defect, as the reference decoder
// finds it; a truncated stored block counts with the bytes that are there.
Bytes decodedBeforeDefect(const Bytes& in, std::uint64_t limit) {
    RefInflater ref;
    ref.limit = limit;
    try {
        ref.run(in, true);
    } catch (const LauncherError&) {
    }
    Bytes b = ref.out;
    b.insert(b.end(), ref.storedPresent.begin(), ref.storedPresent.end());
    return b;
}

bool isPrefix(const Bytes& prefix, const Bytes& of) {
    return prefix.size() <= of.size() && std::equal(prefix.begin(), prefix.end(), of.begin());
}

std::string describe(const std::vector<std::size_t>& cuts) {
    if (cuts.empty()) return "one piece";
    std::string s = std::to_string(cuts.size() + 1) + " pieces, cut at";
    for (std::size_t i = 0; i < cuts.size() && i < 8; ++i) s += " " + std::to_string(cuts[i]);
    return cuts.size() > 8 ? s + " ..." : s;
}

// Whole; cut once at every boundary (a sample of them past `everyUpTo`
// bytes); one byte at a time with an empty piece after every other byte;
// and a few random cuttings.
std::vector<std::vector<std::size_t>> cuttings(std::size_t n, std::size_t everyUpTo, std::mt19937& rng) {
    std::vector<std::vector<std::size_t>> all{{}};
    if (n <= everyUpTo) {
        for (std::size_t k = 0; k <= n; ++k) all.push_back({k});
    } else {
        for (std::size_t k = 0; k < 24; ++k) all.push_back({k}), all.push_back({n - k});
        for (int k = 0; k < 24; ++k) all.push_back({rng() % (n + 1)});
    }
    std::vector<std::size_t> bytewise;
    for (std::size_t k = 1; k < n; ++k) {
        bytewise.push_back(k);
        if (k % 2) bytewise.push_back(k);
    }
    all.push_back(bytewise);
    for (int t = 0; t < 4; ++t) {
        std::vector<std::size_t> cuts(1 + rng() % 6);
        for (auto& c : cuts) c = rng() % (n + 1);
        std::sort(cuts.begin(), cuts.end());
        all.push_back(cuts);
    }
    return all;
}

// Checks every cutting against inflateZlib of the whole stream; stops at the
// first disagreement. Returns the one-shot's error text.
std::string expectSameAsWhole(const std::string& name, const Bytes& in, std::uint64_t limit,
                              const std::vector<std::vector<std::size_t>>& cutSets) {
    Bytes whole;
    const std::string error = inflateError(in, limit, &whole);
    const Bytes reached = error.empty() ? whole : decodedBeforeDefect(in, limit);
    for (const auto& cuts : cutSets) {
        const Streamed s = inflatePieces(in, limit, cuts);
        const bool outputOk = error.empty() ? s.out == whole : isPrefix(s.out, reached);
        if (s.error != error || !outputOk || s.largestWindow > ZlibInflater::kWindowSize) {
            ADD_FAILURE() << name << ", " << describe(cuts) << ": streamed \"" << s.error << "\" with "
                          << s.out.size() << " bytes (largest window " << s.largestWindow << "), whole \"" << error
                          << "\" with " << (error.empty() ? whole.size() : reached.size()) << " bytes\n"
                          << (in.size() <= 512 ? hex(in) : "");
            break;
        }
    }
    return error;
}

TEST(ZlibInflater, BrokenStreamsFailWithTheWholeStreamsTextWhereverTheyAreCut) {
    std::mt19937 rng(1);
    for (const auto& c : defectCases()) {
        const Bytes in = c.stream();
        EXPECT_EQ(expectSameAsWhole(c.name, in, c.limit, cuttings(in.size(), 512, rng)), c.error) << c.name;
    }
}

TEST(ZlibInflater, LimitMayBeReachedButNotPassedWhereverTheStreamIsCut) {
    std::mt19937 rng(2);
    for (const auto& c : limitCases()) {
        const auto cuts = cuttings(c.stream.size(), 512, rng);
        EXPECT_EQ(expectSameAsWhole(c.name, c.stream, c.decoded.size(), cuts), "") << c.name;
        EXPECT_EQ(expectSameAsWhole(c.name, c.stream, c.decoded.size() - 1, cuts), "zlib output limit exceeded")
            << c.name;
    }
}

// The trailer is the last four bytes of all the input, whatever lies between
// them and the final block, and however the pieces fall around them.
TEST(ZlibInflater, BytesBetweenFinalBlockAndTrailerAreIgnored) {
    std::mt19937 rng(3);
    const Bytes payload = bytesOf("payload");
    for (std::size_t extra : {0u, 1u, 3u, 4u, 5u, 15u, 16u, 700u}) {
        Bytes z = deflateZlib(payload);
        Bytes junk(extra);
        for (auto& b : junk) b = static_cast<std::uint8_t>(rng());
        z.insert(z.end() - 4, junk.begin(), junk.end());
        EXPECT_EQ(expectSameAsWhole("junk " + std::to_string(extra), z, 100, cuttings(z.size(), 1024, rng)), "");
        z.back() ^= 0x10;
        EXPECT_EQ(expectSameAsWhole("junk, trailer flipped", z, 100, cuttings(z.size(), 1024, rng)),
                  "zlib Adler-32 mismatch");
    }
}

// A stored block is copied as its bytes arrive, so a long one is the step
// that runs up to the end of what was fed: it must never take the last four
// bytes, which are the trailer when nothing follows.
TEST(ZlibInflater, LongStoredBlockNeverTakesTheTrailer) {
    std::mt19937 rng(7);
    const auto storedStream = [](std::size_t len, std::size_t present) {
        Bits b;
        b.put(0, 1).put(1, 2).fixed('<').fixed(256);  // a block before, so the stored one is not aligned already
        Bytes block{static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8),
                    static_cast<std::uint8_t>(~len), static_cast<std::uint8_t>(~len >> 8)};
        for (std::size_t i = 0; i < present; ++i) block.push_back(static_cast<std::uint8_t>('a' + i % 26));
        b.put(1, 1).put(0, 2).raw(block);
        Bytes decoded = bytesOf("<");
        decoded.insert(decoded.end(), block.begin() + 4, block.end());
        return zlibOf(b, decoded);
    };
    const struct {
        const char* name;
        Bytes stream;
        std::uint64_t limit;
        const char* error;
    } cases[] = {
        {"whole", storedStream(3000, 3000), 3001, ""},
        {"two bytes short", storedStream(3000, 2998), 3001, "stored deflate data truncated"},
        {"far short", storedStream(3000, 1000), 3001, "stored deflate data truncated"},
        {"over the limit and two bytes short", storedStream(3000, 2998), 2000, "stored deflate data truncated"},
        {"over the limit", storedStream(3000, 3000), 3000, "zlib output limit exceeded"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(expectSameAsWhole(c.name, c.stream, c.limit, cuttings(c.stream.size(), 0, rng)), c.error) << c.name;
}

TEST(ZlibInflater, AgreesWithTheWholeStreamOnRandomAndDamagedStreams) {
    Gen g{std::mt19937_64(20240602)};
    std::mt19937 rng(4);
    std::map<std::string, int> outcomes;
    for (int iter = 0; iter < 800; ++iter) {
        Bytes z = randomStream(g);
        mutate(g, z);
        const std::uint64_t limit = g.chance(80) ? std::uint64_t{1} << 24 : g.below(3000);
        const std::string error =
            expectSameAsWhole("iteration " + std::to_string(iter), z, limit, cuttings(z.size(), 96, rng));
        ++outcomes[error.empty() ? "ok" : error];
        if (::testing::Test::HasFailure()) break;
    }
    // Deep paths, not only early failures.
    for (const char* text : {"ok", "deflate stream truncated", "invalid Huffman code", "invalid back-reference distance",
                             "zlib output limit exceeded", "zlib Adler-32 mismatch", "stored deflate data truncated"})
        EXPECT_GE(outcomes[text], 3) << text;
}

// A stream whose output is many windows long, with matches that reach back
// across every window boundary: distances 1 to 8, the farthest (32768) and
// random ones, and stored blocks of the largest size in between.
Bytes longStream(Bytes& expect) {
    std::mt19937 rng(5);
    Bits b;
    while (expect.size() < 600000) {
        if (rng() % 8 == 0) {
            const unsigned len = rng() % 3 ? 65535 : rng() % 65536;
            Bytes block{static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8),
                        static_cast<std::uint8_t>(~len), static_cast<std::uint8_t>(~len >> 8)};
            for (unsigned i = 0; i < len; ++i) block.push_back(static_cast<std::uint8_t>(rng() % 7 ? 'a' + rng() % 4 : rng()));
            b.put(0, 1).put(0, 2).raw(block);
            expect.insert(expect.end(), block.begin() + 4, block.end());
            continue;
        }
        b.put(0, 1).put(1, 2);
        for (int k = 0; k < 3000; ++k) {
            const std::size_t reach = std::min<std::size_t>(expect.size(), 32768);
            if (reach == 0 || rng() % 3 == 0) {
                const auto c = static_cast<std::uint8_t>(rng());
                b.fixed(c);
                expect.push_back(c);
                continue;
            }
            const unsigned len = rng() % 4 ? 3 + rng() % 20 : 3 + rng() % 256;
            const unsigned pick = rng() % 4;
            const std::size_t dist = pick == 0 ? std::min<std::size_t>(reach, 1 + rng() % 8)
                                     : pick == 1 ? reach
                                                 : 1 + rng() % reach;
            fixedMatch(b, len, static_cast<unsigned>(dist));
            for (unsigned i = 0; i < len; ++i) expect.push_back(expect[expect.size() - dist]);
        }
        b.fixed(256);
    }
    b.put(1, 1).put(0, 2).raw({0, 0, 0xFF, 0xFF});
    return zlibOf(b, expect);
}

TEST(ZlibInflater, LongStreamSlidesItsWindowWithoutLosingHistory) {
    Bytes expect;
    const Bytes z = longStream(expect);
    std::mt19937 rng(6);
    std::vector<std::vector<std::size_t>> cutSets = cuttings(z.size(), 0, rng);
    for (std::size_t step : {4093u, 65536u, 100003u}) {
        std::vector<std::size_t> cuts;
        for (std::size_t at = step; at < z.size(); at += step) cuts.push_back(at);
        cutSets.push_back(cuts);
    }
    EXPECT_EQ(expectSameAsWhole("long", z, expect.size(), cutSets), "");
    EXPECT_EQ(expectSameAsWhole("long, limit one short", z, expect.size() - 1, cutSets), "zlib output limit exceeded");
    EXPECT_EQ(expectSameAsWhole("long, limit halfway", z, expect.size() / 2, {{}, {z.size() / 3}}),
              "zlib output limit exceeded");
    Bytes whole;
    ASSERT_EQ(inflateError(z, expect.size(), &whole), "");
    EXPECT_TRUE(whole == expect);
}

TEST(ZlibInflater, WindowsAreTakenBeforeTheNextPiece) {
    Bytes expect;
    const Bytes z = longStream(expect);
    ZlibInflater inflater(expect.size());
    inflater.feed(z.data(), z.size());
    const std::size_t first = inflater.read().size();
    EXPECT_GT(first, 0u);
    EXPECT_LE(first, ZlibInflater::kWindowSize);
    const std::uint8_t more[1] = {0};
    EXPECT_THROW(inflater.feed(more, 1), std::logic_error);
    while (!inflater.read().empty()) {
    }
    EXPECT_FALSE(inflater.complete());
    inflater.finish();
    EXPECT_THROW(inflater.feed(more, 1), std::logic_error);
    std::uint64_t rest = 0;
    for (auto w = inflater.read(); !w.empty(); w = inflater.read()) rest += w.size();
    EXPECT_TRUE(inflater.complete());
    EXPECT_EQ(inflater.totalOut(), expect.size());
    EXPECT_GT(rest, 0u);
}

TEST(ZlibInflater, AnErrorIsRaisedAgainByEveryLaterRead) {
    Bytes z = deflateZlib(bytesOf("hello"));
    z.back() ^= 1;
    ZlibInflater inflater(100);
    inflater.feed(z.data(), z.size());
    inflater.finish();
    for (int i = 0; i < 2; ++i) {
        try {
            inflater.read();
            ADD_FAILURE() << "no error on read " << i;
        } catch (const LauncherError& e) {
            EXPECT_STREQ(e.what(), "zlib Adler-32 mismatch");
        }
    }
    EXPECT_FALSE(inflater.complete());
}

}  // namespace
