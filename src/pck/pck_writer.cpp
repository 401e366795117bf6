#include <algorithm>
#include <string>
#include <system_error>

#include "core/error.h"
#include "core/little_endian.h"
#include "pck/pck_archive.h"
#include "pck/pck_journal.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/text.h"

namespace {

constexpr std::int64_t kMaxV2Length = 0xFFFFFFFF;

bool intersects(const std::vector<std::pair<std::int64_t, std::int64_t>>& ranges, std::int64_t begin,
                std::int64_t end) {
    return std::any_of(ranges.begin(), ranges.end(), [&](const auto& r) { return r.first < end && begin < r.second; });
}

}  // namespace

// Starts the journal of this write: the part sizes, the table with its tail
// and the length field, flushed before any byte of the archive changes.
void PckArchive::beginJournal() {
    PckJournalState& journal = journal_;
    if (!journaled_ || journal.active()) return;
    const std::wstring journalPath = pckJournalPath(path_);
    journal = PckJournalState();
    journal.file = platform::openFile(journalPath, {platform::FileAccess::Write, platform::kShareRead,
                                                    platform::FileCreate::CreateNew, platform::kHintSequential});
    if (!journal.file.isOpen()) throwPckFileError("cannot create PCK journal", journalPath, platform::lastError());
    journal.baseLength = length_;
    try {
        writePckJournalBegin(journal, path_, parts_);
        const std::int64_t lengthField = pckHeaderLength(version_) - 4;
        const std::int64_t table = std::clamp<std::int64_t>(tableOffset_, 0, length_);
        std::vector<std::pair<std::int64_t, std::int64_t>> ranges{{4, 4 + lengthField}, {table, length_}};
        if (table <= 4 + lengthField) ranges = {{std::min<std::int64_t>(table, 4), length_}};
        for (const auto& [begin, end] : ranges) {
            if (end <= begin) continue;
            writePckJournalRange(journal, *this, begin, end - begin);
            journal.saved.emplace_back(begin, end);
        }
        flushPckJournal(journal, path_);
        if (!platform::flushFolderOf(journalPath))
            throwPckFileError("cannot write PCK journal", journalPath, platform::lastError());
    } catch (...) {
        // Nothing of the archive has changed yet: the journal guards nothing.
        journal.file.close();
        platform::deleteFile(journalPath);
        journal = PckJournalState();
        throw;
    }
}

// The commit: the parts are durable, then the journal goes.
void PckArchive::commitJournal() {
    if (!journal_.active()) return;
    const std::wstring journalPath = pckJournalPath(path_);
    journal_.file.close();
    if (!platform::deleteFile(journalPath))
        throwPckFileError("cannot delete PCK journal", journalPath, platform::lastError());
    journal_ = PckJournalState();
    // Until the deletion is durable a power cut could bring the journal back
    // and undo a save that callers already built on.
    if (!platform::flushFolderOf(journalPath))
        throwPckFileError("cannot delete PCK journal", journalPath, platform::lastError());
}

// After a failure that may have left writes behind: back to the last saved
// state. A rollback that cannot finish is retried by the next put or save
// (and by the next open), while the caller sees the first error.
void PckArchive::rollBackAfterFailure() {
    if (!journaled_) return;
    try {
        rollBack();
    } catch (...) {
    }
}

std::size_t PckArchive::recordSize(std::size_t position) const {
    const auto found = encodedRecords_.find(position);
    if (found != encodedRecords_.end()) return found->second.size();
    const PckEntry& entry = entries_[position];
    if (!entry.modified && !entry.storedRecord.empty()) return entry.storedRecord.size();
    return encodeTableRecord(entry, version_).size();
}

void PckArchive::flushJournal() {
    if (!journal_.flushPending) return;
    flushPckJournal(journal_, path_);
    journal_.unflushed.clear();
}

void PckArchive::journalOldBytes(std::int64_t offset, std::int64_t count) {
    if (!journaled_ || count <= 0) return;
    beginJournal();
    PckJournalState& journal = journal_;
    // Only bytes that stood when the journal began can matter to the saved
    // state, and each of them is copied once: the first copy is the old one.
    std::int64_t begin = std::max<std::int64_t>(offset, 0);
    const std::int64_t end = std::min(offset + count, journal.baseLength);
    std::vector<std::pair<std::int64_t, std::int64_t>> missing;
    for (const auto& [savedBegin, savedEnd] : journal.saved) {
        if (begin >= end) break;
        if (savedEnd <= begin) continue;
        if (savedBegin >= end) break;
        if (savedBegin > begin) missing.emplace_back(begin, savedBegin);
        begin = std::max(begin, savedEnd);
    }
    if (begin < end) missing.emplace_back(begin, end);
    if (missing.empty()) return;
    for (const auto& [from, to] : missing) writePckJournalRange(journal, *this, from, to - from);
    journal.saved.insert(journal.saved.end(), missing.begin(), missing.end());
    std::sort(journal.saved.begin(), journal.saved.end());
    journal.unflushed.insert(journal.unflushed.end(), missing.begin(), missing.end());
}

