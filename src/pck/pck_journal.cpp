/*
 * Keeps the bytes and part sizes an archive had before a write, and puts them back if that write
 * never reached its commit. On the way out, the begin, range and part writers each frame one
 * record through RecordWriter, which shares the salt, buffer and end offset held in the journal
 * state. On the way back, restorePckJournal reads the begin record for the salt and sizes,
 * collects the records whose check holds, restores the part sizes, then the old bytes, and flushes
 * the parts before it deletes the journal. The begin record has to be written first, because its
 * salt seeds the check of every record.
 */
#include "pck/pck_journal.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <optional>
#include <cwchar>
#include <system_error>

#include "core/error.h"
#include "core/little_endian.h"
#include "core/text.h"
#include "platform/crypto.h"
#include "platform/error.h"
#include "platform/files.h"

namespace {

// These numbers are stored in journals on disk, so changing one would make readRecords stop at
// records that an earlier run wrote.
constexpr std::uint32_t kBegin = 1;
constexpr std::uint32_t kRange = 2;
constexpr std::uint32_t kPart = 3;
constexpr char kMagic[8] = {'V', 'P', 'C', 'K', 'J', 'R', 'N', '1'};
constexpr std::size_t kRecordHead = 12;  // kind, payload length
constexpr std::size_t kRecordCheck = 8;
// Magic 8, salt 8 and part count 4 bytes; the part sizes follow at 8 bytes each. With 3 parts the
// payload is 20 + 24 = 44 bytes and the whole record 12 + 44 + 8 = 64.
constexpr std::size_t kBeginFixed = 20;  // magic, salt, part count
constexpr std::size_t kPiece = 4u << 20;  // bytes copied at a time

// Atomic, so that one thread may set it while another opens an archive. PckArchive::open copies it
// into the archive, so a later change leaves archives already open as they are.
std::atomic<bool> journalEnabled{true};

// A 64-bit check over a record, fed in pieces of any size. Four lanes of one
// multiply and rotate per 8-byte word, as in xxHash, so that checking a
// journal of hundreds of megabytes costs little beside writing it.
struct JournalCheck {
    // Each lane starts from a different value, so equal words in different lanes do not mix alike.
    // The salt enters here, which ties a record to its own journal.
    explicit JournalCheck(std::uint64_t salt) {
        for (std::size_t i = 0; i < 4; ++i) lanes[i] = salt + kPrime1 * (i + 1);
    }

    // The result must not depend on how the input is cut up, since the writer feeds a range in 2
    // MiB pieces and the reader in 4 MiB ones. For example, a 12-byte head followed by 100 bytes:
    // 20 bytes complete the carry, 64 go through as two stripes, and 16 wait in the carry.
    void update(const std::uint8_t* p, std::size_t n) {
        total += n;
        while (carried > 0 && n > 0) {
            carry[carried++] = *p++;
            --n;
            if (carried == sizeof carry) {
                stripe(carry);
                carried = 0;
            }
        }
        // Here either the carry is empty or the input is used up, so whole stripes can be taken
        // straight from the input without losing their place in the order.
        for (; n >= sizeof carry; p += sizeof carry, n -= sizeof carry) stripe(p);
        while (n > 0) {
            carry[carried++] = *p++;
            --n;
        }
    }

    // Leaves the state unchanged. The total length goes in first, so inputs that differ only in
    // how many zero bytes they end with still start from different values; the up to 31 carried
    // bytes are then mixed one at a time, each as a word of its own.
    std::uint64_t finish() const {
        std::uint64_t h = total;
        for (const std::uint64_t lane : lanes) h = round(h, lane);
        for (std::size_t i = 0; i < carried; ++i) h = round(h, carry[i]);
        h ^= h >> 33;  // the final mix of MurmurHash3
        h *= 0xFF51AFD7ED558CCDull;
        h ^= h >> 33;
        h *= 0xC4CEB9FE1A85EC53ull;
        return h ^ (h >> 33);
    }

private:
    static constexpr std::uint64_t kPrime1 = 0x9E3779B185EBCA87ull;
    static constexpr std::uint64_t kPrime2 = 0xC2B2AE3D27D4EB4Full;
    static std::uint64_t round(std::uint64_t lane, std::uint64_t word) {
        return std::rotl(lane + word * kPrime2, 31) * kPrime1;
    }
    // Needs 32 readable bytes at `p`. The words are loaded as little-endian, so the check is the
    // same on every machine.
    void stripe(const std::uint8_t* p) {
        for (std::size_t i = 0; i < 4; ++i) lanes[i] = round(lanes[i], load64le(p + 8 * i));
    }

