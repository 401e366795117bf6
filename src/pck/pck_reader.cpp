/*
 * Presents the numbered part files of an archive as one run of bytes, decodes its table into
 * entries and an index, and returns members by path, whole or in pieces. Opening takes the parts
 * first, after rolling back a pending journal if the archive is to be written, then works
 * backwards from the end: version, tail, table. All reads of archive bytes go through readInto,
 * which checks them against length_ and splits them at part boundaries. So length_ has to be set
 * before anything is read, and a snapshot that shortens it moves the end from which the tail is
 * found.
 */
#include <algorithm>
#include <cstdint>
#include <optional>
#include <system_error>

#include "core/error.h"
#include "core/little_endian.h"
#include "core/zlib.h"
#include "pck/pck_archive.h"
#include "pck/pck_journal.h"
#include "platform/error.h"
#include "platform/files.h"

namespace {

// The largest count readRange can take, as its parameter is a signed 32-bit number.
constexpr std::int64_t kMaxTableBytes = 0x7FFFFFFF;

}  // namespace

// Opens part number parts_.size() when it exists; false when it does not.
bool PckArchive::openNextPart() {
    // The next number is the count of parts held, so a part's place in parts_ equals its number,
    // which readInto relies on when it picks a part.
    const auto n = static_cast<std::int32_t>(parts_.size());
    const std::wstring partPath = pckPartPath(path_, n);
    if (platform::pathKindOrThrow(partPath, "exists") == platform::PathKind::Missing) return false;
    PckPart part;
    part.number = n;
    part.path = partPath;
    part.file = platform::openFile(partPath, pckPartOpenMode(writable_, platform::FileCreate::OpenExisting));
    if (!part.file.isOpen()) throwPckFileError("cannot open PCK part", partPath, platform::lastError());
    part.size = pckQueryPartSize(part);
    parts_.push_back(std::move(part));
    return true;
}

// Parts are numbered without gaps: the first missing name ends the archive,
// even when later names exist.
void PckArchive::openParts(std::int64_t snapshotLength) {
    // Continues after the parts already held: a writable open arrives with part 0, or with all the
    // parts a rollback restored.
    while (openNextPart()) {
    }
    if (parts_.empty()) throw LauncherError("PCK archive not found");

    length_ = 0;
    for (PckPart& part : parts_) {
        part.size = pckQueryPartSize(part);
        length_ += part.size;
    }
    // Zero or less means the whole archive. With 1000 bytes in the parts and a snapshot of 800,
    // the tail is read just before byte 800 and everything behind it is ignored.
    if (snapshotLength > 0) {
        if (snapshotLength > length_) throw LauncherError("PCK snapshot exceeds file length");
        length_ = snapshotLength;
    }
}

