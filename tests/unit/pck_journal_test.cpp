// The writer's rollback journal: whatever file operation of a put-and-save
// fails, and whether the process then carries on or dies on the spot, the
// archive ends up byte for byte as it was or as the save leaves it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/text.h"
#include "pck/pck_archive.h"
#include "pck/pck_journal.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/std_filesystem.h"
#include "support/error_of.h"
#include "support/fault_guard.h"
#include "support/pck_image.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

Bytes fileBytes(const std::wstring& path) { return readAllBytes(platform::fsPath(path)); }
bool exists(const std::wstring& path) { return fs::exists(platform::fsPath(path)); }

// A small archive as the game's tools leave it: a compressed member behind a
// zlib record and two raw members behind plain records.
PckBuilder smallArchive(int version) {
    PckBuilder b(version);
    b.member("Configs\\Compressed.txt", bytesOf(std::string(3000, 'c')), true, true)
        .member("configs\\raw.bin", pattern(400, 1))
        .member("configs\\other.bin", pattern(100, 2))
        .build();
    return b;
}

using Sequence = std::function<void(PckArchive&)>;

struct Scenario {
    const char* name;
    Sequence run;
};

// Reuse in place, data appended over the table and past the old tail, a
// table that grows; one whose table shrinks, so that the save cuts the file
// back; and the first again as one batch.
const Scenario kScenarios[] = {
    {"grow",
     [](PckArchive& a) {
         a.putEntry(L"configs\\raw.bin", pattern(300, 5));
         a.putEntry(L"new.bin", pattern(2000, 6));
         a.putEntry(L"configs\\other.bin", pattern(150, 7));
         a.saveFileTable(false);
     }},
    {"shrink",
     [](PckArchive& a) {
         a.putEntry(L"configs\\raw.bin", pattern(400, 8));
         a.putEntry(L"configs\\other.bin", pattern(90, 9));
         a.saveFileTable(false);
     }},
    {"batch",
     [](PckArchive& a) {
         const Bytes raw = pattern(300, 5), added = pattern(2000, 6), other = pattern(150, 7);
         a.putEntries({{L"configs\\raw.bin", sourceOf(raw)},
                       {L"new.bin", sourceOf(added)},
                       {L"configs\\other.bin", sourceOf(other)}});
         a.saveFileTable(false);
     }},
};

// Every file operation while alive, numbered from 1; those that `fails`
// picks fail with access denied.
struct Operations {
    std::vector<platform::FileOp> seen;
    std::vector<std::wstring> paths;
    std::function<bool(std::size_t number)> fails = [](std::size_t) { return false; };
    FaultGuard guard{[this](platform::FileOp op, const std::wstring& path) -> std::uint32_t {
        seen.push_back(op);
        paths.push_back(path);
        return fails(seen.size()) ? platform::kErrorAccessDenied : 0u;
    }};
};

class JournalFaults : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(JournalFaults, EveryFailingOperationLeavesExactlyTheOldOrTheNewArchive) {
    const int version = std::get<0>(GetParam());
    const Scenario& scenario = kScenarios[std::get<1>(GetParam())];
    const PckBuilder b = smallArchive(version);
    TempDir dir;
    const std::wstring path = dir.file(L"configs.pck");
    const std::wstring journal = pckJournalPath(path);

    // Once without faults: the operations in order, the archive it leaves,
    // and the deletion of the journal, which commits.
    writeImage(path, b.image);
    const Bytes before = fileBytes(path);
    std::vector<platform::FileOp> ops;
    std::size_t commit = 0;
    {
        const auto archive = openDefault(path, true);
        Operations recorded;
        scenario.run(*archive);
        ops = recorded.seen;
        for (std::size_t i = 0; i < ops.size(); ++i)
            if (ops[i] == platform::FileOp::Delete && recorded.paths[i] == journal) commit = i + 1;
    }
    const Bytes after = fileBytes(path);
    ASSERT_GT(commit, 0u);
    ASSERT_NE(after, before);
    for (const auto op : {platform::FileOp::Open, platform::FileOp::Write, platform::FileOp::Flush,
                          platform::FileOp::Read, platform::FileOp::Delete})
        EXPECT_NE(std::count(ops.begin(), ops.end(), op), 0) << static_cast<int>(op);
    if (std::string(scenario.name) == "shrink") {
        EXPECT_NE(std::count(ops.begin(), ops.end(), platform::FileOp::SetSize), 0);
    }