    std::uint64_t lanes[4];
    std::uint64_t total = 0;
    std::uint8_t carry[32] = {};
    std::size_t carried = 0;
};

[[noreturn]] void journalWriteFailed(const std::wstring& archivePath) {
    throwPckFileError("cannot write PCK journal", pckJournalPath(archivePath), platform::lastError());
}

// One record appended to the writer's journal: its head, then the payload
// in pieces, then the check, gathered in the journal's buffer and written
// out a few megabytes at a time.
struct RecordWriter {
    // `payload` must equal the number of bytes later passed through add and filled: it goes out in
    // the head before them, and the reader uses it to find the check. The salt must already be set
    // in the state, and only one writer at a time may use a journal, as its buffer is shared.
    RecordWriter(PckJournalState& state, const std::wstring& archive, std::uint32_t kind, std::uint64_t payload)
        : journal(state), archivePath(archive), buffer(state.buffer), check(state.salt) {
        if (buffer.size() < kPiece) buffer.resize(kPiece);  // once a journal: no zeroing per record
        Bytes head;
        appendLe(head, 4, kind);
        appendLe(head, 8, payload);
        add(head.data(), head.size());
    }

    void add(const std::uint8_t* p, std::size_t n) {
        std::copy(p, p + n, room(n));
        check.update(p, n);
    }

    // `n` bytes (at most half a piece) at the end of the record for the
    // caller to fill, then `filled` to count them in.
    std::uint8_t* room(std::size_t n) {
        // Writing out starts the buffer again at 0, so a pointer from an earlier call must not be
        // used after the next one. With a 4 MiB buffer holding the 20 bytes of head and offset, a
        // first 2 MiB piece fits behind them; the second would pass the end, so 2 MiB + 20 bytes
        // are written and it lands at the start.
        if (used + n > buffer.size()) writePending();
        used += n;
        return buffer.data() + used - n;
    }
    // Call it once the bytes are in place and before asking for more room: the check depends on
    // the order, and the next call to room may write the buffer out.
    void filled(const std::uint8_t* p, std::size_t n) { check.update(p, n); }

    // The check value is not fed into the check itself. A record abandoned before this point has
    // no valid check, so reading back stops there. The write leaves a flush owed, which
    // flushPckJournal settles.
    void finish() {
        Bytes tail;
        appendLe(tail, 8, check.finish());
        std::copy(tail.begin(), tail.end(), room(tail.size()));
        writePending();
        journal.flushPending = true;
    }

private:
    // The end offset moves only after the write has succeeded, so it never counts bytes that were
    // refused.
    void writePending() {
        if (used == 0) return;
        if (!platform::writeAt(journal.file, journal.end, buffer.data(), used)) journalWriteFailed(archivePath);
        // On its way to the disk while the next records are read and
        // checked: the flush that must come before the guarded writes then
        // waits for less.
        platform::startWriteback(journal.file, journal.end, used);
        journal.end += used;
        used = 0;
    }

    PckJournalState& journal;
    const std::wstring& archivePath;
    Bytes& buffer;
    std::size_t used = 0;
    JournalCheck check;
};

// A record read back from a journal file: where its payload starts.
struct JournalRecord {
    std::uint32_t kind = 0;
    std::uint64_t payloadAt = 0;
    std::uint64_t payload = 0;
};

struct JournalReader {
    platform::File file;
    std::wstring path;
    std::uint64_t size = 0;

    [[noreturn]] void fail() const { throwPckFileError("cannot read PCK journal", path, platform::lastError()); }

    // Reads exactly `n` bytes or throws. A short read is no error to the platform call, so an
    // end-of-file code is set for fail() to report.
    void read(std::uint64_t at, std::uint8_t* out, std::size_t n) {
        std::size_t got = 0;
        if (!platform::readAt(file, at, out, n, &got)) fail();
        if (got != n) {
            platform::setLastError(platform::kErrorHandleEof);
            fail();
        }
    }

