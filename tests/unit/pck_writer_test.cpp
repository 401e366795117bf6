/*
 * Exercises writing to PCK archives, versions 2 and 3, on real files in temporary directories. The
 * usual path is to build an image, write it out, open it for writing, put members, save the table,
 * and reopen it to check that the file and not the object's memory holds the result. Puts place
 * member data and saveFileTable() then writes the table behind it, so offsets, dataEnd() and file
 * bytes are compared at both stages. Refusals and injected faults are checked by exact error text
 * and by what is left on disk. Fault guards and recorders act only while in scope, so their
 * position among the calls matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/little_endian.h"
#include "core/text.h"
#include "core/zlib.h"
#include "pck/pck_archive.h"
#include "pck/pck_journal.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/std_filesystem.h"
#include "platform/text.h"
#include "support/error_of.h"
#include "support/fault_guard.h"
#include "support/pck_image.h"
#include "support/temp_dir.h"

namespace {

Bytes fileBytes(const std::wstring& path) { return readAllBytes(platform::fsPath(path)); }

std::uintmax_t fileSizeOf(const std::wstring& path) { return std::filesystem::file_size(platform::fsPath(path)); }

// The caller must keep at + n within b.size(): nothing is checked here, and an iterator past the
// end is undefined behaviour. The tail checks meet this by subtracting the tail's length from the
// file's own size.
Bytes slice(const Bytes& b, std::size_t at, std::size_t n) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
}

// A small archive as the game's tools leave it: a compressed member behind a
// zlib record, two raw members behind plain records, the last one with bytes
// after the terminating zero of its name.
PckBuilder gameArchive(int version) {
    // The three members differ in how data and record are stored, so a writer that treats them all
    // alike shows up. Their order counts too: tests index entries() and records with 0, 1 and 2 in
    // the order given here.
    PckBuilder b(version);
    b.member(gbk(L"Configs\\Compressed.txt"), bytesOf(std::string(3000, 'c')), true, true)
        .member("Configs/Raw.bin", pattern(400, 1))
        .member("configs\\other.bin", pattern(100, 2));
    // Byte 200 lies in the 260-byte name field, far behind the end of this short name. The decoded
    // path cannot carry it, so a record rebuilt from the path would lose it. It is set before
    // build(), which puts the records into the image.
    b.records[2][200] = 0x5A;
    b.build();
    return b;
}

// Counts file operations while alive, and fails the `failAt`-th one of kind
// `failOp` (1-based) with access denied.
struct OpRecorder {
    // The operations in the order they came. Being declared before the guard, it exists before the
    // first callback and outlives the last one.
    std::vector<platform::FileOp> seen;
    platform::FileOp failOp = platform::FileOp::Open;
    int failAt = 0;
    // The callback keeps a pointer to this object, so a recorder has to stay where it was created.
    // As the last member, the guard is set up after the fields it reads and is torn down before
    // them.
    FaultGuard guard{[this](platform::FileOp op, const std::wstring&) -> std::uint32_t {
        // Recorded before the count below, so the current operation is included. With failOp Write
        // and failAt 2, the first write counts 1 and passes, the second counts 2 and is denied,
        // the third counts 3 and passes again. With failAt 0 nothing is denied.
        seen.push_back(op);
        if (failAt > 0 && op == failOp && std::count(seen.begin(), seen.end(), op) == failAt)
            return platform::kErrorAccessDenied;
        // Zero lets the operation go ahead; another value is the Win32 error it fails with.
        return 0;
    }};
    int count(platform::FileOp op) const { return static_cast<int>(std::count(seen.begin(), seen.end(), op)); }
};

// Holds no state of its own: the parameter is the PCK version, and a test body picks the sizes and
// layouts that depend on it.
class PckWriteVersion : public ::testing::TestWithParam<int> {};

TEST_P(PckWriteVersion, SavedArchiveReadsBackWithUntouchedRecordsKeptByteForByte) {
    const int version = GetParam();
    TempDir dir;
    const std::wstring path = dir.file(L"configs.pck");
    const PckBuilder b = gameArchive(version);
    writeImage(path, b.image);
    {
        const auto archive = openDefault(path, true);
        // putEntry() returns true for a new member and false when it replaces one. The second call
        // finds Configs/Raw.bin in spite of the leading space, the other case and the other slash,
        // so a lookup has to normalise both sides the same way.
        EXPECT_TRUE(archive->putEntry(L"Surfaces/Iconset/IconList_Guild.txt", pattern(700, 3)));
        EXPECT_FALSE(archive->putEntry(L" CONFIGS\\raw.bin", pattern(900, 4)));
        EXPECT_TRUE(archive->dirty());
        // Reads before the save see the new bytes at once.
        EXPECT_EQ(archive->readEntry(*archive->find(L"configs/raw.bin")), pattern(900, 4));
        archive->saveFileTable(true);
        EXPECT_FALSE(archive->dirty());
        // The table goes directly behind the member data, with no gap. The next two checks tie
        // length() to the file on disk, which holds only while the archive fits in one part.
        EXPECT_EQ(archive->tableOffset(), archive->dataEnd());
        EXPECT_EQ(archive->length(), static_cast<std::int64_t>(fileSizeOf(path)));
    }

    const auto archive = openDefault(path);
    // Members keep their order and a new one goes last. An existing path keeps its case but shows
    // backslashes, while the new one is stored as normalised: lower case with backslashes.
    EXPECT_EQ(archive->entryPaths(), (std::vector<std::wstring>{L"Configs\\Compressed.txt", L"Configs\\Raw.bin",
                                                                 L"configs\\other.bin",
                                                                 L"surfaces\\iconset\\iconlist_guild.txt"}));
    EXPECT_EQ(archive->readEntry(*archive->find(L"configs\\compressed.txt")), bytesOf(std::string(3000, 'c')));
    EXPECT_EQ(archive->readEntry(*archive->find(L"configs\\raw.bin")), pattern(900, 4));
    EXPECT_EQ(archive->readEntry(*archive->find(L"configs\\other.bin")), pattern(100, 2));
    EXPECT_EQ(archive->readEntry(*archive->find(L"SURFACES/ICONSET/ICONLIST_GUILD.TXT")), pattern(700, 3));

    // Entries 0 and 2 were not touched, so their records must be the very bytes read in, including
    // the 0x5A behind the name in record 2. Entry 1 was replaced, so only its name field is
    // compared below.
    EXPECT_EQ(copyOf(archive->entries()[0].storedRecord), b.records[0]);
    EXPECT_EQ(copyOf(archive->entries()[2].storedRecord), b.records[2]);
    // The replaced member keeps its stored name, case and all.
    EXPECT_EQ(pckNameField(archive->entries()[1], version), slice(b.records[1], 0, 260));
    const PckEntry& added = archive->entries()[3];
    EXPECT_EQ(pckNameField(added, version), nameFieldOf("surfaces\\iconset\\iconlist_guild.txt"));
    // recordLength is the length of the plain record, 276 bytes in version 2 and 288 in version 3,
    // even when the bytes kept in storedRecord are the shorter compressed form.
    EXPECT_EQ(added.recordLength, version == 3 ? 288 : 276);
    EXPECT_LT(added.storedRecord.size(), static_cast<std::size_t>(added.recordLength));  // compressed

    // Length field and tail as the game's tools write them.
    const Bytes file = fileBytes(path);
    // The tail has a fixed size per version and ends the file, so it is found by counting back
    // from the end. Its last argument below is the member count: three from the builder and one
    // added.
    const std::size_t tail = version == 3 ? 288 : 280;
    EXPECT_EQ(slice(file, file.size() - tail, tail),
              PckBuilder::tailBytes(version, kKey1, static_cast<std::uint64_t>(archive->tableOffset()), 4));
    // The length field starts at byte 4, behind the signature. It is 8 bytes wide in version 3 and
    // 4 in version 2, which is why headers take 12 and 8 bytes.
    EXPECT_EQ(version == 3 ? readLe64(file, 4) : readLe32(file, 4), file.size());
    if (version == 3) {
        // Key1 has its top bit set: masked zero-extended, the offset would be wrong.
        ASSERT_NE(kKey1 & 0x80000000u, 0u);
        // The offset field starts 8 bytes into the 288-byte tail, hence 280 from the end. The key
        // is widened to 64 bits with its sign: a key of 0x80000001 would mask with
        // 0xFFFFFFFF80000001. The two checks below tell that mask from the zero-extended one.
        const std::uint64_t field = readLe64(file, file.size() - 280);
        EXPECT_EQ(field ^ 0xFFFFFFFF00000000ull ^ kKey1, static_cast<std::uint64_t>(archive->tableOffset()));
        EXPECT_NE(field ^ std::uint64_t{kKey1}, static_cast<std::uint64_t>(archive->tableOffset()));
    }
}

// Runs the parameterised tests for both versions, including those defined further down, since
// gtest pairs bodies with values when the program starts.
INSTANTIATE_TEST_SUITE_P(Pck, PckWriteVersion, ::testing::Values(2, 3));

TEST(PckWrite, EncodedRecordsDecodeToTheirFields) {
    // size and storedLength differ on purpose (1234 and 1000), so that an encoder or decoder that
    // swaps the two fields is caught.
    const auto fresh = [](const std::wstring& path, std::uint64_t offset, std::int32_t recordLength) {
        PckEntry e;
        e.path = path;
        e.offset = offset;
        e.size = 1234;
        e.storedLength = 1000;
        e.recordLength = recordLength;
        e.modified = true;
        return e;
    };
    struct Case {
        int version;
        std::uint64_t offset;
        std::int32_t recordLength;
    };
    // The edges in turn: the largest offset a 32-bit field holds, an offset that needs more than
    // 32 bits, a record length above the plain size, and one below it. Lengths are raised to the
    // minimum but not cut: 100 becomes 288 in version 3, while 4096 stays 4096.
    const Case cases[] = {{2, 0xFFFFFFFFu, 276}, {3, 0x123456789Aull, 288}, {2, 8, 4096}, {3, 12, 100}};
    for (const Case& c : cases) {
        const PckEntry e = fresh(L"configs\\a.txt", c.offset, c.recordLength);
        const Bytes stored = encodeTableRecord(e, c.version);
        const PckEntry back = decodeTableRecord(stored, c.version);
        EXPECT_EQ(back.path, L"configs\\a.txt");
        EXPECT_EQ(back.offset, c.offset);
        EXPECT_EQ(back.size, 1234);
        EXPECT_EQ(back.storedLength, 1000);
        EXPECT_EQ(back.recordLength, std::max(c.recordLength, c.version == 3 ? 288 : 276));
        EXPECT_LT(stored.size(), 100u) << "compressed, as that is shorter";
    }
    // One more than 0xFFFFFFFF, the first offset that no longer fits in version 2. It must be
    // refused, as cutting it to 32 bits would give offset 0.
    EXPECT_EQ(errorOf([&] { encodeTableRecord(fresh(L"a", 0x100000000ull, 276), 2); }), "PCK v2 offset overflow");

    // A name that does not compress: the plain record is the shorter form.
    std::string incompressible;
    // Adds two-byte characters with lead bytes 0xB0 to 0xF7 and trail bytes 0xA1 to 0xFE. The
    // steps 37 and 53 share no factor with the ranges 72 and 94, so values are spread before they
    // repeat. It stops at 258 bytes, which leaves room for a terminating zero in the 260-byte
    // field.
    for (unsigned i = 0; incompressible.size() < 258; ++i) {
        incompressible += static_cast<char>(0xB0 + (i * 37) % 0x48);
        incompressible += static_cast<char>(0xA1 + (i * 53) % 0x5E);
    }
    std::wstring incompressiblePath;
    ASSERT_TRUE(platform::cp936ToWide(incompressible, incompressiblePath));
    const Bytes plain = encodeTableRecord(fresh(incompressiblePath, 12, 288), 3);
    EXPECT_EQ(plain.size(), 288u);
    EXPECT_TRUE(looksLikePlainRecord(plain, 3));
}

TEST(PckWrite, NewMemberNamesAreStoredSoThatTheyReadBack) {
    TempDir dir;
    const std::wstring path = dir.file(L"a.pck");
    createPckArchive(path, 2, static_cast<std::int32_t>(kKey1), kKey2);
    const std::wstring full = L"configs\\" + std::wstring(252, L'n');  // 260 bytes
    const std::wstring chinese = L"数据\\新文件.txt";
    std::vector<std::wstring> accepted;
    int refused = 0;
    {
        const auto archive = openDefault(path, true);
        for (const std::wstring& name : {full, chinese}) {
            // A member's content is its own name in UTF-8, so reading back a member under the
            // wrong name cannot go unnoticed.
            EXPECT_TRUE(archive->putEntry(name, bytesOf(toUtf8(name))));
            accepted.push_back(name);
        }
        // Names of 260 Chinese bytes fill the field and do not compress: their
        // plain record would read back as a zlib one. Each must come back, or
        // be refused before a byte is written.
        std::uint32_t seed = 12345;
        // A fixed seed and 32-bit wrap-around give the same 40 names on each run. The shift drops
        // the low 16 bits, which repeat after short periods in a generator of this kind.
        const auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
        for (int i = 0; i < 40; ++i) {
            std::string bytes;
            while (bytes.size() < 260) {
                bytes += static_cast<char>(0xB0 + next() % 0x28);
                bytes += static_cast<char>(0xA1 + next() % 0x5E);
            }
            std::wstring name;
            ASSERT_TRUE(platform::cp936ToWide(bytes, name));
            // Taken anew for each name, since an accepted put moves the end. A refused one must
            // leave it where it was.
            const std::int64_t end = archive->dataEnd();
            const std::string error = errorOf([&] { archive->putEntry(name, bytesOf(toUtf8(name))); });
            if (error == "no error") {
                accepted.push_back(name);
            } else {
                EXPECT_EQ(error, "PCK path too long");
                EXPECT_EQ(archive->dataEnd(), end);
                ++refused;
            }
        }
        const Bytes before = fileBytes(path);
        // The first name is 8 + 253 = 261 bytes, one too many. The next two have nothing left once
        // spaces and separators are gone, the emoji has no code page 936 form, and the last has a
        // zero inside, which would end the stored name early. That zero is added as a separate
        // string because a literal would stop there.
        const std::pair<std::wstring, std::string> bad[] = {
            {L"configs\\" + std::wstring(253, L'n'), "PCK path too long"},
            {L"   ", "invalid PCK entry path"},
            {L"\\/\\", "invalid PCK entry path"},
            {L"emoji\\\U0001F600.txt", "invalid PCK entry path"},
            {L"nul\\a" + std::wstring(1, L'\0') + L"b", "invalid PCK entry path"},
        };
        for (const auto& [name, error] : bad) EXPECT_EQ(errorOf([&] { archive->putEntry(name, {1, 2}); }), error);
        EXPECT_EQ(fileBytes(path), before);
        archive->saveFileTable(false);
    }
    // Keeps the loop meaningful: if half or more of the 40 names were refused, reading back the
    // accepted ones would prove little.
    EXPECT_LT(refused, 20);
    const auto archive = openDefault(path);
    EXPECT_EQ(archive->entries().size(), accepted.size());
    for (const std::wstring& name : accepted) {
        const PckEntry* entry = archive->find(name);
        ASSERT_NE(entry, nullptr) << toUtf8(name);
        EXPECT_EQ(entry->path, name);
        EXPECT_EQ(archive->readEntry(*entry), bytesOf(toUtf8(name)));
    }
    // This name takes all 260 bytes of its field, so a reader has to stop at the field's end and
    // not search for a zero. Being plain ASCII, its UTF-8 and code page 936 bytes are the same.
    EXPECT_EQ(pckNameField(*archive->find(full), 2), bytesOf(toUtf8(full)));  // no terminating zero
    std::string chineseGbk;
    ASSERT_TRUE(platform::wideToCp936(chinese, chineseGbk));
    EXPECT_EQ(pckNameField(*archive->find(chinese), 2), nameFieldOf(chineseGbk));
}

TEST(PckWrite, SpaceIsReusedInPlaceOnlyWhenTheNewBytesFit) {
    TempDir dir;
    const std::wstring path = dir.file(L"a.pck");
    const PckBuilder b = gameArchive(3);
    writeImage(path, b.image);
    const Bytes original = b.image.flat();
    const auto archive = openDefault(path, true);
    const std::int64_t tableOffset = archive->tableOffset();
    // The reference is used only while existing members are replaced. Once new.bin is added the
    // test calls find() again, so it does not rely on entries staying in place when the list
    // grows.
    const PckEntry& raw = *archive->find(L"configs\\raw.bin");
    const std::uint64_t rawOffset = raw.offset;

    // Same size and smaller: in place, old bytes past the new end stay.
    EXPECT_FALSE(archive->putEntry(L"configs\\raw.bin", pattern(400, 7)));
    EXPECT_EQ(raw.offset, rawOffset);
    // This put also shrinks the space the member counts as its own from 400 to 10 bytes. That is
    // why 11 bytes no longer fit further down, although 400 were there at first.
    EXPECT_FALSE(archive->putEntry(L"configs\\raw.bin", pattern(10, 8)));
    EXPECT_EQ(raw.offset, rawOffset);
    EXPECT_EQ(archive->dataEnd(), tableOffset);
    EXPECT_EQ(archive->readRange(static_cast<std::int64_t>(rawOffset) + 10, 390), slice(pattern(400, 7), 10, 390));
    // Larger than the space it had (10 bytes now): appended where the table was.
    EXPECT_FALSE(archive->putEntry(L"configs\\raw.bin", pattern(11, 9)));
    EXPECT_EQ(raw.offset, static_cast<std::uint64_t>(tableOffset));
    EXPECT_EQ(archive->dataEnd(), tableOffset + 11);
    // A second put before the save reuses the appended space.
    EXPECT_TRUE(archive->putEntry(L"new.bin", pattern(50, 10)));
    // 30 bytes go into the 50 just appended at tableOffset + 11. dataEnd() stays at 11 + 50 = 61
    // bytes past the old table offset and does not drop to 41: space given out is not taken back.
    EXPECT_FALSE(archive->putEntry(L"new.bin", pattern(30, 11)));
    EXPECT_EQ(archive->find(L"new.bin")->offset, static_cast<std::uint64_t>(tableOffset + 11));
    EXPECT_EQ(archive->dataEnd(), tableOffset + 61);
    archive->saveFileTable(false);
    EXPECT_EQ(archive->tableOffset(), tableOffset + 61);
    // After a save, appends start where the saved table stands.
    EXPECT_TRUE(archive->putEntry(L"later.bin", pattern(5, 12)));
    EXPECT_EQ(archive->find(L"later.bin")->offset, static_cast<std::uint64_t>(tableOffset + 61));
    archive->saveFileTable(false);

    const auto reread = openDefault(dir.file(L"a.pck"));
    EXPECT_EQ(reread->readEntry(*reread->find(L"configs\\raw.bin")), pattern(11, 9));
    EXPECT_EQ(reread->readEntry(*reread->find(L"new.bin")), pattern(30, 11));
    EXPECT_EQ(reread->readEntry(*reread->find(L"later.bin")), pattern(5, 12));
    EXPECT_EQ(reread->readEntry(*reread->find(L"configs\\compressed.txt")), bytesOf(std::string(3000, 'c')));
    // Only the signature is compared, as the length field right behind it changes with each save
    // that alters the file's size.
    EXPECT_EQ(slice(fileBytes(path), 0, 4), slice(original, 0, 4));
}

TEST_P(PckWriteVersion, ABatchWritesWhatItsPutsWriteOneByOne) {
    // Larger than the copy window, so that members cross it; the same member
    // twice, the second time into the space the first one got appended.
    const Bytes big = pattern(2621440 + 17, 3), raw = pattern(400, 4), again = pattern(50, 5), other = pattern(90, 6);
    // The first batch mixes replacements that fit in place with an appended member. The second
    // puts new.bin twice, 90 bytes and then 50 into the same space, and moves raw.bin because it
    // outgrew its 400 bytes. The third has a single member.
    const std::vector<std::vector<std::pair<std::wstring, const Bytes*>>> batches = {
        {{L"configs\\raw.bin", &raw}, {L"big.bin", &big}, {L"configs\\other.bin", &other}},
        {{L"new.bin", &other}, {L"new.bin", &again}, {L"configs\\raw.bin", &big}},
        {{L"only.bin", &again}},
    };
    for (std::size_t i = 0; i < batches.size(); ++i) {
        TempDir dir;
        const std::wstring one = dir.file(L"one.pck"), batch = dir.file(L"batch.pck");
        writeImage(one, gameArchive(GetParam()).image);
        writeImage(batch, gameArchive(GetParam()).image);
        std::vector<PckMemberPut> puts;
        {
            const auto archive = openDefault(one, true);
            for (const auto& [path, bytes] : batches[i]) archive->putEntry(path, *bytes);
            archive->saveFileTable(false);
        }
        {
            const auto archive = openDefault(batch, true);
            for (const auto& [path, bytes] : batches[i]) puts.push_back({path, sourceOf(*bytes)});
            archive->putEntries(puts);
            archive->saveFileTable(false);
        }
        // Whole files are compared, so member offsets, table order, records and tail must all
        // agree, not just the contents that can be read back.
        EXPECT_EQ(fileBytes(batch), fileBytes(one)) << "batch " << i;
    }
}

TEST_P(PckWriteVersion, AFailingBatchTakesTheArchiveBackToItsLastSave) {
    TempDir dir;
    const std::wstring path = dir.file(L"a.pck");
    writeImage(path, gameArchive(GetParam()).image);
    const Bytes before = fileBytes(path);
    const Bytes raw = pattern(400, 4), added = pattern(3000, 5);
    const auto archive = openDefault(path, true);

    // The first member refused: nothing has changed, an earlier put stays.
    archive->putEntry(L"early.bin", added);
    // Its size is one byte over the limit and its reader throws a different text. Getting "PCK
    // entry too large" therefore proves the size is tested before the source is asked for data.
    PckMemberSource tooLarge{kPckMaxEntryBytes + 1, [](std::uint64_t, std::uint8_t*, std::size_t) {
                                 throw LauncherError("never read");
                             }};
    EXPECT_EQ(errorOf([&] { archive->putEntries({{L"huge.bin", tooLarge}}); }), "PCK entry too large");
    EXPECT_NE(archive->find(L"early.bin"), nullptr);

    // A later member refused, or a source failing halfway: back to the save.
    PckMemberSource failing = sourceOf(added);
    // Only the reader is replaced; the size stays 3000. A read that ends past byte 1000 throws, so
    // one read for everything fails at once, while smaller reads deliver some bytes first. The
    // archive must come back in either case.
    failing.read = [&](std::uint64_t offset, std::uint8_t* out, std::size_t count) {
        if (offset + count > 1000) throw LauncherError("ReadFile failed");
        std::copy_n(added.begin() + static_cast<std::ptrdiff_t>(offset), count, out);
    };
    // raw.bin has the size of the old member, so it may already have been written over the old
    // bytes when the second member fails. Undoing that takes the old content, not just a shorter
    // file. Nothing was saved since the open, so the state to return to is the file as opened,
    // without early.bin.
    for (const PckMemberSource& second : {tooLarge, failing}) {
        const std::string error = errorOf([&] { archive->putEntries({{L"configs\\raw.bin", sourceOf(raw)}, {L"x.bin", second}}); });
        EXPECT_TRUE(error == "PCK entry too large" || error == "ReadFile failed") << error;
        EXPECT_EQ(fileBytes(path), before);
        EXPECT_FALSE(std::filesystem::exists(platform::fsPath(pckJournalPath(path))));
        EXPECT_EQ(archive->find(L"early.bin"), nullptr);
        EXPECT_EQ(archive->find(L"x.bin"), nullptr);
        EXPECT_EQ(archive->readEntry(*archive->find(L"configs\\raw.bin")), pattern(400, 1));
    }
    // And the archive takes the same batch once its sources deliver.
    archive->putEntries({{L"configs\\raw.bin", sourceOf(raw)}, {L"x.bin", sourceOf(added)}});
    archive->saveFileTable(false);
    const auto reread = openDefault(path);
    EXPECT_EQ(reread->readEntry(*reread->find(L"x.bin")), added);
    EXPECT_EQ(reread->readEntry(*reread->find(L"configs\\raw.bin")), raw);
}

TEST(PckWrite, AnEmptyTableInsideTheHeaderDoesNotDrawWritesOverIt) {
    for (const int version : {2, 3}) {
        TempDir dir;
        const std::wstring path = dir.file(L"a.pck");
        // The header is the signature and a length field that is left at zero; opening accepts
        // that. With the table said to start at 0, a writer that appends where the table stood
        // would begin on the signature, and the reopen below would fail.
        Bytes file(version == 3 ? 12 : 8, 0);
        put32(file, 0, kPckSignature);
        const Bytes tail = PckBuilder::tailBytes(version, kKey1, 0, 0);  // table offset 0
        file.insert(file.end(), tail.begin(), tail.end());
        writeAllBytes(platform::fsPath(path), file);
        {
            const auto archive = openDefault(path, true);
            EXPECT_EQ(archive->tableOffset(), 0);
            archive->putEntry(L"new.bin", pattern(20, 1));
            archive->saveFileTable(false);
        }
        const auto archive = openDefault(path);
        EXPECT_EQ(archive->readEntry(*archive->find(L"new.bin")), pattern(20, 1)) << version;
    }
}

TEST(PckWrite, DamagedRecordsDoNotAimWritesAtHeaderOrTable) {
    // Records whose space overlaps the header or the table: writing there in
    // place would destroy the signature, or bytes the new table then covers.
    struct Case {
        const char* name;
        std::uint64_t offset;
        std::int32_t stored;
    };
    // The new data is 30 bytes and the records claim 40, so by size alone it would fit in place.
    // Only a check of where that space lies can send it to the end of the data.
    for (const Case c : {Case{"over the header", 0, 40}, Case{"inside the table", 0, 40},
                         Case{"inside the table, where a member was appended", 0, 40},
                         Case{"past the end", 1u << 20, 40}}) {
        TempDir dir;
        const std::wstring path = dir.file(L"a.pck");
        PckBuilder b(2);
        b.member("good.bin", pattern(64, 1));
        const bool insideTable = std::string(c.name).rfind("inside the table", 0) == 0;
        const bool appendedFirst = std::string(c.name) == "inside the table, where a member was appended";
        // dataPos is where the data ends and the table will begin, so this points 20 bytes into
        // the table. When first.bin takes 100 bytes there, the record names its bytes 20 to 59,
        // and writing in place would damage it.
        const std::uint64_t offset = insideTable ? static_cast<std::uint64_t>(b.dataPos + 20) : c.offset;
        b.records.push_back(PckBuilder::plainRecord(2, "bad.bin", offset, c.stored, c.stored));
        b.build();
        writeImage(path, b.image);
        // The member appended first now owns the bytes the damaged record names.
        const std::int64_t appended = appendedFirst ? 100 : 0;
        {
            const auto archive = openDefault(path, true);
            if (appendedFirst) archive->putEntry(L"first.bin", pattern(100, 3));
            archive->putEntry(L"bad.bin", pattern(30, 2));
            EXPECT_EQ(archive->find(L"bad.bin")->offset, static_cast<std::uint64_t>(b.image.tableOffset + appended))
                << c.name;
            archive->saveFileTable(false);
        }
        const auto archive = openDefault(path);
        EXPECT_EQ(archive->readEntry(*archive->find(L"good.bin")), pattern(64, 1)) << c.name;
        EXPECT_EQ(archive->readEntry(*archive->find(L"bad.bin")), pattern(30, 2)) << c.name;
        if (appendedFirst) {
            EXPECT_EQ(archive->readEntry(*archive->find(L"first.bin")), pattern(100, 3));
        }
    }
}

TEST(PckWrite, DataCrossingTheFirstPartsEndContinuesInANewPkx) {
    TempDir dir;
    const std::wstring path = dir.file(L"surfaces.pck");
    PckBuilder b(3);
    b.member("head.txt", bytesOf("head"));
    // near.bin ends 900 bytes before the part's capacity and the table still fits behind it, as
    // the check for no .pkx confirms. The 5000 bytes put later start where the table stood, so 900
    // land in the first part and 4100 in the .pkx.
    b.dataPos = kPckFirstPartCapacity - 1000;
    b.member("near.bin", pattern(100, 1)).build();
    writeImage(path, b.image);
    ASSERT_FALSE(std::filesystem::exists(platform::fsPath(pckPartPath(path, 1))));
    const Bytes spanning = pattern(5000, 2);
    {
        const auto archive = openDefault(path, true);
        {
            const std::wstring pkx = pckPartPath(path, 1);
            // Denies opening the .pkx and nothing else, so the put fails at the point where a
            // second part is needed. The guard ends with its block, and the same put then succeeds
            // on the same archive object.
            FaultGuard fault([&](platform::FileOp op, const std::wstring& target) {
                return op == platform::FileOp::Open && target == pkx ? platform::kErrorAccessDenied : 0u;
            });
            EXPECT_EQ(errorOf([&] { archive->putEntry(L"span.bin", spanning); }),
                      "cannot create PCK part: " + toUtf8(pckPartPath(path, 1)) +
                          " (Win32=5); access denied; check file permissions and read-only attributes");
            // Rolled back at once: the first part as it was, no .pkx, no journal.
            EXPECT_EQ(fileSizeOf(path), static_cast<std::uintmax_t>(b.image.length));
            EXPECT_FALSE(std::filesystem::exists(platform::fsPath(pkx)));
            EXPECT_FALSE(pckJournalPending(path));
        }
        EXPECT_TRUE(archive->putEntry(L"span.bin", spanning));
        ASSERT_EQ(archive->parts().size(), 2u);
        EXPECT_EQ(archive->parts()[1].path, pckPartPath(path, 1));
        EXPECT_EQ(archive->parts()[0].size, kPckFirstPartCapacity);
        EXPECT_EQ(archive->readEntry(*archive->find(L"span.bin")), spanning);
        archive->saveFileTable(true);
        EXPECT_EQ(archive->length(), kPckFirstPartCapacity + archive->parts()[1].size);
    }
    EXPECT_EQ(fileSizeOf(path), static_cast<std::uintmax_t>(kPckFirstPartCapacity));
    const auto archive = openDefault(path);
    ASSERT_EQ(archive->parts().size(), 2u);
    EXPECT_GT(archive->tableOffset(), kPckFirstPartCapacity);
    EXPECT_EQ(archive->readEntry(*archive->find(L"span.bin")), spanning);
    EXPECT_EQ(archive->readEntry(*archive->find(L"head.txt")), bytesOf("head"));
    EXPECT_EQ(archive->readEntry(*archive->find(L"near.bin")), pattern(100, 1));
}

TEST(PckWrite, PartsAreCreatedInSequenceKeptAsFoundAndLocked) {
    TempDir dir;
    const std::wstring path = dir.file(L"a.pck");
    PckBuilder b(3);
    b.member("x.txt", bytesOf("x")).build();
    writeImage(path, b.image);
    writeAllBytes(platform::fsPath(pckPartPath(path, 2)), bytesOf("leftover"));  // .pkx1 without a .pkx

    const auto archive = openDefault(path, true);
    ASSERT_EQ(archive->parts().size(), 1u);
    // Skips the first part and a whole second one, landing 5 bytes into part 2. The missing part 1
    // has to be created empty on the way, and the 8 leftover bytes of part 2 are kept.
    const PckPart& part = archive->partForOffset(kPckFirstPartCapacity + kPckPartCapacity + 5);
    EXPECT_EQ(part.number, 2);
    ASSERT_EQ(archive->parts().size(), 3u);
    EXPECT_EQ(archive->parts()[1].path, pckPartPath(path, 1));
    EXPECT_EQ(archive->parts()[1].size, 0);
    EXPECT_EQ(archive->parts()[2].size, 8);  // not truncated
    // The capacity itself is the first offset of the next part, so the boundary belongs to part 1
    // and not to part 0.
    EXPECT_EQ(&archive->partForOffset(kPckFirstPartCapacity), &archive->parts()[1]);
    EXPECT_EQ(&archive->partForOffset(0), &archive->parts()[0]);
    // Nobody else may write a part while the archive holds it.
    const platform::File other = platform::openFile(
        pckPartPath(path, 2), pckPartOpenMode(true, platform::FileCreate::OpenExisting));
    EXPECT_FALSE(other.isOpen());
    EXPECT_EQ(platform::lastError(), platform::kErrorSharingViolation);
}

TEST(PckWrite, ShorterTableCutsThePartsAndEmptiesThoseBeyond) {
    TempDir dir;
    const std::wstring path = dir.file(L"configs.pck");
    PckBuilder b(2);
    // The data takes 300 of the 3000 bytes, leaving 2700 for a table of 30 plain records at 284
    // bytes and a 280-byte tail. That is 8800 bytes, so about 6100 end up in the .pkx.
    b.dataPos = kPckFirstPartCapacity - 3000;
    for (int i = 0; i < 30; ++i) b.member("configs\\member_" + std::to_string(i) + ".txt", pattern(10, i));
    b.build();  // 30 plain records: the table runs into the .pkx
    writeImage(path, b.image);
    ASSERT_GT(fileSizeOf(pckPartPath(path, 1)), 0u);
    {
        const auto archive = openDefault(path, true);
        // Contents of the same size stay in place, so the data does not grow. All the records are
        // written anew in their shorter compressed form, which pulls the end of the archive back
        // into the first part.
        for (int i = 0; i < 30; ++i) archive->putEntry(L"configs\\member_" + decimal(i) + L".txt", pattern(10, i + 50));
        EXPECT_EQ(archive->dataEnd(), b.image.tableOffset);
        archive->saveFileTable(false);
        EXPECT_LT(archive->length(), kPckFirstPartCapacity);
        // The part beyond the new end is emptied but neither deleted nor dropped from parts(). Old
        // table bytes left in it would count as part of the archive at the next open.
        EXPECT_EQ(archive->parts()[1].size, 0);
    }
    EXPECT_TRUE(std::filesystem::exists(platform::fsPath(pckPartPath(path, 1))));
    EXPECT_EQ(fileSizeOf(pckPartPath(path, 1)), 0u);
    const auto archive = openDefault(path);
    EXPECT_EQ(static_cast<std::uintmax_t>(archive->length()), fileSizeOf(path));
    for (int i = 0; i < 30; ++i)
        EXPECT_EQ(archive->readEntry(*archive->find(L"configs\\member_" + decimal(i) + L".txt")), pattern(10, i + 50));
}

TEST(PckWrite, ReadOnlyAndUnchangedArchivesAreNeverWritten) {
    TempDir dir;
    const std::wstring path = dir.file(L"configs.pck");
    writeImage(path, gameArchive(3).image);
    const Bytes before = fileBytes(path);
    {
        const auto archive = openDefault(path);
        // Created after the open, so that the operations of opening are not counted. The same
        // order is kept in the blocks below.
        OpRecorder ops;
        EXPECT_EQ(errorOf([&] { archive->putEntry(L"configs\\raw.bin", {1}); }), "PCK is read-only");
        EXPECT_EQ(errorOf([&] { archive->putEntry(L"new.bin", {1}); }), "PCK is read-only");
        EXPECT_EQ(errorOf([&] { archive->writeRange(0, {1}); }), "PCK read-only");
        // Saving with nothing to save returns quietly even when the archive is read-only, whereas
        // the puts and writeRange() above throw.
        archive->saveFileTable(true);
        EXPECT_TRUE(ops.seen.empty());
    }
    {
        const auto archive = openDefault(path, true);
        OpRecorder ops;
        archive->saveFileTable(true);
        EXPECT_TRUE(ops.seen.empty());
    }
    EXPECT_EQ(fileBytes(path), before);
    {
        const auto archive = openDefault(path, true);
        archive->putEntry(L"configs\\raw.bin", pattern(400, 1));
        archive->saveFileTable(true);
        OpRecorder ops;
        archive->saveFileTable(true);  // saved already
        EXPECT_TRUE(ops.seen.empty());
    }
}

TEST(PckWrite, Version2LimitsAreTestedInPutEntryBeforeAnyWrite) {
    TempDir dir;
    const std::wstring path = dir.file(L"big.pck");
    PckBuilder b(2);
    // Works back from the largest 32-bit length: 3 bytes of data, one record of 284 and a tail of
    // 280 leave 20 bytes free. That is too little for a second record, so even an empty member is
    // refused.
    b.dataPos = 0xFFFFFFFFll - 20 - 3 - 284 - 280;
    b.member("a.txt", bytesOf("abc")).build();
    ASSERT_EQ(b.image.length, 0xFFFFFFFFll - 20);
    writeImage(path, b.image);  // sparse: two parts of about 2 GiB each
    const std::wstring pkx = pckPartPath(path, 1);
    const auto pkxSize = static_cast<std::size_t>(fileSizeOf(pkx));
    // Reads just the last 4096 bytes, since loading a part of about 2 GiB to compare it would be
    // far too slow. It relies on pkxSize, so it is of use only until the save changes the file's
    // size.
    const auto tailOf = [&] {
        platform::File f = platform::openFile(pkx, {});
        Bytes out(4096);
        std::size_t got = 0;
        // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot
        // be used in a lambda that returns one.
        EXPECT_TRUE(platform::readAt(f, pkxSize - out.size(), out.data(), out.size(), &got));
        return out;
    };
    const Bytes tailBefore = tailOf();
    {
        const auto archive = openDefault(path, true);
        OpRecorder ops;
        // No data but one record more, or data past the 4 GiB the length
        // field can hold: refused before a byte of data lands where the
        // table stands.
        EXPECT_EQ(errorOf([&] { archive->putEntry(L"empty.txt", {}); }), "PCK v2 too large");
        EXPECT_EQ(errorOf([&] { archive->putEntry(L"data.bin", pattern(30, 1)); }), "PCK v2 too large");
        EXPECT_EQ(ops.count(platform::FileOp::Write), 0);
        EXPECT_FALSE(archive->dirty());
        EXPECT_FALSE(pckJournalPending(path));
        EXPECT_EQ(fileSizeOf(pkx), pkxSize);
        EXPECT_EQ(tailOf(), tailBefore);
        // Shrinking the one member in place still fits.
        EXPECT_FALSE(archive->putEntry(L"a.txt", bytesOf("ab")));
        archive->saveFileTable(true);
        // Data sent past the end, behind the saved table, has no room either.
        const auto savedSize = static_cast<std::size_t>(fileSizeOf(pkx));
        // From here new data goes behind the saved table, which stays in place. One byte would
        // need a whole new table and a tail of 280 bytes behind it, and the length field cannot
        // count that far.
        archive->appendPastEnd();
        EXPECT_EQ(errorOf([&] { archive->putEntry(L"far.bin", {1}); }), "PCK v2 too large");
        EXPECT_FALSE(archive->dirty());
        EXPECT_FALSE(pckJournalPending(path));
        EXPECT_EQ(fileSizeOf(pkx), savedSize);
    }
    EXPECT_FALSE(pckJournalPending(path));
    const auto archive = openDefault(path);
    EXPECT_EQ(archive->entries().size(), 1u);
    EXPECT_EQ(archive->readEntry(*archive->find(L"a.txt")), bytesOf("ab"));
}

// A name of 260 code-page-936 bytes fills its field, so its record has to be
// stored compressed, and a compressed record can look plain to the reader by
// chance. For this name that happens once the member has 24 bytes (v2) or
// 116 (v3) at the end of the data, though the record it had reads back.
TEST(PckWrite, AReplacementWhoseRecordCannotBeStoredIsRefusedBeforeAnyWrite) {
    const std::string hex =
        "875184568487845a81498186879e845187598263834f848b8675855185608770847b81808379848a83ac83a8834f83ac854d8561"
        "867381968571816684518662846881498777874a8352828f8597816f879082508272847187638760869d85678277865f855f8667"
        "8592838883a9824f86a78162819282ae8585866984528679867987ab875b866e86788756816982ac81648664876487b083ab8787"
        "826a8474878984878386877485568569877187af87558799854881928772819e838881ad869c826b875581718499877b835b849a"
        "81a3844d8258875b854c869d858a875687ad844a869b84a3849f855d855e8193814c824f877085978186849b85628749866f8674";
    std::string name;
    // Two hex digits make one byte. The name is spelled this way because its exact bytes decide
    // how the record compresses, so changing one would void the sizes used below.
    for (std::size_t i = 0; i < hex.size(); i += 2) name += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    ASSERT_EQ(name.size(), 260u);
    // The member starts with 16 bytes, so both the refused size and the one a byte smaller (23 or
    // 115) outgrow it and go to the same offset. The lengths in the record are then the only
    // difference between refusal and success.
    for (const auto& [version, size] : {std::pair{2, 24}, std::pair{3, 116}}) {
        TempDir dir;
        const std::wstring path = dir.file(L"a.pck");
        PckBuilder b(version);
        b.member(name, pattern(16, 1), false, true).build();
        writeImage(path, b.image);
        const Bytes before = fileBytes(path);
        {
            const auto archive = openDefault(path, true);
            const std::wstring member = archive->entries().at(0).path;
            OpRecorder ops;
            EXPECT_EQ(errorOf([&] { archive->putEntry(member, pattern(static_cast<std::size_t>(size), 2)); }),
                      "PCK path too long")
                << version;
            // Only writes have to be absent. The put after it must still work, so the refusal may
            // not leave the archive unusable.
            EXPECT_EQ(ops.count(platform::FileOp::Write), 0);
            EXPECT_FALSE(archive->putEntry(member, pattern(static_cast<std::size_t>(size) - 1, 3)));
            archive->saveFileTable(true);
        }
        const auto archive = openDefault(path);
        EXPECT_EQ(archive->readEntry(archive->entries().at(0)), pattern(static_cast<std::size_t>(size) - 1, 3));
        EXPECT_NE(fileBytes(path), before);
    }
}

TEST(PckCreate, EmptyArchivesOpenAndTakeMembers) {
    for (const int version : {2, 3}) {
        TempDir dir;
        const std::wstring path = dir.file(L"new.pck");
        createPckArchive(path, version, static_cast<std::int32_t>(kKey1), kKey2);
        const std::int64_t header = version == 3 ? 12 : 8;
        // Header and tail with no records between them: 300 bytes in version 3 and 288 in version
        // 2.
        EXPECT_EQ(fileSizeOf(path), static_cast<std::uintmax_t>(header + (version == 3 ? 288 : 280)));
        {
            const auto archive = openDefault(path, true);
            EXPECT_EQ(archive->version(), version);
            EXPECT_TRUE(archive->entries().empty());
            EXPECT_EQ(archive->tableOffset(), header);
            archive->putEntry(L"Configs\\A.txt", bytesOf("alpha"));
            archive->saveFileTable(true);
        }
        // Two archives are open at once here. The entry belongs to the second, and both
        // temporaries live to the end of the full expression, so the pointer is still valid while
        // the first one reads.
        EXPECT_EQ(openDefault(path)->readEntry(*openDefault(path)->find(L"configs\\a.txt")), bytesOf("alpha"));

        const Bytes before = fileBytes(path);
        // Win32 error 80 means the file exists. Creation must fail on that instead of emptying an
        // archive that is already there.
        EXPECT_EQ(errorOf([&] { createPckArchive(path, version, 1, 2); }),
                  "cannot create PCK part: " + toUtf8(path) + " (Win32=80)");
        EXPECT_EQ(fileBytes(path), before);
    }
    TempDir dir;
    const std::wstring path = dir.file(L"stale.pck");
    // A .pkx without its .pck would become the second part of the new archive and add foreign
    // bytes to it. Creation is refused, the error names that part, and no .pck is left behind.
    writeAllBytes(platform::fsPath(pckPartPath(path, 1)), bytesOf("old part"));
    EXPECT_EQ(errorOf([&] { createPckArchive(path, 3, 1, 2); }),
              "cannot create PCK part: " + toUtf8(pckPartPath(path, 1)) + " (Win32=80)");
    EXPECT_FALSE(std::filesystem::exists(platform::fsPath(path)));
    // Has to go first, or the two calls below would fail on the leftover part and not for the
    // reason under test.
    std::filesystem::remove(platform::fsPath(pckPartPath(path, 1)));
    EXPECT_EQ(errorOf([&] { createPckArchive(path, 4, 1, 2); }), "unsupported PCK version");
    {
        FaultGuard fault(failEvery(platform::FileOp::Write, platform::kErrorDiskFull));
        EXPECT_EQ(errorOf([&] { createPckArchive(path, 3, 1, 2); }), "WriteFile failed");
    }
    EXPECT_FALSE(std::filesystem::exists(platform::fsPath(path)));  // no half-written archive left
}

}  // namespace