    for (std::size_t n = 1; n <= ops.size(); ++n) {
        const bool committed = n > commit;
        // A crash: the n-th operation and every later one fail, so not even
        // the rollback after the error gets anywhere; the object is then
        // dropped as it stands. The next writer's open rolls back.
        writeImage(path, b.image);
        {
            const auto archive = openDefault(path, true);
            Operations crash;
            crash.fails = [n](std::size_t number) { return number >= n; };
            EXPECT_NE(errorOf([&] { scenario.run(*archive); }), "no error") << scenario.name << " op " << n;
        }
        openDefault(path, true);
        EXPECT_EQ(fileBytes(path), committed ? after : before) << scenario.name << " crash at op " << n;
        EXPECT_FALSE(exists(journal)) << n;

        // One failure in a process that goes on: rolled back at once, on
        // disk and in memory, and the same writes then succeed.
        writeImage(path, b.image);
        {
            const auto archive = openDefault(path, true);
            std::string error;
            {
                Operations once;
                once.fails = [n](std::size_t number) { return number == n; };
                error = errorOf([&] { scenario.run(*archive); });
            }
            if (committed) {
                EXPECT_EQ(fileBytes(path), after) << n;
                continue;
            }
            EXPECT_NE(error, "no error") << n;
            EXPECT_EQ(fileBytes(path), before) << scenario.name << " failure at op " << n << ": " << error;
            EXPECT_FALSE(exists(journal)) << n;
            EXPECT_FALSE(archive->dirty());
            EXPECT_EQ(archive->readEntry(*archive->find(L"configs\\raw.bin")), pattern(400, 1)) << n;
            EXPECT_EQ(archive->find(L"new.bin"), nullptr);
            scenario.run(*archive);
        }
        EXPECT_EQ(fileBytes(path), after) << scenario.name << " retry after op " << n;
    }
}

INSTANTIATE_TEST_SUITE_P(Pck, JournalFaults, ::testing::Combine(::testing::Values(2, 3), ::testing::Values(0, 1, 2)));

// The journal's range records that lie wholly within its first `durable`
// bytes, read by the format in pck_journal.h: [offset, old bytes] each.
std::vector<std::pair<std::int64_t, Bytes>> durableRanges(const Bytes& journal, std::size_t durable) {
    const auto le = [&](std::size_t at, int width) {
        std::uint64_t v = 0;
        for (int i = width; i-- > 0;) v = v << 8 | journal[at + static_cast<std::size_t>(i)];
        return v;
    };
    std::vector<std::pair<std::int64_t, Bytes>> ranges;
    for (std::size_t at = 0; durable - at >= 20 && durable <= journal.size();) {
        const std::uint64_t kind = le(at, 4), payload = le(at + 4, 8);
        if (payload > durable - at - 20) break;
        if (kind == 2 && payload >= 8) {
            const auto begin = journal.begin() + static_cast<std::ptrdiff_t>(at + 20);
            ranges.emplace_back(static_cast<std::int64_t>(le(at + 12, 8)),
                                Bytes(begin, begin + static_cast<std::ptrdiff_t>(payload - 8)));
        }
        at += 20 + payload;
    }
    return ranges;
}

// Watches an archive of one part and its journal from the fault hook: at
// each file operation it looks at what the one before did. A write that
// changed bytes of the last saved state, and a cut through them, must come
// after a flush that made a journal copy of exactly those bytes durable
// (without a journal, nothing guards them). The hook names no file for a
// write or a flush: a write is known by the file it changed, and every flush
// counts as the journal's (the writer flushes its parts only after its last
// write, when it saves).
struct GuardWatch {
    std::wstring archive, journal;
    Bytes archiveBefore;
    bool journalBefore = false;
    Bytes base;               // the last saved state, as the journal would restore it
    std::size_t durable = 0;  // journal bytes the last flush made durable
    std::size_t operation = 0;
    platform::FileOp previous = platform::FileOp::Open;
    std::vector<std::string> faults;
    int guardedWrites = 0, guardedCuts = 0;