    // The record at `at`, if it is complete and its check holds.
    std::optional<JournalRecord> recordAt(std::uint64_t at, std::uint64_t salt) {
        // `at` must not lie past `size`, or this unsigned subtraction would wrap. Callers pass 0
        // or the end of a record that has already been checked.
        if (size - at < kRecordHead + kRecordCheck) return std::nullopt;
        std::uint8_t head[kRecordHead];
        read(at, head, sizeof head);
        JournalRecord record{static_cast<std::uint32_t>(loadLe(head, 4)), at + kRecordHead, loadLe(head + 4, 8)};
        // Compared by subtraction, which the test above keeps from wrapping. Adding a torn length
        // close to 2^64 to `at` could wrap round and pass.
        if (record.payload > size - at - kRecordHead - kRecordCheck) return std::nullopt;
        JournalCheck check(salt);
        check.update(head, sizeof head);
        Bytes piece;
        for (std::uint64_t done = 0; done < record.payload;) {
            piece.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, record.payload - done)));
            read(record.payloadAt + done, piece.data(), piece.size());
            check.update(piece.data(), piece.size());
            done += piece.size();
        }
        std::uint8_t stored[kRecordCheck];
        read(record.payloadAt + record.payload, stored, sizeof stored);
        if (loadLe(stored, 8) != check.finish()) return std::nullopt;
        return record;
    }
};

[[noreturn]] void rollbackFailed(const std::wstring& path) {
    throwPckFileError("cannot roll back PCK journal", path, platform::lastError());
}

platform::File openPartForRollback(const std::wstring& path, platform::FileCreate create) {
    platform::File file = platform::openFile(path, pckPartOpenMode(true, create));
    if (!file.isOpen()) throwPckFileError("cannot open PCK part", path, platform::lastError());
    return file;
}

// A journal that is already gone counts as deleted, so a repeated rollback gets through. The
// folder is flushed as well, because the removal of the name is what ends the rollback: a journal
// that reappeared after a crash would be applied to an archive that has since changed.
void deleteJournal(const std::wstring& journalPath) {
    if (!platform::deleteFile(journalPath) && platform::lastError() != platform::kErrorFileNotFound)
        throwPckFileError("cannot delete PCK journal", journalPath, platform::lastError());
    if (!platform::flushFolderOf(journalPath))
        throwPckFileError("cannot delete PCK journal", journalPath, platform::lastError());
}

// Writes journal bytes [from, from + count) at logical offset `offset`.
void putBack(JournalReader& journal, std::vector<PckPart>& parts, std::uint64_t from, std::int64_t offset,
             std::uint64_t count) {
    // A range may run across parts, so each piece ends at the part's capacity, at 4 MiB or at the
    // end of the range, whichever comes first. A 10 MiB range that starts 1 MiB before a part's
    // end is written as 1, 4, 4 and 1 MiB if the next part has the room.
    Bytes piece;
    for (std::uint64_t done = 0; done < count;) {
        const std::int64_t at = offset + static_cast<std::int64_t>(done);
        const PckPartPosition where = pckPartPosition(at);
        // The parts must already be the recorded set. An offset beyond them stops the rollback
        // with the journal still in place.
        if (where.part >= static_cast<std::int64_t>(parts.size())) {
            platform::setLastError(platform::kErrorHandleEof);
            rollbackFailed(journal.path);
        }
        PckPart& part = parts[static_cast<std::size_t>(where.part)];
        const std::uint64_t room = static_cast<std::uint64_t>(pckPartCapacity(where.part) - where.local);
        piece.resize(static_cast<std::size_t>(std::min({static_cast<std::uint64_t>(kPiece), count - done, room})));
        journal.read(from + done, piece.data(), piece.size());
        if (!platform::writeAt(part.file, static_cast<std::uint64_t>(where.local), piece.data(), piece.size()))
            rollbackFailed(part.path);
        done += piece.size();
    }
}

}  // namespace

std::wstring pckJournalPath(const std::wstring& archivePath) { return archivePath + kPckJournalSuffix; }

bool pckJournalPending(const std::wstring& archivePath) {
    return platform::pathKindOrThrow(pckJournalPath(archivePath), "exists") == platform::PathKind::File;
}