void PckArchive::rollBack() {
    journal_.file.close();
    journal_.rollbackPending = true;
    restorePckJournal(path_, parts_);
    loadTable();
    journal_ = PckJournalState();
}

PckPart& PckArchive::writablePart(std::int64_t offset) {
    const std::int64_t number = pckPartPosition(offset).part;
    while (static_cast<std::int64_t>(parts_.size()) <= number) {
        PckPart part;
        part.number = static_cast<std::int32_t>(parts_.size());
        part.path = pckPartPath(path_, part.number);
        if (journaled_) {
            // A file of that name may stand there already (it then keeps its
            // size); rollback must know whether to delete it or cut it back.
            beginJournal();
            std::int64_t oldSize = -1;
            if (platform::pathKindOrThrow(part.path, "exists") != platform::PathKind::Missing) {
                platform::File existing = platform::openFile(part.path, {});
                std::uint64_t size = 0;
                if (!existing.isOpen() || !platform::fileSize(existing, &size))
                    throwPckFileError("cannot create PCK part", part.path, platform::lastError());
                oldSize = static_cast<std::int64_t>(size);
            }
            writePckJournalPart(journal_, path_, part.number, oldSize);
            flushJournal();
        }
        part.file = platform::openFile(part.path, pckPartOpenMode(true, platform::FileCreate::OpenAlways));
        if (!part.file.isOpen()) throwPckFileError("cannot create PCK part", part.path, platform::lastError());
        part.size = pckQueryPartSize(part);
        parts_.push_back(std::move(part));
    }
    return parts_[static_cast<std::size_t>(number)];
}

void PckArchive::writeRange(std::int64_t offset, const std::uint8_t* data, std::size_t count) {
    if (!writable_) throw LauncherError("PCK read-only");
    journalOldBytes(offset, static_cast<std::int64_t>(count));
    // Never over bytes whose copy is not on the disk yet.
    if (intersects(journal_.unflushed, offset, offset + static_cast<std::int64_t>(count))) flushJournal();
    std::size_t done = 0;
    while (done < count) {
        const std::int64_t at = offset + static_cast<std::int64_t>(done);
        PckPart& part = writablePart(at);
        const std::int64_t local = at - pckPartBase(part.number);
        const std::int64_t room = pckPartCapacity(part.number) - local;
        if (room <= 0) throw LauncherError("PCK part full");
        const std::size_t piece =
            static_cast<std::size_t>(std::min<std::int64_t>(room, static_cast<std::int64_t>(count - done)));
        if (!platform::writeAt(part.file, static_cast<std::uint64_t>(local), data + done, piece))
            throw LauncherError("WriteFile failed");
        part.size = std::max(part.size, local + static_cast<std::int64_t>(piece));
        length_ = std::max(length_, at + static_cast<std::int64_t>(piece));
        done += piece;
    }
}

// A member as it will stand once put, with everything that changes in the
// archive's memory; built before a byte is written, so that whatever the
// format cannot hold is refused first.
struct PckArchive::PlannedPut {
    std::wstring key;
    std::size_t position = PckIndex::npos;  // of the member replaced
    PckEntry entry;
    Bytes record;
    std::int64_t dataEnd = 0, tableBytes = 0;
};