    GuardWatch(std::wstring archivePath, std::wstring journalPath)
        : archive(std::move(archivePath)), journal(std::move(journalPath)), archiveBefore(fileBytes(archive)),
          base(archiveBefore) {}

    // Read outside the platform layer, so without asking the hook again.
    static std::optional<Bytes> contents(const std::wstring& path) {
        std::ifstream in(platform::fsPath(path), std::ios::binary);
        if (!in) return std::nullopt;
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    void look() {
        const Bytes archiveNow = contents(archive).value_or(Bytes{});
        const std::optional<Bytes> journalNow = contents(journal);
        if (journalNow && !journalBefore) durable = 0;
        if (journalNow && operation > 0 && previous == platform::FileOp::Flush) durable = journalNow->size();

        // The bytes of the saved state that the last operation changed.
        std::vector<std::size_t> changed;
        const std::size_t common = std::min({archiveNow.size(), archiveBefore.size(), base.size()});
        for (std::size_t i = 0; i < common; ++i)
            if (archiveNow[i] != archiveBefore[i]) changed.push_back(i);
        const bool cut = archiveNow.size() < std::min(archiveBefore.size(), base.size());
        for (std::size_t i = archiveNow.size(); cut && i < std::min(archiveBefore.size(), base.size()); ++i)
            changed.push_back(i);
        if (!changed.empty()) {
            ++(cut ? guardedCuts : guardedWrites);
            std::vector<bool> guarded(base.size(), false);
            if (journalNow) {
                for (const auto& [offset, old] : durableRanges(*journalNow, durable))
                    for (std::size_t k = 0; k < old.size(); ++k) {
                        const auto at = static_cast<std::size_t>(offset) + k;
                        if (at < base.size() && old[k] == base[at]) guarded[at] = true;
                    }
            }
            const auto unguarded = std::find_if(changed.begin(), changed.end(), [&](std::size_t i) { return !guarded[i]; });
            if (unguarded != changed.end())
                faults.push_back("operation " + std::to_string(operation) + (cut ? " cut" : " wrote") + " byte " +
                                 std::to_string(*unguarded) + " before a flushed journal copy held it");
        }
        // With no write in progress, what stands is the saved state.
        if (!journalNow) base = archiveNow;
        archiveBefore = archiveNow;
        journalBefore = journalNow.has_value();
    }
};

class JournalOrder : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(JournalOrder, EveryOverwriteOfTheArchiveFollowsTheFlushOfItsJournalCopy) {
    const int version = std::get<0>(GetParam());
    const Scenario& scenario = kScenarios[std::get<1>(GetParam())];
    TempDir dir;
    const std::wstring path = dir.file(L"configs.pck");
    writeImage(path, smallArchive(version).image);
    const auto archive = openDefault(path, true);
    GuardWatch watch(path, pckJournalPath(path));
    {
        FaultGuard hook([&watch](platform::FileOp op, const std::wstring&) -> std::uint32_t {
            watch.look();
            watch.previous = op;
            ++watch.operation;
            return 0;
        });
        scenario.run(*archive);
    }
    watch.look();
    EXPECT_EQ(watch.faults, std::vector<std::string>{}) << scenario.name;
    // A member in place, the old table, the length field at least: the
    // watch saw the writes it is about.
    EXPECT_GE(watch.guardedWrites, 3) << scenario.name;
    if (std::string(scenario.name) == "shrink") {
        EXPECT_EQ(watch.guardedCuts, 1);
    }
    EXPECT_FALSE(pckJournalPending(path));
}

INSTANTIATE_TEST_SUITE_P(Pck, JournalOrder, ::testing::Combine(::testing::Values(2, 3), ::testing::Values(0, 1, 2)));

TEST(PckJournal, PartsTheWriteAddedGoAndAStrayOneGetsItsSizeBack) {
    TempDir dir;
    const std::wstring path = dir.file(L"surfaces.pck");
    PckBuilder b(3);
    b.member("head.txt", bytesOf("head"));
    b.dataPos = kPckFirstPartCapacity - 1000;
    b.member("near.bin", pattern(100, 1)).build();
    writeImage(path, b.image);
    const std::wstring pkx = pckPartPath(path, 1), stray = pckPartPath(path, 2);
    writeAllBytes(platform::fsPath(stray), bytesOf("leftover"));  // .pkx1 without a .pkx: no part
    const auto lastBytes = [&] {
        platform::File f = platform::openFile(path, {});
        Bytes out(8192);
        std::size_t got = 0;
        EXPECT_TRUE(platform::readAt(f, static_cast<std::uint64_t>(b.image.length) - out.size(), out.data(),
                                     out.size(), &got));
        EXPECT_EQ(got, out.size());
        return out;
    };
    const Bytes tailBefore = lastBytes();
    {
        const auto archive = openDefault(path, true);
        archive->putEntry(L"span.bin", pattern(5000, 2));  // over the table, the tail, into a new .pkx
        archive->writeRange(kPckFirstPartCapacity + kPckPartCapacity + 100, bytesOf("far"));  // takes the stray in
        ASSERT_EQ(archive->parts().size(), 3u);
    }  // dropped without a save
    EXPECT_TRUE(exists(pkx));
    EXPECT_EQ(fs::file_size(platform::fsPath(stray)), 103u);

    EXPECT_TRUE(rollbackPckJournal(path));
    EXPECT_FALSE(exists(pkx));
    EXPECT_EQ(fileBytes(stray), bytesOf("leftover"));
    EXPECT_EQ(fs::file_size(platform::fsPath(path)), static_cast<std::uintmax_t>(b.image.length));
    EXPECT_EQ(lastBytes(), tailBefore);
    const auto archive = openDefault(path);
    EXPECT_EQ(archive->parts().size(), 1u);
    EXPECT_EQ(archive->readEntry(*archive->find(L"near.bin")), pattern(100, 1));
    EXPECT_EQ(archive->find(L"span.bin"), nullptr);
}

TEST(PckJournal, AnInterruptedWriteWaitsForTheNextWriterAndNoLiveJournalIsTouched) {
    TempDir dir;
    const std::wstring path = dir.file(L"configs.pck");
    writeImage(path, smallArchive(2).image);
    const Bytes before = fileBytes(path);
    {
        const auto archive = openDefault(path, true);
        archive->putEntry(L"new.bin", pattern(50, 1));  // over the table
    }
    // Readers change nothing: the archive stays unreadable, its journal stays.
    EXPECT_TRUE(pckJournalPending(path));
    EXPECT_NE(errorOf([&] { openDefault(path); }), "no error");
    EXPECT_TRUE(pckJournalPending(path));

    // A second writer must not undo the write of a live one.
    {
        const auto live = openDefault(path, true);  // rolls the old journal back
        EXPECT_EQ(fileBytes(path), before);
        live->putEntry(L"new.bin", pattern(60, 2));
        const std::string inUse = "cannot open PCK part: " + toUtf8(path) +
                                  " (Win32=32); file is in use; close the game or restart the launcher";
        EXPECT_EQ(errorOf([&] { openDefault(path, true); }), inUse);
        EXPECT_EQ(errorOf([&] { rollbackPckJournal(path); }), inUse);
        EXPECT_TRUE(pckJournalPending(path));
        live->saveFileTable(false);
        EXPECT_FALSE(pckJournalPending(path));
    }
    EXPECT_EQ(openDefault(path)->readEntry(*openDefault(path)->find(L"new.bin")), pattern(60, 2));
    EXPECT_FALSE(rollbackPckJournal(path));
}

TEST(PckJournal, EveryArchiveOfAFolderIsRolledBackAndNothingElse) {
    TempDir dir;
    const std::wstring configs = dir.file(L"configs.pck"), models = dir.file(L"Models.PCK");
    std::vector<Bytes> before;
    for (const std::wstring& path : {configs, models}) {
        writeImage(path, smallArchive(3).image);
        before.push_back(fileBytes(path));
        const auto archive = openDefault(path, true);
        archive->putEntry(L"configs\\raw.bin", pattern(10, 3));  // in place
        archive->putEntry(L"new.bin", pattern(3000, 4));
    }
    writeAllBytes(dir.path / "notes.txt-journal", bytesOf("a loose file"));
    writeAllBytes(dir.path / "gone.pck-journal", bytesOf("its archive was deleted"));

    std::vector<std::wstring> expected{configs, dir.file(L"gone.pck"), models};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(rollbackPckJournals(platform::widePath(dir.path)), expected);
    EXPECT_EQ(fileBytes(configs), before[0]);
    EXPECT_EQ(fileBytes(models), before[1]);
    EXPECT_FALSE(exists(dir.file(L"gone.pck-journal")));
    EXPECT_TRUE(exists(dir.file(L"notes.txt-journal")));
    EXPECT_TRUE(rollbackPckJournals(platform::widePath(dir.path / "missing")).empty());
}

// A journal is flushed before the writes it guards, so a torn end guards
// nothing that happened: the records before it are put back, the rest is
// ignored, and a journal without a whole begin record is only deleted.
TEST(PckJournal, ATornJournalPutsBackWhatItGuardsAndNoMore) {
    TempDir dir;
    const std::wstring path = dir.file(L"configs.pck");
    const std::wstring journal = pckJournalPath(path);
    const PckBuilder b = smallArchive(3);

    // Stopped right before the first write into the archive: a whole
    // journal, an untouched archive.
    const auto stopAtFirstArchiveWrite = [&] {
        writeImage(path, b.image);
        const auto archive = openDefault(path, true);
        const PckEntry& raw = *archive->find(L"configs\\raw.bin");
        archive->journalOldBytes(static_cast<std::int64_t>(raw.offset), 300);
    };
    stopAtFirstArchiveWrite();
    const Bytes before = fileBytes(path);
    const Bytes whole = fileBytes(journal);
    ASSERT_EQ(before, b.image.flat());
    // Cut inside the begin record, then inside the first range record; a
    // flipped byte in the begin record.
    for (const std::size_t keep : {std::size_t{0}, std::size_t{5}, std::size_t{40}, std::size_t{70}, whole.size() - 1}) {
        stopAtFirstArchiveWrite();
        writeAllBytes(platform::fsPath(journal), Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(keep)));
        EXPECT_TRUE(rollbackPckJournal(path)) << keep;
        EXPECT_EQ(fileBytes(path), before) << keep;
        EXPECT_FALSE(exists(journal)) << keep;
    }
    stopAtFirstArchiveWrite();
    Bytes flipped = whole;
    flipped[34] ^= 0x40;  // inside the part sizes
    writeAllBytes(platform::fsPath(journal), flipped);
    EXPECT_TRUE(rollbackPckJournal(path));
    EXPECT_EQ(fileBytes(path), before);

    // Past a reuse in place and an append over the table: a half-written
    // record after them is ignored, the rest put back.
    writeImage(path, b.image);
    {
        const auto archive = openDefault(path, true);
        archive->putEntry(L"configs\\raw.bin", pattern(300, 5));
        archive->putEntry(L"configs\\other.bin", pattern(90, 6));
        archive->putEntry(L"new.bin", pattern(900, 7));
    }
    ASSERT_NE(fileBytes(path), before);
    Bytes torn = fileBytes(journal);
    const Bytes half(whole.begin(), whole.begin() + 60);
    torn.insert(torn.end(), half.begin(), half.end());
    writeAllBytes(platform::fsPath(journal), torn);
    EXPECT_TRUE(rollbackPckJournal(path));
    EXPECT_EQ(fileBytes(path), before);
}

}  // namespace