void setPckJournalEnabled(bool enabled) { journalEnabled = enabled; }
bool pckJournalEnabled() { return journalEnabled; }

namespace {

// The begin record: the salt that seeds every check, and the parts' sizes
// before the write. Nothing when the journal never got that far.
struct JournalBegin {
    std::uint64_t salt = 0;
    std::vector<std::int64_t> sizes;
};

std::optional<JournalBegin> readBegin(JournalReader& journal) {
    // The smallest readable begin is 12 + 20 + 8 = 40 bytes; anything shorter was cut off while it
    // was being written.
    if (journal.size < kRecordHead + kBeginFixed + kRecordCheck) return std::nullopt;
    std::uint8_t fixed[kRecordHead + kBeginFixed];
    journal.read(0, fixed, sizeof fixed);
    const std::uint64_t payload = loadLe(fixed + 4, 8);
    const std::uint64_t partCount = loadLe(fixed + kRecordHead + 16, 4);
    JournalBegin begin;
    // The salt is needed to verify the very record that contains it, so it is taken from bytes not
    // yet checked; recordAt below then confirms both.
    begin.salt = loadLe(fixed + kRecordHead + 8, 8);
    if (loadLe(fixed, 4) != kBegin || !std::equal(kMagic, kMagic + 8, fixed + kRecordHead) ||
        payload != kBeginFixed + 8 * partCount || partCount < 1 || !journal.recordAt(0, begin.salt))
        return std::nullopt;
    // The allocation is bounded by the file: the payload length matches the count, and recordAt
    // has found that many bytes present.
    Bytes sizeBytes(static_cast<std::size_t>(8 * partCount));
    journal.read(kRecordHead + kBeginFixed, sizeBytes.data(), sizeBytes.size());
    for (std::size_t i = 0; i < partCount; ++i)
        begin.sizes.push_back(static_cast<std::int64_t>(loadLe(sizeBytes.data() + 8 * i, 8)));
    return begin;
}

// The records after the begin record, up to the first that is torn or of
// no known kind: what was written before the process stopped.
std::vector<JournalRecord> readRecords(JournalReader& journal, const JournalBegin& begin) {
    std::vector<JournalRecord> records;
    // Starts just behind the begin record; with 2 parts that is 12 + 16 + 20 + 8 = 56. The payload
    // sizes tested below are what the restore relies on: it subtracts 8 from a range's length and
    // reads a part record into 12 bytes.
    for (std::uint64_t at = kRecordHead + 8 * begin.sizes.size() + kBeginFixed + kRecordCheck;;) {
        const std::optional<JournalRecord> record = journal.recordAt(at, begin.salt);
        if (!record || (record->kind == kRange && record->payload < 8) ||
            (record->kind == kPart && record->payload != 12) || (record->kind != kRange && record->kind != kPart))
            break;
        records.push_back(*record);
        at = record->payloadAt + record->payload + kRecordCheck;
    }
    return records;
}

// Parts the write added go (or, when a stray file was taken over, get
// their old size back); the recorded parts get their sizes back.
void restorePartSizes(JournalReader& journal, const std::wstring& archivePath, const JournalBegin& begin,
                      const std::vector<JournalRecord>& records, std::vector<PckPart>& parts) {
    // Entries past the recorded count are dropped first, so that none of them still holds a file
    // which the loop below deletes or resizes by its path.
    const std::vector<std::int64_t>& sizes = begin.sizes;
    while (parts.size() > sizes.size()) parts.pop_back();
    // Newest first, so that if one part number was recorded twice, its oldest recorded state is
    // applied last and stands.
    for (auto record = records.rbegin(); record != records.rend(); ++record) {
        if (record->kind != kPart) continue;
        std::uint8_t payload[12];
        journal.read(record->payloadAt, payload, sizeof payload);
        const auto number = static_cast<std::int32_t>(loadLe(payload, 4));
        const auto oldSize = static_cast<std::int64_t>(loadLe(payload + 4, 8));
        // The begin record already has the sizes of these parts, and the last loop applies them.
        if (number < static_cast<std::int32_t>(sizes.size())) continue;
        const std::wstring partPath = pckPartPath(archivePath, number);
        // A negative size means there was no such file. It may be gone already if an earlier
        // rollback was interrupted, which is no failure.
        if (oldSize < 0) {
            if (!platform::deleteFile(partPath) && platform::lastError() != platform::kErrorFileNotFound)
                rollbackFailed(partPath);
        } else if (platform::pathKindOrThrow(partPath, "exists") == platform::PathKind::File) {
            platform::File file = openPartForRollback(partPath, platform::FileCreate::OpenExisting);
            if (!platform::setFileSize(file, static_cast<std::uint64_t>(oldSize))) rollbackFailed(partPath);
        }
    }
    for (std::size_t n = 0; n < sizes.size(); ++n) {
        // Only part 0 needs to be open on entry. Each pass adds at most one part, so `n` never
        // runs ahead of the list, and a missing part file is created for the range records to
        // fill.
        if (n == parts.size()) {
            PckPart part;
            part.number = static_cast<std::int32_t>(n);
            part.path = pckPartPath(archivePath, part.number);
            part.file = openPartForRollback(part.path, platform::FileCreate::OpenAlways);
            parts.push_back(std::move(part));
        }
        if (!platform::setFileSize(parts[n].file, static_cast<std::uint64_t>(sizes[n]))) rollbackFailed(parts[n].path);
        parts[n].size = sizes[n];
    }
}

}  // namespace

