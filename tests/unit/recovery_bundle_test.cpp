// The recovery bundle: hand-made bundles for every defect, the size limits at
// their exact edges, and the bundle that the build embeds.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "bundle/recovery_bundle.h"
#include "core/md5.h"
#include "core/text.h"
#include "core/zlib.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/resources.h"
#include "platform/std_filesystem.h"
#include "support/error_of.h"
#include "support/temp_dir.h"

namespace {

// Appends v low byte first, whatever the host's byte order: 24 goes out as 18 00 00 00 in hex.
void putU32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Twelve bytes: four of magic, then version and count. The defaults are the values the parser
// accepts, so a case spells out only the field it spoils. Nothing ties count to the records that
// follow, which lets a case make the two disagree.
Bytes header(std::uint32_t count, std::uint32_t version = 24, const std::string& magic = "VPR1") {
    Bytes out = bytesOf(magic);
    putU32(out, version);
    putU32(out, count);
    return out;
}

// The length in front counts UTF-16 units, not bytes or characters: a path of 10 units takes 4 +
// 20 bytes, and a character beyond U+FFFF counts as two units.
Bytes pathField(std::u16string_view path) {
    Bytes out;
    putU32(out, static_cast<std::uint32_t>(path.size()));
    for (const char16_t u : path) {
        out.push_back(static_cast<std::uint8_t>(u & 0xFF));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return out;
}

// The length is that of the compressed bytes, not of the data they unpack to. An empty payload
// still gives four zero bytes.
Bytes payloadField(const Bytes& payload) {
    Bytes out(4 + payload.size());
    for (std::size_t i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(payload.size() >> (8 * i));
    std::copy(payload.begin(), payload.end(), out.begin() + 4);
    return out;
}

// The bundle holds the digest as hex text, so it takes 32 bytes there and not 16.
std::string md5Of(const Bytes& data) { return toUtf8(LegacyFormat::md5Hex(data)); }

// A record with every field as given.
Bytes record(std::u16string_view path, const std::string& md5, const Bytes& payload) {
    // Only the path and the payload carry a length; the digest stands between them without one
    // because its width is fixed. A digest of another width would therefore shift all that
    // follows.
    return cat({pathField(path), bytesOf(md5), payloadField(payload)});
}
// A well-formed record.
Bytes record(std::u16string_view path, const Bytes& data) { return record(path, md5Of(data), deflateZlib(data)); }

// n zero bytes as one fixed-Huffman block: a literal, then matches of 258 at
// distance 1, so that 64 MiB take about 400 KB.
Bytes zeroStream(std::size_t n) {
    // The two bytes are the zlib header. As a big-endian number they must divide by 31: 0x7801 is
    // 30721, or 31 * 991.
    Bytes out{0x78, 0x01};
    // Counts the bits taken in the last byte. Starting at 8 marks the header byte as full, so the
    // first bit opens a new byte instead of spoiling the header.
    unsigned used = 8;
    // Deflate fills each byte from its lowest bit upwards.
    auto bit = [&](unsigned b) {
        if (used == 8) out.push_back(0), used = 0;
        out.back() = static_cast<std::uint8_t>(out.back() | (b << used++));
    };
    // Huffman codes go out highest bit first, unlike the other deflate fields: 0x30 in 8 bits is
    // sent as 0, 0, 1, 1, 0, 0, 0, 0.
    auto code = [&](unsigned value, unsigned length) {
        while (length-- > 0) bit((value >> length) & 1);
    };
    // The block type is the two-bit number 1, sent low bit first, hence 1 and then 0.
    bit(1), bit(1), bit(0);  // final block, fixed codes
    std::size_t left = n;
    // A match copies from output already written, so one literal has to come before the first
    // match at distance 1. With n = 0 there is no literal and the block is empty.
    if (left > 0) code(0x30, 8), --left;                       // literal 0
    // Each round spends 13 bits on 258 bytes. Neither code has extra bits: 258 and distance 1 are
    // each the only value of their symbol.
    for (; left >= 258; left -= 258) code(0xC5, 8), code(0, 5);  // length 258, distance 1
    // The rest, at most 257 bytes, goes out as literals, which spares the shorter length codes and
    // their extra bits.
    for (; left > 0; --left) code(0x30, 8);
    // Unused bits of the last byte stay zero, and the checksum starts on the next whole byte. For
    // n = 1 the block is 3 + 8 + 7 = 18 bits, the bytes 63 00 00 in hex.
    code(0, 7);  // end of block
    // Adler-32 of zeros: a stays 1, b counts the bytes.
    const std::uint32_t adler = static_cast<std::uint32_t>(n % 65521) << 16 | 1;
    // The checksum is stored high byte first, unlike the bundle's own numbers; for n = 1 it is 00
    // 01 00 01.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(adler >> shift));
    return out;
}

// The digest is taken over n real zero bytes, so it matches and a size limit is the only thing
// such a record can run into.
Bytes zeroRecord(std::u16string_view path, std::size_t n) {
    return record(path, md5Of(Bytes(n, 0)), zeroStream(n));
}

std::string parseError(const Bytes& bundle) {
    return errorOf([&] { parseRecoveryBundle(bundle); });
}

TEST(RecoveryBundle, MembersComeBackInBundleOrderWithPathsInNormalForm) {
    // "surfaces\" is 9 units, so 9 + 1015 makes 1024, the longest path accepted.
    const std::u16string longest = u"surfaces\\" + std::u16string(1015, u'x');
    const Bytes bundle = cat({header(4), record(u"Configs/UI/a.txt", bytesOf("alpha")),
                              record(u"surfaces\\иконки\\\U0001F600.dds", bytesOf("beta")),
                              record(longest, Bytes{}), record(u"configs\\b.ini", bytesOf("gamma"))});
    const RecoveryBundle parsed = parseRecoveryBundle(bundle);

    ASSERT_EQ(parsed.members.size(), 4u);
    EXPECT_EQ(parsed.members[0].path, L"Configs\\UI\\a.txt");
    EXPECT_EQ(parsed.members[0].data, bytesOf("alpha"));
    EXPECT_EQ(parsed.members[0].md5, LegacyFormat::md5Hex(bytesOf("alpha")));
    EXPECT_EQ(parsed.members[1].path, L"surfaces\\иконки\\\U0001F600.dds");
    EXPECT_EQ(parsed.members[1].data, bytesOf("beta"));
    // Compared as UTF-16, the form in which the limit counts, so the width of wchar_t does not
    // matter.
    EXPECT_EQ(toUtf16(parsed.members[2].path), longest);
    // A member may be empty, but its payload may not: even no data needs a whole zlib stream, as
    // the "empty payload" case below shows.
    EXPECT_TRUE(parsed.members[2].data.empty());
    EXPECT_EQ(parsed.members[3].path, L"configs\\b.ini");
}

TEST(RecoveryBundle, TheLargestMemberCountIsRead) {
    // Each record gets its own number as path and data, since a repeated path would be refused as
    // a duplicate.
    Bytes bundle = header(kRecoveryMaxMembers);
    for (std::uint32_t i = 0; i < kRecoveryMaxMembers; ++i) {
        const Bytes data = bytesOf(std::to_string(i));
        const Bytes r = record(u"configs\\" + toUtf16(decimal(i)), data);
        bundle.insert(bundle.end(), r.begin(), r.end());
    }
    const RecoveryBundle parsed = parseRecoveryBundle(bundle);
    ASSERT_EQ(parsed.members.size(), kRecoveryMaxMembers);
    // Numbering starts at 0, so the last of 4096 members holds "4095". A changed limit has to be
    // carried over to this text and to the "count 4097" case.
    EXPECT_EQ(parsed.members.back().data, bytesOf("4095"));
}

// Each case spoils one thing in an otherwise well-formed bundle, so the message shows which check
// stopped it. Some also pin the order of checks: count 4097 comes with a single record, yet the
// count is reported and not the missing records.
TEST(RecoveryBundle, DefectsAreNamed) {
    const Bytes good = record(u"configs\\a.txt", bytesOf("alpha"));
    const Bytes pathAndDigest = cat({pathField(u"configs\\a.txt"), bytesOf(md5Of(bytesOf("alpha")))});
    const Bytes one = cat({header(1), good});
    // 8 units of "configs\" and 1017 more make 1025, one over the limit.
    Bytes tooLong = cat({header(1), record(u"configs\\" + std::u16string(1017, u'x'), bytesOf("alpha"))});
    Bytes payloadOverLimit = cat({header(1), pathAndDigest});
    // The error must be the size and not a truncated bundle, so the limit is checked before the
    // payload bytes are asked for.
    putU32(payloadOverLimit, kRecoveryMaxPayload + 1);  // and no payload behind it
    Bytes payloadCut = cat({header(1), pathAndDigest});
    // Announces 100 bytes, of which the resize below supplies 10.
    putU32(payloadCut, 100);
    payloadCut.resize(payloadCut.size() + 10);
    Bytes pathCut = header(1);
    // Announces 10 units, 20 bytes, of which only 4 bytes follow.
    putU32(pathCut, 10);
    pathCut.resize(pathCut.size() + 4);
    Bytes countOnly = header(1);
    // Keeps the magic and the version and drops the count.
    countOnly.resize(8);
    Bytes oneByteLess = one;
    // The lost byte belongs to the payload, whose length field still counts it, so the bundle is
    // reported as truncated before zlib sees the stream.
    oneByteLess.pop_back();
    Bytes oneByteMore = one;
    oneByteMore.push_back(0);

    struct Case {
        const char* what;
        Bytes bundle;
        const char* error;
    };
    const Case cases[] = {
        {"nothing", {}, "embedded recovery bundle truncated"},
        {"part of the magic", bytesOf("VPR"), "embedded recovery bundle truncated"},
        {"other magic", cat({header(1, 24, "VPR2"), good}), "unsupported embedded recovery bundle"},
        {"magic alone", bytesOf("VPR1"), "embedded recovery bundle truncated"},
        {"version 25", cat({header(1, 25), good}), "unsupported embedded recovery bundle"},
        {"no count", countOnly, "embedded recovery bundle truncated"},
        {"header alone, count 0", header(0), "invalid embedded recovery file count"},
        {"count 4097", cat({header(4097), good}), "invalid embedded recovery file count"},
        {"fewer records than counted", cat({header(2), good}), "embedded recovery bundle truncated"},
        {"path of 0 units", cat({header(1), record(u"", md5Of({}), deflateZlib(Bytes{}))}),
         "invalid recovery path length"},
        {"path of 1025 units", tooLong, "invalid recovery path length"},
        {"path cut short", pathCut, "embedded recovery bundle truncated"},
        {"zero unit in the path", cat({header(1), record(std::u16string(u"configs\\a\0b", 11), bytesOf("a"))}),
         "invalid recovery path"},
        {"path leaving the folder", cat({header(1), record(u"configs\\..\\..\\x", bytesOf("a"))}),
         "unsafe virtual path component"},
        {"absolute path", cat({header(1), record(u"\\configs\\a", bytesOf("a"))}),
         "absolute/UNC virtual path is forbidden"},
        {"device name", cat({header(1), record(u"configs\\con.txt", bytesOf("a"))}),
         "reserved Windows device name in virtual path"},
        {"other archive", cat({header(1), record(u"data\\a.txt", bytesOf("a"))}), "unexpected recovery archive"},
        {"archive name alone", cat({header(1), record(u"configs", bytesOf("a"))}), "unexpected recovery archive"},
        {"longer archive name", cat({header(1), record(u"configsx\\a.txt", bytesOf("a"))}),
         "unexpected recovery archive"},
        {"defect in a later record", cat({header(2), good, record(u"data\\b.txt", bytesOf("b"))}),
         "unexpected recovery archive"},
        {"paths differing in case only",
         cat({header(2), record(u"configs\\ui\\A.txt", bytesOf("a")), record(u"CONFIGS/UI/a.TXT", bytesOf("b"))}),
         "duplicate recovery path"},
        {"lower-case digest",
         cat({header(1), record(u"configs\\a.txt", toUtf8(asciiLower(LegacyFormat::md5Hex(bytesOf("a")))), deflateZlib(bytesOf("a")))}),
         "invalid recovery MD5"},
        {"digest cut short", cat({header(1), pathField(u"configs\\a.txt"), bytesOf("0123456789")}),
         "embedded recovery bundle truncated"},
        {"payload length over 32 MiB", payloadOverLimit, "recovery payload too large"},
        {"payload cut short", payloadCut, "embedded recovery bundle truncated"},
        {"empty payload", cat({header(1), record(u"configs\\a.txt", md5Of({}), Bytes{})}), "zlib stream too short"},
        {"payload not zlib", cat({header(1), record(u"configs\\a.txt", md5Of({}), bytesOf("0123456789"))}),
         "unsupported zlib compression method"},
        {"digest of other bytes", cat({header(1), record(u"configs\\a.txt", md5Of(bytesOf("b")), deflateZlib(bytesOf("a")))}),
         "embedded recovery payload MD5 mismatch"},
        {"one byte more", oneByteMore, "unexpected recovery bundle trailing data"},
        {"one byte less", oneByteLess, "embedded recovery bundle truncated"},
    };
    // A failed expectation does not end the loop, so one run reports every wrong message under its
    // label.
    for (const auto& c : cases) EXPECT_EQ(parseError(c.bundle), c.error) << c.what;
}

TEST(RecoveryBundle, SizeLimitsHoldToTheByte) {
    // The limit applies to the unpacked size. Streams of zeros reach it with a small payload, so
    // the payload limit stays out of the way.
    const std::size_t member = kRecoveryMaxMemberSize;
    EXPECT_EQ(parseRecoveryBundle(cat({header(1), zeroRecord(u"configs\\big", member)})).members[0].data.size(),
              member);
    // The limit already stops the unpacking, so the error comes from zlib and not from a later
    // check of the member.
    EXPECT_EQ(parseError(cat({header(1), zeroRecord(u"configs\\big", member + 1)})), "zlib output limit exceeded");
    // Two largest members reach the total exactly; one byte more is too much.
    EXPECT_EQ(parseError(cat({header(3), zeroRecord(u"configs\\a", member), zeroRecord(u"configs\\b", member),
                              zeroRecord(u"surfaces\\c", 1)})),
              "recovery bundle too large");
}

TEST(RecoveryBundle, EmbeddedBundleHoldsTheRecoverySources) {
    const std::filesystem::path sources = VORNELA_RECOVERY_SOURCES_DIR;
    std::vector<std::pair<std::wstring, Bytes>> expected;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(sources)) {
        if (!entry.is_regular_file()) continue;
        std::wstring path = platform::widePath(entry.path().lexically_relative(sources));
        // Bundle paths come back with backslashes, while the relative path has the separators of
        // the platform.
        std::replace(path.begin(), path.end(), L'/', L'\\');
        expected.emplace_back(path, readAllBytes(entry.path()));
    }
    // Directory iteration has no fixed order. Sorting by path gives the order in which the
    // embedded bundle must hold its members, since the loop below compares them index by index.
    std::sort(expected.begin(), expected.end());
    // Without this, an empty source folder and an empty bundle would agree and the test would
    // check nothing.
    ASSERT_FALSE(expected.empty());

    const RecoveryBundle bundle = loadRecoveryBundle();
    // Has to stop the test on a mismatch, as the loop indexes both lists by the expected size.
    ASSERT_EQ(bundle.members.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(bundle.members[i].path, expected[i].first);
        EXPECT_EQ(bundle.members[i].data, expected[i].second) << toUtf8(expected[i].first);
    }
}

TEST(RecoveryBundle, AMissingResourceIsReported) {
    const platform::ResourceBytes none = platform::resourceBytes(4242);
    EXPECT_EQ(none.state, platform::ResourceState::Missing);
    // Which of the two codes Windows sets depends on whether the module has other resources of
    // that type. The code is read before the next resource call, which could replace it.
    EXPECT_TRUE(platform::lastError() == platform::kErrorResourceNameNotFound ||
                platform::lastError() == platform::kErrorResourceTypeNotFound);
    EXPECT_EQ(errorOf([] { loadRecoveryBundle(4242); }), "embedded PCK recovery resource missing");
}

}  // namespace
