/*
 * Searches a damaged archive for older file tables and builds a working copy around one of them.
 * scanPckTails collects candidates in file order, findIntactSnapshot tries them from the last to
 * the first, rebuildArchive appends the chosen table to a copy, and installRecoveredArchives swaps
 * the finished copies in. Up to that last step the damaged file is only read. A TailCandidate
 * carries what the steps share: where the table starts, where its tail ends and the format
 * version.
 */
#include "recovery/pck_tails.h"

#include <cstring>
#include <system_error>

#include "core/error.h"
#include "core/little_endian.h"
#include "core/text.h"
#include "pck/pck_archive.h"
#include "platform/error.h"
#include "platform/files.h"

namespace {

constexpr std::size_t kChunk = 4u << 20;
// A tail cut off by the end of the buffer has at most this many bytes in it, so carrying them over
// makes it whole in the next round.
constexpr std::size_t kCarry = kPckLongestTail - 1;  // a whole tail minus one byte
constexpr std::size_t kScanBuffer = kChunk + kCarry;
constexpr std::int64_t kMaxTableSpan = 0x4000000;
// 4194304 + 287, so the longest tail is 288 bytes. A change to the layouts stops the build here.
static_assert(kScanBuffer == 4194591);

// The tail at `p` (file offset `at`, `available` bytes from p on), if any:
// a complete tail whose table starts after the header, before the tail and
// less than 64 MiB before it.
std::optional<TailCandidate> tailAt(const std::uint8_t* p, std::size_t available, std::int64_t at, std::uint32_t key1) {
    const std::optional<PckTail> tail = PckTail::recognise(p, available, static_cast<std::int32_t>(key1));
    if (!tail) return std::nullopt;
    // As an unsigned number a negative offset becomes huge and fails the comparison with the
    // tail's position.
    const auto table = static_cast<std::uint64_t>(tail->tableOffset);
    if (table < 8 || table >= static_cast<std::uint64_t>(at) || static_cast<std::uint64_t>(at) - table >= kMaxTableSpan)
        return std::nullopt;
    return TailCandidate{tail->tableOffset, at + static_cast<std::int64_t>(pckTailLength(tail->version)), tail->version};
}

// Fills `buffer` from the current position as far as the file goes.
bool readFully(platform::File& file, std::uint8_t* buffer, std::size_t size, std::size_t* got) {
    *got = 0;
    // One read may return fewer bytes than asked for. The loop goes on, so that a short result
    // means the end of the file to scanPckTails.
    while (*got < size) {
        std::size_t n = 0;
        if (!platform::readNext(file, buffer + *got, size - *got, &n)) return false;
        if (n == 0) break;
        *got += n;
    }
    return true;
}

// True unless the archive is missing while its backup stands and moving the
// backup back fails.
bool putBackMovedAside(const std::wstring& archive, const std::wstring& backup) {
    std::error_code ec;
    if (platform::pathKind(archive, ec) != platform::PathKind::Missing || ec) return true;
    // With the archive gone and no backup file to be found, there is nothing to move back.
    if (platform::pathKind(backup, ec) != platform::PathKind::File || ec) return false;
    return platform::moveReplace(backup, archive);
}

}  // namespace