PckArchive::PlannedPut PckArchive::planPut(std::wstring_view memberPath, std::uint64_t size) const {
    if (size > kPckMaxEntryBytes) throw LauncherError("PCK entry too large");
    const auto count = static_cast<std::int32_t>(size);
    const int version = version_;
    PlannedPut plan;
    plan.key = pckLookupKey(memberPath);
    // A damaged tail may place an empty table inside the header; data
    // appended there would overwrite the signature.
    const std::int64_t appendAt = std::max(dataEnd_, pckHeaderLength(version));

    plan.position = index_.find(plan.key, entries_);
    const PckEntry* existing = plan.position == PckIndex::npos ? nullptr : &entries_[plan.position];
    if (existing != nullptr) {
        plan.entry = *existing;  // keeps its path, its record length and the stored record its name is read from
    } else {
        plan.entry.path = plan.key;
        plan.entry.recordLength = version == 3 ? kPckNewRecordV3 : kPckNewRecordV2;
    }
    const bool inPlace = existing != nullptr && count <= existing->storedLength && [&] {
        // Old space is reused only where it certainly holds this member's
        // data: inside the data area as it was opened or last saved, or in
        // space this member got appended since. A damaged record could
        // otherwise aim the write at the header, the table, or another
        // member's new bytes.
        const std::uint64_t begin = existing->offset;
        const auto old = static_cast<std::uint64_t>(existing->storedLength);
        const auto within = [&](std::int64_t from, std::int64_t to) {
            return from <= to && begin >= static_cast<std::uint64_t>(from) && begin <= static_cast<std::uint64_t>(to) &&
                   old <= static_cast<std::uint64_t>(to) - begin;
        };
        return within(pckHeaderLength(version), tableOffset_) ||
               (existing->modified && within(tableOffset_, appendAt));
    }();
    plan.entry.offset = inPlace ? existing->offset : static_cast<std::uint64_t>(appendAt);
    plan.entry.size = plan.entry.storedLength = count;
    plan.entry.modified = true;
    plan.record = encodeTableRecord(plan.entry, version);
    plan.dataEnd = inPlace ? appendAt : appendAt + count;
    plan.tableBytes = tableBytes_ + static_cast<std::int64_t>(plan.record.size()) -
                      (existing != nullptr ? static_cast<std::int64_t>(recordSize(plan.position)) : -8);
    if (version == 2 && plan.dataEnd + plan.tableBytes + pckTailLength(version) > kMaxV2Length)
        throw LauncherError("PCK v2 too large");
    return plan;
}

// The plan into the archive's memory: true when a member was added.
bool PckArchive::applyPut(PlannedPut plan) {
    std::size_t at = plan.position;
    if (at != PckIndex::npos) {
        PckEntry& existing = entries_[at];
        existing.offset = plan.entry.offset;
        existing.size = existing.storedLength = plan.entry.size;
        existing.modified = true;
    } else {
        entries_.push_back(std::move(plan.entry));
        at = entries_.size() - 1;
        index_.put(plan.key, at, entries_);
    }
    encodedRecords_[at] = std::move(plan.record);
    tableBytes_ = plan.tableBytes;
    dataEnd_ = plan.dataEnd;
    dirty_ = true;
    return plan.position == PckIndex::npos;
}

namespace {

// Enough to keep the disk busy, little beside the rest of a run.
constexpr std::size_t kCopyWindow = 1u << 20;

}  // namespace

bool PckArchive::putEntry(std::wstring_view memberPath, const Bytes& bytes) {
    if (!writable_) throw LauncherError("PCK is read-only");
    if (journal_.rollbackPending) rollBack();
    PlannedPut plan = planPut(memberPath, bytes.size());
    try {
        writeRange(static_cast<std::int64_t>(plan.entry.offset), bytes);
    } catch (...) {
        rollBackAfterFailure();
        throw;
    }
    return applyPut(std::move(plan));
}

void PckArchive::putEntries(const std::vector<PckMemberPut>& puts) {
    if (!writable_) throw LauncherError("PCK is read-only");
    if (journal_.rollbackPending) rollBack();
    if (puts.empty()) return;
    std::vector<std::int64_t> offsets;
    offsets.reserve(puts.size());
    PlannedPut first = planPut(puts[0].path, puts[0].source.size);  // refused with nothing changed
    offsets.push_back(static_cast<std::int64_t>(first.entry.offset));
    applyPut(std::move(first));
    try {
        for (std::size_t i = 1; i < puts.size(); ++i) {
            PlannedPut plan = planPut(puts[i].path, puts[i].source.size);
            offsets.push_back(static_cast<std::int64_t>(plan.entry.offset));
            applyPut(std::move(plan));
        }
        for (std::size_t i = 0; i < puts.size(); ++i)
            journalOldBytes(offsets[i], static_cast<std::int64_t>(puts[i].source.size));
        flushJournal();
        std::uint64_t largest = 0;
        for (const PckMemberPut& put : puts) largest = std::max(largest, put.source.size);
        Bytes window(static_cast<std::size_t>(std::min<std::uint64_t>(largest, kCopyWindow)));
        for (std::size_t i = 0; i < puts.size(); ++i) {
            const PckMemberSource& source = puts[i].source;
            for (std::uint64_t done = 0; done < source.size;) {
                const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(window.size(), source.size - done));
                source.read(done, window.data(), piece);
                writeRange(offsets[i] + static_cast<std::int64_t>(done), window.data(), piece);
                done += piece;
            }
        }
    } catch (...) {
        // The members planned so far live only in memory; the journal takes
        // the archive and its table back to the last save.
        rollBackAfterFailure();
        throw;
    }
}

void PckArchive::appendPastEnd() { dataEnd_ = length_; }

