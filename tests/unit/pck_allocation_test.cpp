// Memory bounds of the archive reader: a damaged archive cannot make it
// allocate more than its file size justifies. Runs in allocation_tests, the
// one executable whose global operator new is replaced.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/text.h"
#include "pck/pck_archive.h"
#include "platform/files.h"
#include "platform/std_filesystem.h"
#include "support/allocation_probe.h"
#include "support/error_of.h"
#include "support/pck_image.h"
#include "support/temp_dir.h"

namespace {

// The size check has to come before the table's buffer is allocated: the file claims 2 GiB of
// table, yet no single allocation may reach 1 MiB.
TEST(PckParts, TableOfMoreThan2GiBIsRefusedBeforeReading) {
    TempDir dir;
    const std::wstring path = dir.file(L"huge.pck");
    PckBuilder b(2);
    b.build();
    // Move the tail so that the table spans 0x80000000 bytes of holes.
    PckImage image = b.image;
    // 2147483648, one more than a signed 32-bit size can hold.
    const std::int64_t tableBytes = 0x80000000ll;
    image.pieces.pop_back();
    // Taken from the builder's image, because the copy has just lost its tail piece. It goes back
    // at the new end of the file, so the reader still finds a valid tail there.
    Bytes tail = b.image.pieces.back().second;
    image.length = b.image.tableOffset + tableBytes + image.tail;
    image.pieces.emplace_back(image.length - image.tail, tail);
    writeImage(path, image);
    // Created after the file is written, so the buffers of the setup do not count.
    AllocProbe probe;
    EXPECT_EQ(errorOf([&] { openDefault(path); }), "PCK table too large");
    EXPECT_LT(probe.largest(), 1u << 20);
}


TEST(PckDamage, DamagedArchivesFailWithTheirReasonAndBoundedMemory) {
    // A version 2 archive with one member behind a zlib record and one behind a plain record, so
    // both kinds can be damaged below.
    PckBuilder base(2);
    base.member("configs\\a.txt", bytesOf(std::string(400, 'a')), true, true).member("configs\\b.txt", bytesOf("bee"));
    base.build();
    const Bytes good = base.image.flat();
    const auto tail = static_cast<std::size_t>(base.image.length - base.image.tail);
    const auto table = static_cast<std::size_t>(base.image.tableOffset);
    // Each record follows two 4-byte copies of its length, masked with different keys; hence the 8
    // bytes between the start of the table and the first record.
    const std::size_t secondRecord = table + 8 + base.records[0].size();

    auto v3 = [] {
        PckBuilder b(3);
        b.member("x.txt", bytesOf("x")).build();
        return b.image.flat();
    };
    struct Case {
        const char* name;
        std::function<void(Bytes&)> damage;
        std::string error;
    };
    // Tail fields are addressed from the end of the file: version in the last 4 bytes, count at 8,
    // the version 2 table offset at 272. Masked fields are written with "^ kKey1", so that the
    // reader decodes the value meant, such as 4097. A count of 3 over two records makes the table
    // run out.
    const Case cases[] = {
        {"shorter than a signature", [](Bytes& f) { f.resize(3); }, "PCK read out of bounds"},
        {"empty file", [](Bytes& f) { f.clear(); }, "PCK read out of bounds"},
        {"flipped signature", [](Bytes& f) { f[0] ^= 1; }, "unknown PCK signature"},
        {"version 4", [](Bytes& f) { put16(f, f.size() - 4, 4); }, "unsupported PCK version"},
        {"version -1", [](Bytes& f) { put16(f, f.size() - 4, 0xFFFF); }, "unsupported PCK version"},
        {"tail cut off", [](Bytes& f) { f.resize(f.size() - 2); }, "unsupported PCK version"},
        {"negative count", [](Bytes& f) { put32(f, f.size() - 8, 0x80000000u); }, "invalid PCK file count"},
        {"count past the table", [](Bytes& f) { put32(f, f.size() - 8, 3); }, "PCK table truncated"},
        {"absurd count", [](Bytes& f) { put32(f, f.size() - 8, 0x7FFFFFFF); }, "PCK table truncated"},
        {"table offset past the tail",
         [tail](Bytes& f) { put32(f, f.size() - 272, static_cast<std::uint32_t>(tail + 1) ^ kKey1); },
         "invalid PCK table offset"},
        {"table offset unmasked", [](Bytes& f) { put32(f, f.size() - 272, 0); }, "invalid PCK table offset"},
        {"v3 negative table offset",
         [v3](Bytes& f) {
             f = v3();
             // The version 3 offset is 8 bytes wide and little-endian, so byte 7 is the highest
             // and flipping its top bit makes the value negative.
             f[f.size() - 280 + 7] ^= 0x80;
         },
         "invalid PCK table offset"},
        {"record length 0", [table](Bytes& f) { put32(f, table, 0 ^ kKey1); }, "invalid PCK entry size"},
        {"record length 4097", [table](Bytes& f) { put32(f, table, 4097 ^ kKey1); }, "invalid PCK entry size"},
        {"record length past the table", [secondRecord](Bytes& f) { put32(f, secondRecord, 1000 ^ kKey1); },
         "invalid PCK entry size"},
        {"record length absurd", [table](Bytes& f) { put32(f, table, 0xFFFFFFFF ^ kKey1); }, "invalid PCK entry size"},
        {"second length differs", [table](Bytes& f) { f[table + 4] ^= 1; }, "PCK entry size mismatch"},
        {"zlib record corrupted", [table](Bytes& f) { f[table + 8] ^= 0xFF; }, "unsupported zlib compression method"},
        {"plain record with the name filling the field",
         [secondRecord](Bytes& f) { std::fill_n(f.begin() + static_cast<std::ptrdiff_t>(secondRecord + 8), 260, 'n'); },
         "unsupported zlib compression method"},
        {"v3 record too short for its version", [v3](Bytes& f) {
             f = v3();
             // Shorten the one plain record to 279 bytes: too short to be plain, not zlib either.
             const std::size_t at = static_cast<std::size_t>(f.size() - 288 - 8 - 288);
             // The position steps back over the tail, the record and its two lengths. Both copies
             // are changed alike, or the mismatch check would answer first.
             put32(f, at, 279 ^ kKey1);
             put32(f, at + 4, 279 ^ kKey2);
         }, "invalid zlib header checksum"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::wstring path = dir.file(L"damaged.pck");
        // Every case damages a fresh copy, so the damage never adds up.
        Bytes file = good;
        c.damage(file);
        writeAllBytes(platform::fsPath(path), file);
        AllocProbe probe;
        EXPECT_EQ(errorOf([&] { openDefault(path); }), c.error) << c.name;
        // The bound grows with the real file, not with the numbers in it: an empty file allows
        // 65536 bytes, and a count of 0x7FFFFFFF must not be reserved up front.
        EXPECT_LE(probe.largest(), file.size() * 2 + 65536) << c.name;
    }
}


TEST(PckDamage, MembersPointingOutsideTheArchive) {
    TempDir dir;
    const std::wstring path = dir.file(L"a.pck");
    PckBuilder b(3);
    b.member("ok.bin", pattern(10, 1));
    const auto entry = [&](const std::string& name, std::uint64_t offset, std::int32_t size, std::int32_t stored) {
        // Adds a record without any data behind it, so offset and sizes can claim what the file
        // does not hold. It must come before build, which writes the table.
        b.records.push_back(PckBuilder::plainRecord(3, name, offset, size, stored));
    };
    entry("past-end.bin", 12, 0x7FFFFFFF, 0x7FFFFFFF);
    // Near the top of the signed 64-bit range but still positive, so only a comparison with the
    // real length can refuse it.
    entry("far.bin", 0x7000000000000000ull, 5, 5);
    entry("lying-size.bin", 12, 0x7FFFFFFF, 10);  // 10 bytes that are not zlib
    b.build();
    writeImage(path, b.image);
    // Opening succeeds; the false offsets and sizes come to light only when a member is read.
    const auto archive = openDefault(path);
    EXPECT_EQ(archive->entryPaths().size(), 4u);  // plain records with huge sizes still list
    const std::pair<const wchar_t*, std::string> cases[] = {
        {L"past-end.bin", "PCK read out of bounds"},
        {L"far.bin", "PCK read out of bounds"},
        {L"lying-size.bin", "unsupported zlib compression method"},
    };
    for (const auto& [name, error] : cases) {
        AllocProbe probe;
        EXPECT_EQ(errorOf([&] { archive->readEntry(*archive->find(name)); }), error) << toUtf8(name);
        // Two of these members claim almost 2 GiB, so a buffer sized from the record before the
        // check would show up here.
        EXPECT_LT(probe.largest(), 65536u) << toUtf8(name);
    }
    // A negative offset and a negative length get the same refusal as a range past the end.
    EXPECT_EQ(errorOf([&] { archive->readRange(-1, 1); }), "PCK read out of bounds");
    EXPECT_EQ(errorOf([&] { archive->readRange(0, -1); }), "PCK read out of bounds");
}


}  // namespace