std::vector<TailCandidate> scanPckTails(const std::wstring& archivePath, std::uint32_t key1,
                                        const ProgressSink& progress, const CancelFlag* cancel) {
    platform::File file = platform::openFile(
        archivePath, {platform::FileAccess::Read, platform::kShareRead | platform::kShareWrite,
                      platform::FileCreate::OpenExisting, platform::kHintSequential});
    if (!file.isOpen()) throw LauncherError("cannot read damaged PCK archive");
    // Used for the progress figure only; the loop below ends by what it reads.
    const auto size = static_cast<std::int64_t>(platform::fileSizeOrThrow(archivePath));

    std::vector<TailCandidate> candidates;
    std::vector<std::uint8_t> buffer(kScanBuffer);
    std::size_t carry = 0;
    std::int64_t base = 0;
    std::int64_t lastTail = -1;  // a tail near a chunk's end is seen again in the carried bytes
    for (;;) {
        throwIfCancelled(cancel);
        std::size_t got = 0;
        // 4194591 bytes in the first round, 4194304 in the later ones, when 287 carried bytes
        // already fill the front.
        const std::size_t wanted = kScanBuffer - carry;
        if (!readFully(file, buffer.data() + carry, wanted, &got)) throw LauncherError("PCK snapshot scan read failed");
        const std::size_t buffered = carry + got;
        // With fewer bytes than this tail length, the end pointer below would lie at or before the
        // start of the buffer.
        if (buffered >= kPckTailLayoutV2.length) {
            const std::uint8_t* data = buffer.data();
            const std::uint8_t* end = data + buffered - kPckTailLayoutV2.length + 1;
            // The guard's first byte, found by memchr, keeps this one pass
            // at the speed of reading the file.
            for (const std::uint8_t* p = data; p < end; ++p) {
                // Jumps to the next possible first byte. The length stops at the last place where
                // a version 2 tail still fits.
                p = static_cast<const std::uint8_t*>(std::memchr(p, 0xEE, static_cast<std::size_t>(end - p)));
                if (p == nullptr) break;
                const std::int64_t at = base + (p - data);
                // A shorter tail can lie wholly within the carried bytes and turn up in both
                // rounds. Its file offset is the same each time, so the second sighting is
                // skipped.
                if (at <= lastTail) continue;
                if (auto tail = tailAt(p, static_cast<std::size_t>(data + buffered - p), at, key1)) {
                    candidates.push_back(*tail);
                    // Set only on a hit. A tail that was still incomplete is not marked as seen
                    // and gets its second try in the next round.
                    lastTail = at;
                }
            }
        }
        // An empty file goes straight to 20, which avoids a division by zero.
        reportPercent(progress, size == 0 ? 20 : (base + static_cast<std::int64_t>(buffered)) * 20 / size);
        // The first test also keeps the subtraction below from wrapping around.
        if (buffered <= kCarry || got < wanted) break;  // short only at the end of the file
        std::memmove(buffer.data(), buffer.data() + buffered - kCarry, kCarry);
        carry = kCarry;
        // After a full first buffer the base is 4194591 - 287 = 4194304, the file offset of the
        // first carried byte.
        base += static_cast<std::int64_t>(buffered - kCarry);
    }
    return candidates;
}

std::optional<TailCandidate> findIntactSnapshot(const std::wstring& archivePath, const std::wstring& key1Text,
                                                const std::wstring& key2Text,
                                                const std::vector<TailCandidate>& candidates,
                                                const std::unordered_set<std::wstring>& replaceable,
                                                const ProgressSink& progress, const CancelFlag* cancel) {
    // Candidates stand in file order, so going backwards tries the table nearest the end of the
    // file first.
    for (auto candidate = candidates.rbegin(); candidate != candidates.rend(); ++candidate) {
        try {
            const auto key1 = static_cast<std::int32_t>(parsePckKey(key1Text));
            const std::uint32_t key2 = parsePckKey(key2Text);
            // Opens the file as if it ended just past this tail, leaving out whatever was written
            // later.
            auto archive = PckArchive::open(archivePath, key1, key2, false, candidate->snapshotLength);
            const std::vector<std::wstring> paths = archive->entryPaths();
            std::int64_t done = 0;
            for (const std::wstring& path : paths) {
                throwIfCancelled(cancel);
                std::int64_t readBack = -1, expected = 0;
                try {
                    const PckEntry* entry = archive->find(path);
                    if (entry == nullptr) throw LauncherError("PCK entry missing");
                    expected = entry->size;
                    readBack = static_cast<std::int64_t>(archive->readEntry(*entry).size());
                } catch (const std::exception&) {
                    // A replaceable member may fail to read: readBack then stays -1 and the size
                    // check below is skipped. If it does read but with the wrong size, the
                    // snapshot is still rejected.
                    if (replaceable.count(asciiLower(path)) == 0) throw;
                }
                if (readBack >= 0 && readBack != expected) throw LauncherError("snapshot member size mismatch");
                // With 1000 members the first report is 20 + 250 * 30 / 1000 = 27. Each further
                // candidate starts again from 20.
                if (++done % 250 == 0) reportPercent(progress, 20 + done * 30 / static_cast<std::int64_t>(paths.size()));
            }
            return *candidate;
        } catch (const std::exception& e) {
            // A stop ends the search; any other failure rules this snapshot out.
            if (isStop(e)) throw;
        }
    }
    return std::nullopt;
}

