/*
 * Exercises the PCK reader through its public calls and pins down both the bytes it returns and
 * the text of its errors. Most tests describe members to a PckBuilder, write the resulting image
 * into a TempDir, open it and compare what comes back with the bytes the builder was given. The
 * order matters: members go in first, then a test may alter records or dataPos by hand, and
 * build() comes last, before writeImage puts the image on disk. Failures are compared as whole
 * strings through errorOf, which yields "no error" when nothing is thrown, so rewording a message
 * breaks tests here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/little_endian.h"
#include "core/text.h"
#include "core/zlib.h"
#include "pck/pck_archive.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/std_filesystem.h"
#include "platform/text.h"
#include "support/error_of.h"
#include "support/fault_guard.h"
#include "support/pck_image.h"
#include "support/temp_dir.h"

namespace {

TEST(PckFormat, PartPathsAndOffsetMapping) {
    // Part 0 is the path as given, part 1 takes .pkx, and part n from 2 on takes .pkx followed by
    // n - 1, so part 12 is .pkx11. Only an extension of the last path component is replaced: the
    // dot in game.v2 or dir.v2 is left alone, and a file named just .pck counts as having no
    // extension, so the suffix is appended.
    const std::pair<std::pair<std::wstring, int>, std::wstring> names[] = {
        {{L"element/configs.pck", 0}, L"element/configs.pck"},
        {{L"element/configs.pck", 1}, L"element/configs.pkx"},
        {{L"element/configs.pck", 2}, L"element/configs.pkx1"},
        {{L"element/configs.pck", 12}, L"element/configs.pkx11"},
        {{L"C:\\game.v2\\element\\surfaces.PCK", 1}, L"C:\\game.v2\\element\\surfaces.pkx"},
        {{L"dir.v2/archive", 1}, L"dir.v2/archive.pkx"},
        {{L"dir/.pck", 2}, L"dir/.pck.pkx1"},
    };
    for (const auto& [in, expected] : names) EXPECT_EQ(pckPartPath(in.first, in.second), expected);

    struct Case {
        std::int64_t offset, part, local;
    };
    // The first part holds 0x7FFFFF00 bytes and each later one here 0xFFFFFE00. The pairs sit on
    // either side of a boundary: 0x7FFFFEFF is the last byte of part 0 and 0x7FFFFF00 the first of
    // part 1. In the last case the first part and five full later ones are skipped, which leaves
    // byte 17 of part 6.
    const Case cases[] = {
        {0, 0, 0},
        {0x7FFFFEFF, 0, 0x7FFFFEFF},
        {0x7FFFFF00, 1, 0},
        {0x7FFFFF00 + 0xFFFFFDFFll, 1, 0xFFFFFDFF},
        {0x7FFFFF00 + 0xFFFFFE00ll, 2, 0},
        {0x7FFFFF00 + 5 * 0xFFFFFE00ll + 17, 6, 17},
    };
    for (const Case& c : cases) {
        const PckPartPosition where = pckPartPosition(c.offset);
        EXPECT_EQ(where.part, c.part) << c.offset;
        EXPECT_EQ(where.local, c.local) << c.offset;
        // The two mappings must be inverses, or a part's base would disagree with the offsets that
        // are routed to it.
        EXPECT_EQ(pckPartBase(where.part) + where.local, c.offset);
    }
}

TEST(PckFormat, ParsesKeysLikeTheStandardConversion) {
    // Leading blanks, a 0x prefix in either case, a minus sign and trailing text are accepted. The
    // number is parsed in 64 bits and only its low 32 are kept: 4294967297 is 2^32 + 1 and gives
    // 1, and -1 wraps to all ones.
    const std::pair<std::wstring, std::uint32_t> good[] = {
        {L"3141592653", 3141592653u}, {L" \t1732050807 ", 1732050807u}, {L"0x80000001", 0x80000001u},
        {L"0XfF", 0xFF},              {L"4294967297", 1u},               {L"0x1FFFFFFFF", 0xFFFFFFFFu},
        {L"-1", 0xFFFFFFFFu},         {L"12abc", 12u},
    };
    for (const auto& [text, value] : good) EXPECT_EQ(parsePckKey(text), value) << toUtf8(text);
    // Text without a digit to convert is refused rather than read as zero. That includes a bare 0x
    // and 0xZZ, where the leading 0 does not count as a number of its own.
    for (const std::wstring bad : {L"", L"   ", L"0x", L"key", L"0xZZ"}) {
        EXPECT_THROW(parsePckKey(bad), std::invalid_argument);
        EXPECT_EQ(errorOf([&] { parsePckKey(bad); }), "invalid stoull argument");
    }
    // Both texts are 2^64, the first value that does not fit in 64 bits. Range is judged at that
    // width, which is why larger than 32-bit keys above wrap while these throw.
    EXPECT_THROW(parsePckKey(L"18446744073709551616"), std::out_of_range);
    EXPECT_EQ(errorOf([] { parsePckKey(L"0x10000000000000000"); }), "stoull argument out of range");
}

TEST(PckFormat, FileErrorTextCarriesPathCodeAndHint) {
    const std::wstring path = L"element/конфиг.pck";
    // Codes 32 and 5 are the Win32 sharing violation and access denied errors, and each adds its
    // own hint after a semicolon. Code 2 has none, so its message ends at the closing bracket. The
    // wide path must come out as UTF-8.
    EXPECT_EQ(errorOf([&] { throwPckFileError("cannot open PCK part", path, 32); }),
              "cannot open PCK part: element/конфиг.pck (Win32=32); file is in use; close the game or restart the "
              "launcher");
    EXPECT_EQ(errorOf([&] { throwPckFileError("cannot create PCK part", path, 5); }),
              "cannot create PCK part: element/конфиг.pck (Win32=5); access denied; check file permissions and "
              "read-only attributes");
    EXPECT_EQ(errorOf([&] { throwPckFileError("cannot open PCK part", path, 2); }),
              "cannot open PCK part: element/конфиг.pck (Win32=2)");
}

// Record and tail fields go through these; a field that ends past the buffer
// (or starts so far out that at + width wraps) is refused, one that ends at
// its last byte is not.
TEST(PckFormat, LittleEndianFieldsStopAtTheBufferEnd) {
    Bytes b{1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(readLe16(b, 0), 0x0201u);
    // Bytes 5 to 8 are the last four of the nine, so this read ends exactly at the buffer end and
    // must succeed.
    EXPECT_EQ(readLe32(b, 5), 0x09080706u);
    EXPECT_EQ(readLe64(b, 1), 0x0908070605040302u);
    struct Case {
        std::size_t at, width;
    };
    // 6 + 4 is 10, one past the nine bytes. SIZE_MAX + 8 wraps to 7 and SIZE_MAX - 1 + 4 wraps to
    // 2, both of which a check on the plain sum would let through.
    for (const Case c : {Case{6, 4}, Case{8, 2}, Case{9, 2}, Case{10, 1}, Case{SIZE_MAX, 8}, Case{SIZE_MAX - 1, 4}}) {
        EXPECT_EQ(errorOf([&] { readLe(b, c.at, c.width); }), "binary read out of range") << c.at << "+" << c.width;
        EXPECT_EQ(errorOf([&] { writeLe(b, c.at, c.width, 0); }), "binary write out of range") << c.at;
    }
    // A refused write must not have stored part of its value, so the range has to be checked
    // before the first byte is touched.
    EXPECT_EQ(b, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    writeLe32(b, 5, 0xA1B2C3D4);
    writeLe16(b, 0, 0xBEEF);
    EXPECT_EQ(b, (Bytes{0xEF, 0xBE, 3, 4, 5, 0xD4, 0xC3, 0xB2, 0xA1}));
    Bytes out;
    appendLe(out, 3, 0xFF112233);  // only the low bytes
    appendLe(out, 8, 0x8000000000000001);
    EXPECT_EQ(out, (Bytes{0x33, 0x22, 0x11, 1, 0, 0, 0, 0, 0, 0, 0x80}));
    EXPECT_EQ(loadLe(out.data(), 3), 0x112233u);
    // The eight-byte value starts at offset 3, so the load has to work on an unaligned address.
    EXPECT_EQ(load64le(out.data() + 3), 0x8000000000000001u);
}

// The parameter is the archive version, which sets the record layout the builder writes and the
// reader expects.
class PckReadVersion : public ::testing::TestWithParam<int> {};

TEST_P(PckReadVersion, ReadsPlainAndZlibRecordsAndEveryStorageForm) {
    TempDir dir;
    const std::wstring path = dir.file(L"configs.pck");
    const Bytes text = bytesOf(std::string(3000, 'a') + "tail of a compressible member");
    const Bytes raw = pattern(500, 3);
    PckBuilder b(GetParam());
    // Data compression and record form are varied separately, so a packed record can describe raw
    // data and the other way round. Names mix both slashes, upper case and GBK text outside ASCII,
    // and one member is empty.
    b.member(gbk(L"configs\\Compressed.txt"), text, true, false)
        .member(gbk(L"Configs/raw.bin"), raw, false, true)
        .member(gbk(L"数据\\空.txt"), Bytes{}, false, true)
        .member("configs\\big.bin", pattern(70000, 9), true, true)
        .build();
    writeImage(path, b.image);

    const auto archive = openDefault(path);
    EXPECT_EQ(archive->version(), GetParam());
    EXPECT_EQ(archive->length(), b.image.length);
    EXPECT_EQ(archive->tableOffset(), b.image.tableOffset);
    // In an archive that has just been opened, member data ends where the table begins.
    EXPECT_EQ(archive->dataEnd(), b.image.tableOffset);
    EXPECT_FALSE(archive->writable());
    // Paths are listed in table order with their case kept, but forward slashes become
    // backslashes: Configs/raw.bin was stored and Configs\raw.bin is reported.
    EXPECT_EQ(archive->entryPaths(), (std::vector<std::wstring>{L"configs\\Compressed.txt", L"Configs\\raw.bin",
                                                                 L"数据\\空.txt", L"configs\\big.bin"}));
    const PckEntry* compressed = archive->find(L"configs/compressed.txt");
    ASSERT_NE(compressed, nullptr);
    // The reader takes data to be compressed when fewer bytes are stored than the size. Without
    // this check a member that failed to shrink would be returned as is, and the inflating path
    // would go untested.
    EXPECT_LT(compressed->storedLength, compressed->size);
    // This is the length of the plain record, which is 12 bytes longer in version 3 than in
    // version 2.
    EXPECT_EQ(compressed->recordLength, GetParam() == 3 ? 288 : 276);
    EXPECT_FALSE(compressed->modified);
    // The name field has to be reproducible as the original GBK bytes, not merely as an equal wide
    // string.
    EXPECT_EQ(pckNameField(*compressed, GetParam()), nameFieldOf(gbk(L"configs\\Compressed.txt")));
    EXPECT_EQ(archive->readEntry(*compressed), text);

    const PckEntry* rawEntry = archive->find(L"configs\\RAW.bin");
    ASSERT_NE(rawEntry, nullptr);
    EXPECT_EQ(copyOf(rawEntry->storedRecord), b.records[1]);  // kept byte for byte for the writer
    EXPECT_EQ(archive->readEntry(*rawEntry), raw);
    ASSERT_NE(archive->find(L"数据/空.txt"), nullptr);
    EXPECT_EQ(archive->readEntry(*archive->find(L"数据/空.txt")), Bytes{});
    EXPECT_EQ(archive->readEntry(*archive->find(L"configs\\big.bin")), pattern(70000, 9));
    EXPECT_EQ(archive->find(L"configs\\missing.txt"), nullptr);
}

TEST_P(PckReadVersion, StoredLengthAtOrAboveSizeIsReturnedAsStored) {
    TempDir dir;
    const std::wstring path = dir.file(L"a.pck");
    PckBuilder b(GetParam());
    // Bytes that would not inflate: any attempt to decode them fails the test.
    b.member("same.bin", pattern(64, 1)).member("larger.bin", pattern(80, 2));
    // Stored length above size is not taken for a plain record, so it comes zlib-compressed.
    b.records[1] = deflateZlib(
        PckBuilder::plainRecord(GetParam(), "larger.bin", static_cast<std::uint64_t>(b.dataPos - 80), 10, 80));
    b.build();
    writeImage(path, b.image);
    const auto archive = openDefault(path);
    EXPECT_EQ(archive->readEntry(*archive->find(L"same.bin")), pattern(64, 1));
    EXPECT_EQ(archive->readEntry(*archive->find(L"larger.bin")), pattern(80, 2));
}

INSTANTIATE_TEST_SUITE_P(Pck, PckReadVersion, ::testing::Values(2, 3));

// Verification reads members a piece at a time; it must see what readEntry
// sees, bytes and refusals alike.
TEST(PckPieces, MembersReadInPiecesMatchTheWholeReadAndItsErrors) {
    TempDir dir;
    const std::wstring path = dir.file(L"models.pck");
    PckBuilder b(3);
    // This is 2.5 MiB and 17 bytes. With pieces of at most 1 MiB it takes three or more, and the
    // odd 17 bytes keep the last one from ending on a round boundary.
    b.member("raw.bin", pattern(2621440 + 17, 1))  // several read pieces
        .member("text.txt", bytesOf(std::string(3000, 'a') + "end"), true)
        .member("windows.bin", pattern(200000, 2), true)  // several output windows
        .member("empty.txt", Bytes{});
    // These bytes are placed by hand because the record has to lie about them: they inflate to
    // 5000 bytes while the record claims 4000, so decoding must stop at the claimed size. dataPos
    // is moved past them before build().
    const Bytes packed = deflateZlib(bytesOf(std::string(5000, 'z')));
    b.image.pieces.emplace_back(b.dataPos, packed);
    // Decodes to more than the record's size.
    b.records.push_back(PckBuilder::plainRecord(3, "over.bin", static_cast<std::uint64_t>(b.dataPos), 4000,
                                                static_cast<std::int32_t>(packed.size())));
    // Stored shorter than its size but no zlib stream.
    b.records.push_back(PckBuilder::plainRecord(3, "garbage.bin", 12, 900, 100));
    // Past the end of the archive.
    b.records.push_back(PckBuilder::plainRecord(3, "beyond.bin", 1u << 30, 10, 10));
    b.dataPos += static_cast<std::int64_t>(packed.size());
    b.build();
    writeImage(path, b.image);

    const auto archive = openDefault(path);
    const std::pair<const char*, const char*> cases[] = {
        {"raw.bin", "no error"},
        {"text.txt", "no error"},
        {"windows.bin", "no error"},
        {"empty.txt", "no error"},
        {"over.bin", "zlib output limit exceeded"},
        {"garbage.bin", "unsupported zlib compression method"},
        {"beyond.bin", "PCK read out of bounds"},
    };
    for (const auto& [name, expected] : cases) {
        SCOPED_TRACE(name);
        // The iterator form widens one char at a time, which is enough because these names are
        // plain ASCII.
        const PckEntry* entry = archive->find(std::wstring(name, name + std::char_traits<char>::length(name)));
        ASSERT_NE(entry, nullptr);
        Bytes whole;
        const std::string wholeError = errorOf([&] { whole = archive->readEntry(*entry); });
        Bytes pieces;
        std::size_t largestPiece = 0;
        // The callback gets a pointer and a length for each piece, in order, so appending them
        // rebuilds the member. The bytes are copied out at once, so the test does not depend on
        // the buffer outliving the call.
        const std::string piecesError = errorOf([&] {
            archive->readEntryInPieces(*entry, [&](const std::uint8_t* data, std::size_t size) {
                pieces.insert(pieces.end(), data, data + size);
                largestPiece = std::max(largestPiece, size);
            });
        });
        EXPECT_EQ(wholeError, expected);
        EXPECT_EQ(piecesError, wholeError);
        // A piece may not exceed 1 MiB, which keeps memory use bounded however large the member
        // is.
        EXPECT_LE(largestPiece, std::size_t{1} << 20);
        // After a failure the pieces may already hold the part that was delivered before the
        // error, while the whole read returned nothing, so contents are compared only on success.
        if (wholeError != "no error") continue;
        EXPECT_EQ(pieces, whole);
        // The digest is taken over the decoded contents, not over the stored bytes.
        EXPECT_EQ(archive->entryMd5(*entry), LegacyFormat::md5Hex(whole));
    }
}

TEST(PckLookup, KeysIgnoreAsciiCaseSlashesAndBlanks) {
    TempDir dir;
    const std::wstring path = dir.file(L"configs.pck");
    PckBuilder b(2);
    // The nameless member must be left out of both the path list and lookup. Data/Same.TXT and
    // data\same.txt share one lookup key: both stay listed, but find returns the later one.
    b.member("configs\\foo.txt", bytesOf("foo"))
        .member("", bytesOf("nameless"), false, true)
        .member("Data/Same.TXT", bytesOf("first"))
        .member("data\\same.txt", bytesOf("second"))
        .member(gbk(L"Данные\\Файл.txt"), bytesOf("cyrillic"))
        .build();
    writeImage(path, b.image);
    const auto archive = openDefault(path);

    EXPECT_EQ(archive->entryPaths(),
              (std::vector<std::wstring>{L"configs\\foo.txt", L"Data\\Same.TXT", L"data\\same.txt", L"Данные\\Файл.txt"}));
    ASSERT_NE(archive->find(L"  /Configs/Foo.TXT \t"), nullptr);
    EXPECT_EQ(archive->readEntry(*archive->find(L"  /Configs/Foo.TXT \t")), bytesOf("foo"));
    ASSERT_NE(archive->find(L"DATA/SAME.txt"), nullptr);
    EXPECT_EQ(archive->readEntry(*archive->find(L"DATA/SAME.txt")), bytesOf("second"));
    EXPECT_EQ(archive->find(L""), nullptr);
    // Only A-Z fold: other letters must match their stored case.
    EXPECT_NE(archive->find(L"Данные/Файл.TXT"), nullptr);
    EXPECT_EQ(archive->find(L"ДАННЫЕ\\Файл.txt"), nullptr);
    EXPECT_EQ(archive->find(L"данные\\файл.txt"), nullptr);
    // Leading blanks and slashes and trailing blanks are dropped, forward slashes turn into
    // backslashes, and A-Z become lower case.
    EXPECT_EQ(pckLookupKey(L" \\\\Surfaces/Iconset/IconList_Guild.txt "), L"surfaces\\iconset\\iconlist_guild.txt");
}

TEST(PckLookup, IndexFindsEveryMemberWhileGrowingAndLaterKeysWin) {
    std::deque<PckEntry> entries;
    // The index hands back positions in entries, and the same container has to be passed to every
    // put and find. An entry is therefore appended before its key is put, with size() - 1 as its
    // position.
    PckIndex index;
    const auto pathOf = [](int i) { return L"Dir\\File" + decimal(std::int64_t{i}) + L".TXT"; };
    for (int i = 0; i < 5000; ++i) {
        entries.push_back(PckEntry{pathOf(i)});
        index.put(pckLookupKey(pathOf(i)), entries.size() - 1, entries);
    }
    EXPECT_EQ(index.size(), 5000u);
    for (int i = 0; i < 5000; ++i)
        ASSERT_EQ(index.find(pckLookupKey(L"/dir/file" + decimal(std::int64_t{i}) + L".txt"), entries),
                  static_cast<std::size_t>(i));
    EXPECT_EQ(index.find(pckLookupKey(pathOf(5000)), entries), PckIndex::npos);
    // This spelling folds to the same key as member 7. The put replaces the position instead of
    // adding a key, so the size stays at 5000 while the lookup moves from 7 to 5000.
    entries.push_back(PckEntry{L"DIR/FILE7.txt"});
    index.put(pckLookupKey(L"DIR/FILE7.txt"), entries.size() - 1, entries);
    EXPECT_EQ(index.size(), 5000u);
    EXPECT_EQ(index.find(pckLookupKey(pathOf(7)), entries), 5000u);
}

TEST(PckKeys, Version3MasksTheTableOffsetWithSignExtendedKey1) {
    // With bit 31 clear, sign and zero extension would give the same mask and the rest of the test
    // would prove nothing.
    ASSERT_NE(kKey1 & 0x80000000u, 0u);
    TempDir dir;
    PckBuilder good(3);
    good.member("a.txt", bytesOf("alpha")).build();
    writeImage(dir.file(L"good.pck"), good.image);
    // The keys go in as text here, one with blanks around it, so this also covers the parsing step
    // in front of PckArchive::open.
    const auto archive = openPckArchive(dir.file(L"good.pck"), L"3141592653", L" 1732050807 ", false);
    EXPECT_EQ(archive->tableOffset(), good.image.tableOffset);
    EXPECT_EQ(archive->readEntry(*archive->find(L"A.TXT")), bytesOf("alpha"));

    // The field as written: the zero-extended key would leave the top half set.
    const Bytes tail = good.image.pieces.back().second;
    // The masked table offset is the 64-bit field 8 bytes into the last piece of the image.
    const std::uint64_t field = readLe64(tail, 8);
    EXPECT_NE(static_cast<std::int64_t>(field ^ std::uint64_t{kKey1}), good.image.tableOffset);

    PckBuilder wrong(3);
    // An offset masked this way and unmasked with the sign-extended key has its top 32 bits
    // flipped: 0x40 would come out as 0xFFFFFFFF00000040, which is negative as a signed offset and
    // gets refused.
    wrong.zeroExtendedMask = true;
    wrong.member("a.txt", bytesOf("alpha")).build();
    writeImage(dir.file(L"wrong.pck"), wrong.image);
    EXPECT_EQ(errorOf([&] { openDefault(dir.file(L"wrong.pck")); }), "invalid PCK table offset");

    // Wrong keys do not read the table.
    EXPECT_EQ(errorOf([&] { PckArchive::open(dir.file(L"good.pck"), 1, kKey2, false); }), "invalid PCK table offset");
    // With the right first key the table offset is accepted, so a wrong second key only shows up
    // later, when the entry sizes are checked.
    EXPECT_EQ(errorOf([&] { PckArchive::open(dir.file(L"good.pck"), static_cast<std::int32_t>(kKey1), 7, false); }),
              "PCK entry size mismatch");
}

TEST(PckParts, MemberSpanningPckAndPkxIsReadWhole) {
    TempDir dir;
    const std::wstring path = dir.file(L"surfaces.pck");
    PckBuilder b(3);
    b.member("head.txt", bytesOf("head"));
    // The next member starts 1000 bytes before the end of the first part, so 1000 of its 5000
    // bytes land in the .pck and the other 4000 in the .pkx.
    b.dataPos = kPckFirstPartCapacity - 1000;  // sparse gap up to the boundary
    const Bytes spanning = pattern(5000, 4);
    b.member("span.bin", spanning, false, true).member("after.bin", pattern(300, 5), true).build();
    writeImage(path, b.image);
    std::error_code ec;
    // The first part must be filled to its exact capacity, since offsets in the second part are
    // counted from there.
    ASSERT_EQ(std::filesystem::file_size(platform::fsPath(path), ec), static_cast<std::uintmax_t>(kPckFirstPartCapacity));

    const auto archive = openDefault(path);
    ASSERT_EQ(archive->parts().size(), 2u);
    EXPECT_EQ(archive->parts()[1].path, pckPartPath(path, 1));
    EXPECT_EQ(archive->parts()[1].number, 1);
    EXPECT_EQ(archive->length(), b.image.length);
    EXPECT_EQ(archive->readEntry(*archive->find(L"span.bin")), spanning);
    EXPECT_EQ(archive->readEntry(*archive->find(L"after.bin")), pattern(300, 5));
    EXPECT_EQ(archive->readEntry(*archive->find(L"head.txt")), bytesOf("head"));
    // The range covers the last two bytes of one part and the first two of the next. The member
    // begins 1000 bytes before the boundary, so these are its bytes 998 to 1001.
    EXPECT_EQ(archive->readRange(kPckFirstPartCapacity - 2, 4),
              Bytes(spanning.begin() + 998, spanning.begin() + 1002));
}

TEST(PckParts, PartsStopAtTheFirstMissingNumber) {
    TempDir dir;
    const std::wstring path = dir.file(L"configs.pck");
    PckBuilder b(2);
    b.member("x.txt", bytesOf("x")).build();
    writeImage(path, b.image);
    // Parts 1 and 3 exist and part 2 does not. The search ends at the gap, so part 3 is ignored,
    // and the empty part 1 is counted without adding to the length.
    writeAllBytes(platform::fsPath(pckPartPath(path, 1)), Bytes{});
    writeAllBytes(platform::fsPath(pckPartPath(path, 3)), bytesOf("not a part of this archive"));
    {
        const auto archive = openDefault(path);
        EXPECT_EQ(archive->parts().size(), 2u);
        EXPECT_EQ(archive->length(), b.image.length);
    }
    // The archive above goes out of scope first, so no handle is open when the file is removed.
    // The .pkx files that remain do not make an archive without the .pck.
    std::filesystem::remove(platform::fsPath(path));
    EXPECT_EQ(errorOf([&] { openDefault(path); }), "PCK archive not found");
}

TEST(PckParts, SnapshotReadsAnEarlierTableInsideALongerArchive) {
    TempDir dir;
    const std::wstring path = dir.file(L"configs.pck");
    PckBuilder older(2);
    older.member("old.txt", bytesOf("old")).build();
    Bytes file = older.image.flat();
    // The length before the extra bytes is where the older archive ended. A reader finds the
    // version at the end of the archive, so passing this length as the end makes the old table
    // readable again.
    const std::int64_t snapshot = older.image.length;
    file.insert(file.end(), 100, 0xAB);  // later data that overwrote nothing
    writeAllBytes(platform::fsPath(path), file);

    EXPECT_EQ(errorOf([&] { openDefault(path); }), "unsupported PCK version");
    const auto archive = openDefault(path, false, snapshot);
    EXPECT_EQ(archive->length(), snapshot);
    EXPECT_EQ(archive->readEntry(*archive->find(L"old.txt")), bytesOf("old"));
    // The file does hold a byte at that position, but reads are bounded by the snapshot and not by
    // the file.
    EXPECT_EQ(errorOf([&] { archive->readRange(snapshot - 1, 2); }), "PCK read out of bounds");
    // A snapshot equal to the file length is in range and fails only on what it finds there. One
    // byte more is refused for its length.
    EXPECT_EQ(errorOf([&] { openDefault(path, false, static_cast<std::int64_t>(file.size())); }),
              "unsupported PCK version");
    EXPECT_EQ(errorOf([&] { openDefault(path, false, static_cast<std::int64_t>(file.size()) + 1); }),
              "PCK snapshot exceeds file length");
}

TEST(PckDamage, RecordsThatDecodeTooShortOrTooLong) {
    // A zlib record whose plain form is below the minimum, or above 4096 bytes.
    for (const auto& [plainSize, error] : {std::pair<std::size_t, std::string>{271, "short PCK entry"},
                                           std::pair<std::size_t, std::string>{4097, "zlib output limit exceeded"}}) {
        TempDir dir;
        PckBuilder b(2);
        b.member("x.txt", bytesOf("x"));
        Bytes plain = b.records[0];
        // The record is cut to 271 bytes or padded with zeros to 4097, one step outside the
        // accepted range on either side.
        plain.resize(plainSize, 0);
        b.records[0] = deflateZlib(plain);
        b.build();
        writeImage(dir.file(L"a.pck"), b.image);
        EXPECT_EQ(errorOf([&] { openDefault(dir.file(L"a.pck")); }), error) << plainSize;
    }
    // 4096 is the largest record accepted, 272 the smallest plain one; the excess is ignored.
    for (const std::size_t plainSize : {std::size_t{272}, std::size_t{4096}}) {
        TempDir dir;
        PckBuilder b(2);
        b.member("x.txt", bytesOf("xyz"));
        // These records stay uncompressed. Cutting to 272 drops the last four of the 276 bytes a
        // version 2 record normally has, and 4096 is reached with zero padding. The member must
        // still be found and read.
        b.records[0].resize(plainSize, 0);
        b.build();
        writeImage(dir.file(L"a.pck"), b.image);
        const auto archive = openDefault(dir.file(L"a.pck"));
        EXPECT_EQ(archive->find(L"x.txt")->recordLength, static_cast<std::int32_t>(plainSize));
        EXPECT_EQ(archive->readEntry(*archive->find(L"x.txt")), bytesOf("xyz"));
    }
}

TEST(PckDamage, FailedSystemCallsAreNamed) {
    TempDir dir;
    const std::wstring path = dir.file(L"a.pck");
    PckBuilder b(2);
    b.member("x.txt", bytesOf("x")).build();
    writeImage(path, b.image);
    // Size and read failures name only the system call, while a failed open goes through the
    // message with path, code and hint.
    const std::pair<platform::FileOp, std::string> cases[] = {
        {platform::FileOp::Size, "GetFileSizeEx failed"},
        {platform::FileOp::Read, "ReadFile failed"},
        {platform::FileOp::Open, "cannot open PCK part: " + toUtf8(path) + " (Win32=5); access denied; check file "
                                 "permissions and read-only attributes"},
    };
    for (const auto& [op, error] : cases) {
        // The guard lives for one pass of the loop, so each open meets a single kind of failing
        // call.
        FaultGuard fault(failEvery(op, platform::kErrorAccessDenied));
        EXPECT_EQ(errorOf([&] { openDefault(path); }), error);
    }
}

TEST(PckSharing, ReadOnlyOpenLeavesFilesUnchangedAndLetsOthersWrite) {
    TempDir dir;
    const std::wstring path = dir.file(L"configs.pck");
    PckBuilder b(2);
    b.member("a.txt", pattern(5000, 1), true).member("b.txt", pattern(100, 2), false, true).build();
    writeImage(path, b.image);
    writeAllBytes(platform::fsPath(pckPartPath(path, 1)), Bytes{});
    // Taken before any open, so that a change made merely by opening, even for writing, would show
    // in the comparison after all handles are closed.
    const Bytes before = readAllBytes(platform::fsPath(path));
    {
        const auto archive = openDefault(path);
        for (const std::wstring& name : archive->entryPaths()) archive->readEntry(*archive->find(name));
        // A reader does not lock out a writer, nor another reader.
        const auto writer = openDefault(path, true);
        EXPECT_TRUE(writer->writable());
        EXPECT_NE(openDefault(path), nullptr);
    }
    EXPECT_EQ(readAllBytes(platform::fsPath(path)), before);
    EXPECT_EQ(readAllBytes(platform::fsPath(pckPartPath(path, 1))), Bytes{});
}

TEST(PckSharing, SecondWriterIsRefusedWithTheInUseHint) {
    TempDir dir;
    const std::wstring path = dir.file(L"configs.pck");
    PckBuilder b(3);
    b.member("a.txt", bytesOf("a")).build();
    writeImage(path, b.image);
    // The writer has to stay alive to the end of the test, because it is the open handle that
    // shuts out the second one.
    const auto writer = openDefault(path, true);
    EXPECT_EQ(errorOf([&] { openDefault(path, true); }),
              "cannot open PCK part: " + toUtf8(path) +
                  " (Win32=32); file is in use; close the game or restart the launcher");
    // Readers still get in while the writer holds the archive.
    const auto reader = openDefault(path);
    EXPECT_EQ(reader->readEntry(*reader->find(L"a.txt")), bytesOf("a"));
}

}  // namespace