void PckArchive::readTable() {
    if (readLe32(readRange(0, 4), 0) != kPckSignature) throw LauncherError("unknown PCK signature");

    // The version is read on its own first, because the length and layout of the tail depend on
    // it. An archive too short for any of these reads fails in readRange as out of bounds.
    const auto version = static_cast<std::int16_t>(readLe16(readRange(length_ - kPckVersionFromEnd, 2), 0));
    if (version != 2 && version != 3) throw LauncherError("unsupported PCK version");
    version_ = version;
    const std::int64_t tailLength = pckTailLength(version);
    const PckTail tail =
        PckTail::decode(readRange(length_ - tailLength, static_cast<std::int32_t>(tailLength)), version, key1_);
    if (tail.count < 0) throw LauncherError("invalid PCK file count");
    const std::int64_t tableOffset = tail.tableOffset;
    // Keeps the table between the start of the archive and the tail, so tableBytes below cannot be
    // negative.
    if (tableOffset < 0 || tableOffset > length_ - tailLength) throw LauncherError("invalid PCK table offset");
    tableOffset_ = tableOffset;
    dataEnd_ = tableOffset;

    const std::int64_t tableBytes = length_ - tailLength - tableOffset;
    if (tableBytes > kMaxTableBytes) throw LauncherError("PCK table too large");
    table_ = readRange(tableOffset, static_cast<std::int32_t>(tableBytes));
    const Bytes& table = table_;

    // Sized by what the table can hold, not by the count it claims: every
    // record takes at least nine bytes.
    index_.reserve(std::min<std::size_t>(static_cast<std::size_t>(tail.count), table.size() / 9));
    const auto key1 = static_cast<std::uint32_t>(key1_);
    std::size_t p = 0;
    for (std::int32_t i = 0; i < tail.count; ++i) {
        // Guarantees the two length words, and keeps the subtraction in the next check from
        // wrapping. With 108 bytes left, a record of up to 100 is accepted.
        if (table.size() - p < 8) throw LauncherError("PCK table truncated");
        const std::uint32_t recordLength = readLe32(table, p) ^ key1;
        if (recordLength < 1 || recordLength > static_cast<std::uint32_t>(kPckMaxRecordLength) ||
            recordLength > table.size() - p - 8)
            throw LauncherError("invalid PCK entry size");
        // The length is stored twice, once XORed with each key, and both copies must give the same
        // number before the record is decoded.
        if ((readLe32(table, p + 4) ^ key2_) != recordLength) throw LauncherError("PCK entry size mismatch");
        PckEntry entry = decodeTableRecord(ByteView(table).subspan(p + 8, recordLength), version_);
        p += 8 + recordLength;
        // A record with an empty path uses up one of the tail's count but is not kept, so entries_
        // can be shorter than that count and tableBytes_ leaves those bytes out.
        if (entry.path.empty()) continue;
        tableBytes_ += static_cast<std::int64_t>(8 + recordLength);
        entries_.push_back(std::move(entry));
        // The entry has to be in entries_ first, as the index stores its position and compares
        // keys through it. If two records have the same key, the later one takes over the slot:
        // find returns it, while entryPaths still lists both.
        index_.put(pckLookupKey(entries_.back().path), entries_.size() - 1, entries_);
    }
}

std::unique_ptr<PckArchive> PckArchive::open(const std::wstring& path, std::int32_t key1, std::uint32_t key2,
                                             bool writable, std::int64_t snapshotLength) {
    std::unique_ptr<PckArchive> archive(new PckArchive());
    archive->path_ = path;
    archive->key1_ = key1;
    archive->key2_ = key2;
    archive->writable_ = writable;
    archive->journaled_ = pckJournalEnabled();
    if (writable) {
        // The first part is held (and locked against other writers) before
        // the journal is looked at, so a live writer's journal is never touched.
        if (!archive->openNextPart()) throw LauncherError("PCK archive not found");
        // Must come before openParts and readTable, since the rollback can change the number of
        // parts, their sizes and the table itself.
        if (pckJournalPending(path)) restorePckJournal(path, archive->parts_);
    }
    archive->openParts(snapshotLength);
    archive->readTable();
    return archive;
}

// Reads the table again from the parts already open. Everything readTable appends or adds to is
// emptied first, or old entries would remain beside the new ones. The length is that of the parts
// in full, without any snapshot limit, and pointers obtained from find are no longer valid
// afterwards.
void PckArchive::loadTable() {
    entries_.clear();
    index_ = PckIndex();
    table_.clear();
    encodedRecords_.clear();
    tableBytes_ = 0;
    dirty_ = false;
    length_ = 0;
    for (PckPart& part : parts_) {
        part.size = pckQueryPartSize(part);
        length_ += part.size;
    }
    readTable();
}

std::unique_ptr<PckArchive> openPckArchive(const std::wstring& path, std::wstring_view key1Text,
                                           std::wstring_view key2Text, bool writable) {
    const auto key1 = static_cast<std::int32_t>(parsePckKey(key1Text));
    const std::uint32_t key2 = parsePckKey(key2Text);
    return PckArchive::open(path, key1, key2, writable, 0);
}

const PckEntry* PckArchive::find(std::wstring_view memberPath) const {
    // The path goes through the same key function as the stored paths, so spellings that it maps
    // to one key find the same entry. The pointer refers into entries_, which keeps ownership.
    const std::size_t at = index_.find(pckLookupKey(memberPath), entries_);
    return at == PckIndex::npos ? nullptr : &entries_[at];
}

std::vector<std::wstring> PckArchive::entryPaths() const {
    std::vector<std::wstring> paths;
    paths.reserve(entries_.size());
    for (const PckEntry& entry : entries_) paths.push_back(entry.path);
    return paths;
}

