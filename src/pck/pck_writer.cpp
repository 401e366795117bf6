#include <algorithm>
#include <filesystem>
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

// Starts the journal of this write: the part sizes, the table with its tail
// and the length field, flushed before any byte of the archive changes.
void beginJournal(PckArchive& archive) {
    PckJournalState& journal = archive.journal;
    if (!archive.journaled || journal.active()) return;
    const std::wstring journalPath = pckJournalPath(archive.path);
    journal = PckJournalState();
    journal.file = platform::openFile(journalPath, {platform::FileAccess::Write, platform::kShareRead,
                                                    platform::FileCreate::CreateNew, platform::kHintSequential});
    if (!journal.file.isOpen()) throwPckFileError("cannot create PCK journal", journalPath, platform::lastError());
    journal.baseLength = archive.length;
    try {
        writePckJournalBegin(archive);
        const std::int64_t lengthField = pckHeaderLength(archive.version) - 4;
        const std::int64_t table = std::clamp<std::int64_t>(archive.tableOffset, 0, archive.length);
        std::vector<std::pair<std::int64_t, std::int64_t>> ranges{{4, 4 + lengthField}, {table, archive.length}};
        if (table <= 4 + lengthField) ranges = {{std::min<std::int64_t>(table, 4), archive.length}};
        for (const auto& [begin, end] : ranges) {
            if (end <= begin) continue;
            writePckJournalRange(archive, begin, end - begin);
            journal.saved.emplace_back(begin, end);
        }
        flushPckJournal(archive);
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
void commitJournal(PckArchive& archive) {
    if (!archive.journal.active()) return;
    const std::wstring journalPath = pckJournalPath(archive.path);
    archive.journal.file.close();
    if (!platform::deleteFile(journalPath))
        throwPckFileError("cannot delete PCK journal", journalPath, platform::lastError());
    archive.journal = PckJournalState();
    // Until the deletion is durable a power cut could bring the journal back
    // and undo a save that callers already built on.
    if (!platform::flushFolderOf(journalPath))
        throwPckFileError("cannot delete PCK journal", journalPath, platform::lastError());
}

// After a failure that may have left writes behind: back to the last saved
// state. A rollback that cannot finish is retried by the next put or save
// (and by the next open), while the caller sees the first error.
void rollBackAfterFailure(PckArchive& archive) {
    if (!archive.journaled) return;
    try {
        archive.rollBack();
    } catch (...) {
    }
}

std::size_t recordSize(const PckArchive& archive, std::size_t position) {
    const auto found = archive.encodedRecords.find(position);
    if (found != archive.encodedRecords.end()) return found->second.size();
    const PckEntry& entry = archive.entries[position];
    if (!entry.modified && !entry.storedRecord.empty()) return entry.storedRecord.size();
    return encodeTableRecord(entry, archive.version).size();
}

}  // namespace

namespace {

bool intersects(const std::vector<std::pair<std::int64_t, std::int64_t>>& ranges, std::int64_t begin,
                std::int64_t end) {
    return std::any_of(ranges.begin(), ranges.end(), [&](const auto& r) { return r.first < end && begin < r.second; });
}

}  // namespace

void PckArchive::flushJournal() {
    if (!journal.flushPending) return;
    flushPckJournal(*this);
    journal.unflushed.clear();
}

void PckArchive::journalOldBytes(std::int64_t offset, std::int64_t count) {
    if (!journaled || count <= 0) return;
    beginJournal(*this);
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
    for (const auto& [from, to] : missing) writePckJournalRange(*this, from, to - from);
    journal.saved.insert(journal.saved.end(), missing.begin(), missing.end());
    std::sort(journal.saved.begin(), journal.saved.end());
    journal.unflushed.insert(journal.unflushed.end(), missing.begin(), missing.end());
}

void PckArchive::rollBack() {
    journal.file.close();
    journal.rollbackPending = true;
    restorePckJournal(path, parts);
    loadTable();
    journal = PckJournalState();
}

PckPart& PckArchive::partForOffset(std::int64_t offset) {
    const std::int64_t number = pckPartPosition(offset).part;
    while (static_cast<std::int64_t>(parts.size()) <= number) {
        PckPart part;
        part.number = static_cast<std::int32_t>(parts.size());
        part.path = pckPartPath(path, part.number);
        if (journaled) {
            // A file of that name may stand there already (it then keeps its
            // size); rollback must know whether to delete it or cut it back.
            beginJournal(*this);
            std::int64_t oldSize = -1;
            if (platform::pathKindOrThrow(part.path, "exists") != platform::PathKind::Missing) {
                platform::File existing = platform::openFile(part.path, {});
                std::uint64_t size = 0;
                if (!existing.isOpen() || !platform::fileSize(existing, &size))
                    throwPckFileError("cannot create PCK part", part.path, platform::lastError());
                oldSize = static_cast<std::int64_t>(size);
            }
            writePckJournalPart(*this, part.number, oldSize);
            flushJournal();
        }
        part.file = platform::openFile(part.path, pckPartOpenMode(true, platform::FileCreate::OpenAlways));
        if (!part.file.isOpen()) throwPckFileError("cannot create PCK part", part.path, platform::lastError());
        part.size = pckQueryPartSize(part);
        parts.push_back(std::move(part));
    }
    return parts[static_cast<std::size_t>(number)];
}

void PckArchive::writeRange(std::int64_t offset, const std::uint8_t* data, std::size_t count) {
    if (!writable) throw LauncherError("PCK read-only");
    journalOldBytes(offset, static_cast<std::int64_t>(count));
    // Never over bytes whose copy is not on the disk yet.
    if (intersects(journal.unflushed, offset, offset + static_cast<std::int64_t>(count))) flushJournal();
    std::size_t done = 0;
    while (done < count) {
        const std::int64_t at = offset + static_cast<std::int64_t>(done);
        PckPart& part = partForOffset(at);
        const std::int64_t local = at - pckPartBase(part.number);
        const std::int64_t room = pckPartCapacity(part.number) - local;
        if (room <= 0) throw LauncherError("PCK part full");
        const std::size_t piece =
            static_cast<std::size_t>(std::min<std::int64_t>(room, static_cast<std::int64_t>(count - done)));
        if (!platform::writeAt(part.file, static_cast<std::uint64_t>(local), data + done, piece))
            throw LauncherError("WriteFile failed");
        part.size = std::max(part.size, local + static_cast<std::int64_t>(piece));
        length = std::max(length, at + static_cast<std::int64_t>(piece));
        done += piece;
    }
}

namespace {

// A member as it will stand once put, with everything that changes in the
// archive's memory; built before a byte is written, so that whatever the
// format cannot hold is refused first.
struct PlannedPut {
    std::wstring key;
    std::size_t position = PckIndex::npos;  // of the member replaced
    PckEntry entry;
    Bytes record;
    std::int64_t dataEnd = 0, tableBytes = 0;
};

PlannedPut planPut(const PckArchive& archive, std::wstring_view memberPath, std::uint64_t size) {
    if (size > kPckMaxEntryBytes) throw LauncherError("PCK entry too large");
    const auto count = static_cast<std::int32_t>(size);
    const int version = archive.version;
    PlannedPut plan;
    plan.key = pckLookupKey(memberPath);
    // A damaged tail may place an empty table inside the header; data
    // appended there would overwrite the signature.
    const std::int64_t appendAt = std::max(archive.dataEnd, pckHeaderLength(version));

    plan.position = archive.index.find(plan.key, archive.entries);
    const PckEntry* existing = plan.position == PckIndex::npos ? nullptr : &archive.entries[plan.position];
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
        return within(pckHeaderLength(version), archive.tableOffset) ||
               (existing->modified && within(archive.tableOffset, appendAt));
    }();
    plan.entry.offset = inPlace ? existing->offset : static_cast<std::uint64_t>(appendAt);
    plan.entry.size = plan.entry.storedLength = count;
    plan.entry.modified = true;
    plan.record = encodeTableRecord(plan.entry, version);
    plan.dataEnd = inPlace ? appendAt : appendAt + count;
    plan.tableBytes = archive.tableBytes + static_cast<std::int64_t>(plan.record.size()) -
                      (existing != nullptr ? static_cast<std::int64_t>(recordSize(archive, plan.position)) : -8);
    if (version == 2 && plan.dataEnd + plan.tableBytes + pckTailLength(version) > kMaxV2Length)
        throw LauncherError("PCK v2 too large");
    return plan;
}

// The plan into the archive's memory: true when a member was added.
bool applyPut(PckArchive& archive, PlannedPut plan) {
    std::size_t at = plan.position;
    if (at != PckIndex::npos) {
        PckEntry& existing = archive.entries[at];
        existing.offset = plan.entry.offset;
        existing.size = existing.storedLength = plan.entry.size;
        existing.modified = true;
    } else {
        archive.entries.push_back(std::move(plan.entry));
        at = archive.entries.size() - 1;
        archive.index.put(plan.key, at, archive.entries);
    }
    archive.encodedRecords[at] = std::move(plan.record);
    archive.tableBytes = plan.tableBytes;
    archive.dataEnd = plan.dataEnd;
    archive.dirty = true;
    return plan.position == PckIndex::npos;
}

// Enough to keep the disk busy, little beside the rest of a run.
constexpr std::size_t kCopyWindow = 1u << 20;

}  // namespace