// The journal is only read until its deletion at the end, so a rollback that fails or is
// interrupted can be run again from the start with the same result.
void restorePckJournal(const std::wstring& archivePath, std::vector<PckPart>& parts) {
    JournalReader journal;
    journal.path = pckJournalPath(archivePath);
    journal.file = platform::openFile(journal.path, {platform::FileAccess::Read, platform::kShareRead | platform::kShareWrite,
                                                     platform::FileCreate::OpenExisting, platform::kHintSequential});
    if (!journal.file.isOpen()) {
        if (platform::lastError() == platform::kErrorFileNotFound) return;
        journal.fail();
    }
    if (!platform::fileSize(journal.file, &journal.size)) journal.fail();

    const std::optional<JournalBegin> begin = readBegin(journal);
    if (!begin) {  // never acted on: the archive was not touched
        // Closed before deletion, since it was opened without sharing delete access and Windows
        // would refuse to remove it.
        journal.file.close();
        deleteJournal(journal.path);
        return;
    }
    const std::vector<JournalRecord> records = readRecords(journal, *begin);
    // Sizes come before bytes: this step also opens every recorded part, and putBack fails on a
    // part that is not in the list.
    restorePartSizes(journal, archivePath, *begin, records, parts);
    // The old bytes go back newest first, so the oldest copy of a range wins.
    for (auto record = records.rbegin(); record != records.rend(); ++record) {
        if (record->kind != kRange) continue;
        std::uint8_t head[8];
        journal.read(record->payloadAt, head, sizeof head);
        putBack(journal, parts, record->payloadAt + 8, static_cast<std::int64_t>(loadLe(head, 8)),
                record->payload - 8);
    }
    // The parts must be on disk before the journal goes. In the other order, a crash could leave a
    // half-restored archive with nothing to finish it from.
    for (PckPart& part : parts)
        if (!platform::flushFile(part.file)) rollbackFailed(part.path);
    journal.file.close();
    deleteJournal(journal.path);
}

bool rollbackPckJournal(const std::wstring& archivePath) {
    if (!pckJournalPending(archivePath)) return false;
    if (platform::pathKindOrThrow(archivePath, "exists") != platform::PathKind::File) {
        deleteJournal(pckJournalPath(archivePath));  // nothing left to put back
        return true;
    }
    std::vector<PckPart> parts(1);
    parts[0].path = archivePath;
    parts[0].file = openPartForRollback(archivePath, platform::FileCreate::OpenExisting);
    restorePckJournal(archivePath, parts);
    return true;
}