Bytes PckArchive::readRange(std::int64_t offset, std::int32_t count) {
    // Bounds first: nothing is allocated for a range the archive cannot hold.
    if (offset < 0 || count < 0 || offset > length_ - count) throw LauncherError("PCK read out of bounds");
    Bytes out(static_cast<std::size_t>(count));
    readInto(offset, out.data(), out.size());
    return out;
}

void PckArchive::readInto(std::int64_t offset, std::uint8_t* out, std::size_t count) {
    if (offset < 0 || count > static_cast<std::uint64_t>(INT64_MAX) ||
        offset > length_ - static_cast<std::int64_t>(count))
        throw LauncherError("PCK read out of bounds");
    std::size_t done = 0;
    while (done < count) {
        const std::int64_t at = offset + static_cast<std::int64_t>(done);
        const PckPartPosition where = pckPartPosition(at);
        if (where.part < 0 || where.part >= static_cast<std::int64_t>(parts_.size()))
            throw LauncherError("PCK part missing");
        PckPart& part = parts_[static_cast<std::size_t>(where.part)];
        // Measured by the part's real size, not its capacity, so a part shorter than its place in
        // the archive requires raises an error instead of returning bytes from the next one. A
        // 100-byte read that starts 30 bytes before the end of a full part becomes reads of 30 and
        // 70.
        const std::int64_t available = part.size - where.local;
        if (available <= 0) throw LauncherError("PCK part EOF");
        const std::size_t piece =
            static_cast<std::size_t>(std::min<std::int64_t>(available, static_cast<std::int64_t>(count - done)));
        std::size_t got = 0;
        if (!platform::readAt(part.file, static_cast<std::uint64_t>(where.local), out + done, piece, &got) ||
            got != piece)
            throw LauncherError("ReadFile failed");
        done += piece;
    }
}

Bytes PckArchive::readEntry(const PckEntry& entry) {
    // An offset past the signed range is out of bounds like any other.
    Bytes stored = readRange(static_cast<std::int64_t>(entry.offset), entry.storedLength);
    // Compression is told by the lengths alone: 100 stored bytes for a size of 300 are inflated,
    // while 300 for 300 are returned as they stand.
    if (entry.storedLength < entry.size) return inflateZlib(stored, static_cast<std::uint64_t>(entry.size));
    return stored;
}

void PckArchive::readEntryInPieces(const PckEntry& entry,
                                   const std::function<void(const std::uint8_t*, std::size_t)>& out) {
    constexpr std::size_t kPiece = 1 << 20;
    const auto offset = static_cast<std::int64_t>(entry.offset);
    const std::int32_t count = entry.storedLength;
    // The whole member is checked before the first piece, so one that is out of bounds fails
    // before `out` has received anything. A read error further on can still come after some pieces
    // were delivered.
    if (offset < 0 || count < 0 || offset > length_ - count) throw LauncherError("PCK read out of bounds");
    const bool compressed = entry.storedLength < entry.size;
    std::optional<ZlibInflater> decoder;
    if (compressed) decoder.emplace(static_cast<std::uint64_t>(entry.size));
    const auto drain = [&] {
        for (auto window = decoder->read(); !window.empty(); window = decoder->read()) out(window.data(), window.size());
    };
    // At most 1 MiB, and no larger than the member. An empty stored member skips the loop and
    // never calls `out`.
    Bytes piece(std::min<std::size_t>(kPiece, static_cast<std::size_t>(count)));
    for (std::size_t done = 0; done < static_cast<std::size_t>(count);) {
        const std::size_t n = std::min(piece.size(), static_cast<std::size_t>(count) - done);
        readInto(offset + static_cast<std::int64_t>(done), piece.data(), n);
        done += n;
        if (!compressed) {
            out(piece.data(), n);
            continue;
        }
        decoder->feed(piece.data(), n);
        // One piece of input can inflate to many windows, so the output is emptied before the next
        // read overwrites `piece`.
        drain();
    }
    if (compressed) {
        // Ends the input; whatever output the decoder still has is then passed on, so the last
        // bytes of the member are not lost.
        decoder->finish();
        drain();
    }
}

Md5Digest PckArchive::entryMd5(const PckEntry& entry) {
    LegacyFormat::Md5Stream md5;
    // Hashes the unpacked content, the same bytes readEntry would return, without holding the
    // whole member in memory.
    readEntryInPieces(entry, [&md5](const std::uint8_t* data, std::size_t size) { md5.update(data, size); });
    return md5.finish();
}