bool PckArchive::putEntry(std::wstring_view memberPath, const Bytes& bytes) {
    if (!writable) throw LauncherError("PCK is read-only");
    if (journal.rollbackPending) rollBack();
    PlannedPut plan = planPut(*this, memberPath, bytes.size());
    try {
        writeRange(static_cast<std::int64_t>(plan.entry.offset), bytes);
    } catch (...) {
        rollBackAfterFailure(*this);
        throw;
    }
    return applyPut(*this, std::move(plan));
}

void PckArchive::putEntries(const std::vector<PckMemberPut>& puts) {
    if (!writable) throw LauncherError("PCK is read-only");
    if (journal.rollbackPending) rollBack();
    if (puts.empty()) return;
    std::vector<std::int64_t> offsets;
    offsets.reserve(puts.size());
    PlannedPut first = planPut(*this, puts[0].path, puts[0].source.size);  // refused with nothing changed
    offsets.push_back(static_cast<std::int64_t>(first.entry.offset));
    applyPut(*this, std::move(first));
    try {
        for (std::size_t i = 1; i < puts.size(); ++i) {
            PlannedPut plan = planPut(*this, puts[i].path, puts[i].source.size);
            offsets.push_back(static_cast<std::int64_t>(plan.entry.offset));
            applyPut(*this, std::move(plan));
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
        rollBackAfterFailure(*this);
        throw;
    }
}

void PckArchive::saveFileTable(bool flush) {
    if (!writable || !dirty) return;
    if (journal.rollbackPending) {
        rollBack();
        return;  // nothing of the failed write is left to save
    }
    const std::int64_t pos = dataEnd;
    bool committed = false;
    try {
        Bytes newTable;
        newTable.reserve(static_cast<std::size_t>(std::max<std::int64_t>(tableBytes, 0)));
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const auto encoded = encodedRecords.find(i);
            const Bytes record =
                encoded != encodedRecords.end() ? encoded->second : encodeTableRecord(entries[i], version);
            const auto size = static_cast<std::uint32_t>(record.size());
            appendLe(newTable, 4, size ^ static_cast<std::uint32_t>(key1));
            appendLe(newTable, 4, size ^ key2);
            newTable.insert(newTable.end(), record.begin(), record.end());
        }
        PckTail tail;
        tail.version = version;
        tail.tableOffset = pos;
        tail.count = static_cast<std::int32_t>(entries.size());
        const Bytes tailBytes = tail.encode(key1);
        const std::int64_t newLength = pos + static_cast<std::int64_t>(newTable.size() + tailBytes.size());
        // Tested before any write, so that neither the tail's table offset nor
        // the length field of a version 2 archive ever holds more than 32 bits.
        if (version == 2 && newLength > kMaxV2Length) throw LauncherError("PCK v2 too large");

        flushJournal();
        writeRange(pos, newTable);
        writeRange(pos + static_cast<std::int64_t>(newTable.size()), tailBytes);

        // Whatever lies past the new tail must go, or the reader would look
        // for the tail at the old end.
        for (PckPart& part : parts) {
            const std::int64_t base = pckPartBase(part.number);
            const std::int64_t keep = base < newLength ? std::min(newLength - base, pckPartCapacity(part.number)) : 0;
            if (part.size <= keep) continue;
            journalOldBytes(base + keep, part.size - keep);
            flushJournal();
            if (!platform::setFileSize(part.file, static_cast<std::uint64_t>(keep)))
                throw LauncherError("PCK resize failed");
            part.size = keep;
        }

        Bytes lengthField(version == 3 ? 8 : 4, 0);
        if (version == 3) writeLe64(lengthField, 0, static_cast<std::uint64_t>(newLength));
        else writeLe32(lengthField, 0, static_cast<std::uint32_t>(newLength));
        writeRange(4, lengthField);

        // The journal may only go once everything it guards is on the disk.
        if (flush || journal.active()) {
            for (PckPart& part : parts)
                if (!platform::flushFile(part.file)) throw LauncherError("FlushFileBuffers failed");
        }
        commitJournal(*this);
        committed = true;
    } catch (...) {
        if (!committed) rollBackAfterFailure(*this);
        throw;
    }

    tableOffset = dataEnd = pos;
    dirty = false;
    length = 0;
    for (PckPart& part : parts) {
        part.size = pckQueryPartSize(part);
        length += part.size;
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
    archive.path = path;
    archive.key1 = key1;
    archive.key2 = key2;
    archive.writable = true;
    archive.version = version;
    // Until it is complete the file is no archive at all: there is nothing
    // to roll back to, and a failure deletes it.
    archive.journaled = false;
    PckPart first;
    first.path = path;
    first.file = platform::openFile(path, pckPartOpenMode(true, platform::FileCreate::CreateNew));
    if (!first.file.isOpen()) throwPckFileError("cannot create PCK part", path, platform::lastError());
    archive.parts.push_back(std::move(first));
    try {
        Bytes header(static_cast<std::size_t>(pckHeaderLength(version)), 0);
        writeLe32(header, 0, kPckSignature);
        archive.writeRange(0, header);
        archive.tableOffset = archive.dataEnd = archive.length;
        archive.dirty = true;
        archive.saveFileTable(true);
    } catch (...) {
        archive.parts.clear();  // closed before the half-written file goes
        platform::deleteFile(path);
        throw;
    }
}