std::vector<std::wstring> rollbackPckJournals(const std::wstring& folder) {
    std::vector<std::wstring> archives;
    const platform::Path root = platform::Path(folder);
    std::vector<std::wstring> names;
    const bool listed = platform::listFolder(folder, &names);
    // Saved at once, because the calls in the loop below may replace the last error.
    const std::uint32_t listError = platform::lastError();
    for (const std::wstring& name : names) {
        // Only "<name>.pck-journal": a loose file that merely ends alike is
        // none of the archives' business.
        const std::wstring ending = std::wstring(L".pck") + kPckJournalSuffix;
        // The comparison ignores ASCII case, and a name that is nothing but the ending is skipped.
        // "data.pck-journal" loses the 8 characters of "-journal" and gives "data.pck".
        if (name.size() <= ending.size() || asciiLower(name.substr(name.size() - ending.size())) != ending) continue;
        const std::wstring archive = name.substr(0, name.size() - std::wcslen(kPckJournalSuffix));
        archives.push_back(platform::widePath(root / platform::Path(archive)));
    }
    // A missing folder simply has no journals. Any other listing error is thrown before the first
    // rollback, so no archive is touched on the strength of a partial list.
    if (!listed && platform::win32ErrorCode(listError) != std::errc::no_such_file_or_directory)
        throw platform::FileSystemError("directory_iterator", folder, platform::win32ErrorCode(listError));
    // Sorted, so that the order of the work and of the result does not depend on how the folder is
    // listed.
    std::sort(archives.begin(), archives.end());
    std::vector<std::wstring> rolledBack;
    for (const std::wstring& archive : archives)
        if (rollbackPckJournal(archive)) rolledBack.push_back(archive);
    return rolledBack;
}

void writePckJournalBegin(PckJournalState& journal, const std::wstring& archivePath, const std::vector<PckPart>& parts) {
    const platform::Guid guid = platform::newGuid();
    // Folds the 128 bits of the GUID into 64: the first three fields fill the upper 32, the middle
    // 16 and the low 16 bits, and the last 8 bytes are XORed over them. It must be set before the
    // RecordWriter below is made, which seeds its check from it.
    journal.salt = (std::uint64_t{guid.data1} << 32) ^ (std::uint64_t{guid.data2} << 16) ^ guid.data3 ^
                   load64le(guid.data4.data());
    Bytes payload(kMagic, kMagic + 8);
    appendLe(payload, 8, journal.salt);
    appendLe(payload, 4, parts.size());
    // A size's place in this list is its part number, so `parts` must be complete and in order,
    // with sizes as they were before the write.
    for (const PckPart& part : parts) appendLe(payload, 8, static_cast<std::uint64_t>(part.size));
    RecordWriter record(journal, archivePath, kBegin, payload.size());
    record.add(payload.data(), payload.size());
    record.finish();
}

// Call it before the range is overwritten, as it copies what the archive returns at that moment.
// If a read throws, the record stays without its check and is ignored on reading back.
void writePckJournalRange(PckJournalState& journal, PckArchive& archive, std::int64_t offset, std::int64_t count) {
    RecordWriter record(journal, archive.path(), kRange, 8 + static_cast<std::uint64_t>(count));
    Bytes head;
    appendLe(head, 8, static_cast<std::uint64_t>(offset));
    record.add(head.data(), head.size());
    // The old bytes are read straight into the record.
    for (std::int64_t done = 0; done < count;) {
        // Half a piece is the most that room allows; it leaves space for what the record already
        // has in the buffer.
        const auto piece = static_cast<std::size_t>(std::min<std::int64_t>(kPiece / 2, count - done));
        std::uint8_t* room = record.room(piece);
        archive.readInto(offset + done, room, piece);
        record.filled(room, piece);
        done += static_cast<std::int64_t>(piece);
    }
    record.finish();
}

void writePckJournalPart(PckJournalState& journal, const std::wstring& archivePath, std::int32_t number,
                         std::int64_t oldSize) {
    Bytes payload;
    appendLe(payload, 4, static_cast<std::uint32_t>(number));
    // A size of -1 is stored as 64 one bits and turns back into -1 when restorePartSizes casts it
    // to signed.
    appendLe(payload, 8, static_cast<std::uint64_t>(oldSize));
    RecordWriter record(journal, archivePath, kPart, payload.size());
    record.add(payload.data(), payload.size());
    record.finish();
}

void flushPckJournal(PckJournalState& journal, const std::wstring& archivePath) {
    // The flag is cleared only after a flush that succeeded, so after a failure the flush is still
    // marked as owed.
    if (!platform::flushFile(journal.file)) journalWriteFailed(archivePath);
    journal.flushPending = false;
}