void PckArchive::saveFileTable(bool flush) {
    if (!writable_ || !dirty_) return;
    if (journal_.rollbackPending) {
        rollBack();
        return;  // nothing of the failed write is left to save
    }
    const std::int64_t pos = dataEnd_;
    bool committed = false;
    try {
        Bytes newTable;
        newTable.reserve(static_cast<std::size_t>(std::max<std::int64_t>(tableBytes_, 0)));
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            const auto encoded = encodedRecords_.find(i);
            const Bytes record =
                encoded != encodedRecords_.end() ? encoded->second : encodeTableRecord(entries_[i], version_);
            const auto size = static_cast<std::uint32_t>(record.size());
            appendLe(newTable, 4, size ^ static_cast<std::uint32_t>(key1_));
            appendLe(newTable, 4, size ^ key2_);
            newTable.insert(newTable.end(), record.begin(), record.end());
        }
        PckTail tail;
        tail.version = version_;
        tail.tableOffset = pos;
        tail.count = static_cast<std::int32_t>(entries_.size());
        const Bytes tailBytes = tail.encode(key1_);
        const std::int64_t newLength = pos + static_cast<std::int64_t>(newTable.size() + tailBytes.size());
        // Tested before any write, so that neither the tail's table offset nor
        // the length field of a version 2 archive ever holds more than 32 bits.
        if (version_ == 2 && newLength > kMaxV2Length) throw LauncherError("PCK v2 too large");

        flushJournal();
        writeRange(pos, newTable);
        writeRange(pos + static_cast<std::int64_t>(newTable.size()), tailBytes);

        // Whatever lies past the new tail must go, or the reader would look
        // for the tail at the old end.
        for (PckPart& part : parts_) {
            const std::int64_t base = pckPartBase(part.number);
            const std::int64_t keep = base < newLength ? std::min(newLength - base, pckPartCapacity(part.number)) : 0;
            if (part.size <= keep) continue;
            journalOldBytes(base + keep, part.size - keep);
            flushJournal();
            if (!platform::setFileSize(part.file, static_cast<std::uint64_t>(keep)))
                throw LauncherError("PCK resize failed");
            part.size = keep;
        }

        Bytes lengthField(version_ == 3 ? 8 : 4, 0);
        if (version_ == 3) writeLe64(lengthField, 0, static_cast<std::uint64_t>(newLength));
        else writeLe32(lengthField, 0, static_cast<std::uint32_t>(newLength));
        writeRange(4, lengthField);

        // The journal may only go once everything it guards is on the disk.
        if (flush || journal_.active()) {
            for (PckPart& part : parts_)
                if (!platform::flushFile(part.file)) throw LauncherError("FlushFileBuffers failed");
        }
        commitJournal();
        committed = true;
    } catch (...) {
        if (!committed) rollBackAfterFailure();
        throw;
    }

    tableOffset_ = dataEnd_ = pos;
    dirty_ = false;
    length_ = 0;
    for (PckPart& part : parts_) {
        part.size = pckQueryPartSize(part);
        length_ += part.size;
    }
}

void createPckArchive(const std::wstring& path, int version, std::int32_t key1, std::uint32_t key2) {
    if (version != 2 && version != 3) throw LauncherError("unsupported PCK version");
    // A .pkx left from an earlier archive of that name would join this one.
    for (std::int32_t n : {0, 1}) {
        const std::wstring partPath = pckPartPath(path, n);
        const platform::PathKind kind = platform::pathKindOrThrow(partPath, "exists");
        if (kind != platform::PathKind::Missing)
            throwPckFileError("cannot create PCK part", partPath, platform::kErrorFileExists);
    }

    PckArchive archive;
    archive.path_ = path;
    archive.key1_ = key1;
    archive.key2_ = key2;
    archive.writable_ = true;
    archive.version_ = version;
    // Until it is complete the file is no archive at all: there is nothing
    // to roll back to, and a failure deletes it.
    archive.journaled_ = false;
    PckPart first;
    first.path = path;
    first.file = platform::openFile(path, pckPartOpenMode(true, platform::FileCreate::CreateNew));
    if (!first.file.isOpen()) throwPckFileError("cannot create PCK part", path, platform::lastError());
    archive.parts_.push_back(std::move(first));
    try {
        Bytes header(static_cast<std::size_t>(pckHeaderLength(version)), 0);
        writeLe32(header, 0, kPckSignature);
        archive.writeRange(0, header);
        archive.tableOffset_ = archive.dataEnd_ = archive.length_;
        archive.dirty_ = true;
        archive.saveFileTable(true);
    } catch (...) {
        archive.parts_.clear();  // closed before the half-written file goes
        platform::deleteFile(path);
        throw;
    }
}