void rebuildArchive(const std::wstring& damagedPath, const std::wstring& rebuiltPath, const TailCandidate& candidate,
                    std::uint32_t key1, const CancelFlag* cancel) {
    const platform::PathKind kind = platform::pathKindOrThrow(rebuiltPath, "exists");
    if (kind != platform::PathKind::Missing) throw LauncherError("PCK recovery output already exists");

    // Covers the table and its tail. A table at 5000 with a snapshot ending at 9000 gives 4000
    // bytes to carry over.
    const std::int64_t preservedLength = candidate.snapshotLength - candidate.tableOffset;
    const auto tailLength = static_cast<std::size_t>(pckTailLength(candidate.version));
    Bytes preserved(static_cast<std::size_t>(preservedLength));
    {
        platform::File damaged =
            platform::openFile(damagedPath, {platform::FileAccess::Read, platform::kShareRead | platform::kShareWrite,
                                             platform::FileCreate::OpenExisting, platform::kHintNone});
        std::size_t got = 0;
        // The tail is later cut from the end of these bytes, so they must be at least as long as
        // it is.
        if (!damaged.isOpen() || preserved.size() < tailLength ||
            !platform::readAt(damaged, static_cast<std::uint64_t>(candidate.tableOffset), preserved.data(),
                              preserved.size(), &got) ||
            got != preserved.size())
            throw LauncherError("cannot read preserved PCK table");
    }
    throwIfCancelled(cancel);
    // The whole file is copied, so members keep their offsets and the old table's entries still
    // point at them.
    if (!platform::copyFileNew(damagedPath, rebuiltPath))
        platform::throwFileSystemError("copy_file", damagedPath, rebuiltPath);
    throwIfCancelled(cancel);

    platform::File out = platform::openFile(rebuiltPath, {platform::FileAccess::ReadWrite, platform::kShareRead,
                                                          platform::FileCreate::OpenExisting, platform::kHintNone});
    std::uint64_t m = 0;
    if (!out.isOpen() || !platform::fileSize(out, &m)) throw LauncherError("cannot open PCK recovery output");
    // A view into the preserved bytes: changing the tail through it changes what is written below.
    const std::span<std::uint8_t> tail(preserved.data() + preserved.size() - tailLength, tailLength);
    std::uint8_t header[8];
    const std::uint64_t newLength = m + preserved.size();
    // The version 2 header stores the length in four bytes, so a larger file could not be
    // described.
    if (candidate.version == 2 && newLength > 0xFFFFFFFFull) throw LauncherError("PCK v2 recovery output too large");
    // The table now starts at the old end of the file. If that was 20000, the 4000 bytes go there
    // and the new length is 24000.
    PckTail::setTableOffset(tail, candidate.version, static_cast<std::int64_t>(m), static_cast<std::int32_t>(key1));
    storeLe(header, candidate.version == 3 ? 8 : 4, newLength);
    // The table goes in before the header that counts it, and the flush must succeed before the
    // copy is accepted.
    if (!platform::writeAt(out, m, preserved.data(), preserved.size()) ||
        !platform::writeAt(out, 4, header, candidate.version == 3 ? 8 : 4) || !platform::flushFile(out))
        throw LauncherError("cannot write recovered PCK table/header");
}

void installRecoveredArchives(const std::vector<std::pair<std::wstring, std::wstring>>& pairs,
                              const std::wstring& originalsFolder) {
    platform::createDirectoriesOrThrow(originalsFolder);
    std::vector<std::wstring> backups;
    for (const auto& [archive, rebuilt] : pairs) {
        const std::wstring backup =
            platform::widePath(platform::Path(originalsFolder) / platform::Path(archive).filename());
        // All backup names are checked before the first replacement, so a clash is reported while
        // each archive is still in its place.
        const platform::PathKind kind = platform::pathKindOrThrow(backup, "exists");
        if (kind != platform::PathKind::Missing) throw LauncherError("PCK recovery backup already exists");
        backups.push_back(backup);
    }
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (platform::replaceWithBackup(pairs[i].first, pairs[i].second, backups[i])) continue;
        // Read at once, because the calls of the rollback below can overwrite the last error.
        const std::uint32_t error = platform::lastError();
        // ReplaceFileW can fail after it has moved the archive to the backup
        // name (1176, 1177): that archive goes back first.
        bool restored = putBackMovedAside(pairs[i].first, backups[i]);
        // Undoes the finished replacements, newest first. The call stands before "&& restored" so
        // that it still runs for the remaining archives after one could not be put back.
        for (std::size_t j = i; j-- > 0;) restored = platform::replaceWithBackup(pairs[j].first, backups[j], L"") && restored;
        throw LauncherError(platform::withWin32Code("cannot install recovered PCK", error) +
                            (restored ? "; originals restored"
                                      : "; rollback incomplete; originals are in recovery backup directory"));
    }
}
