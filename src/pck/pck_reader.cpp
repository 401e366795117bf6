#include <algorithm>
#include <cstdint>
#include <filesystem>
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

constexpr std::int64_t kMaxTableBytes = 0x7FFFFFFF;

// Opens part number parts.size() when it exists; false when it does not.
bool openNextPart(PckArchive& archive) {
    const auto n = static_cast<std::int32_t>(archive.parts.size());
    const std::wstring partPath = pckPartPath(archive.path, n);
    if (platform::pathKindOrThrow(partPath, "exists") == platform::PathKind::Missing) return false;
    PckPart part;
    part.number = n;
    part.path = partPath;
    part.file = platform::openFile(partPath, pckPartOpenMode(archive.writable, platform::FileCreate::OpenExisting));
    if (!part.file.isOpen()) throwPckFileError("cannot open PCK part", partPath, platform::lastError());
    part.size = pckQueryPartSize(part);
    archive.parts.push_back(std::move(part));
    return true;
}

// Parts are numbered without gaps: the first missing name ends the archive,
// even when later names exist.
void openParts(PckArchive& archive, std::int64_t snapshotLength) {
    while (openNextPart(archive)) {
    }
    if (archive.parts.empty()) throw LauncherError("PCK archive not found");

    archive.length = 0;
    for (PckPart& part : archive.parts) {
        part.size = pckQueryPartSize(part);
        archive.length += part.size;
    }
    if (snapshotLength > 0) {
        if (snapshotLength > archive.length) throw LauncherError("PCK snapshot exceeds file length");
        archive.length = snapshotLength;
    }
}

void readTable(PckArchive& archive) {
    if (readLe32(archive.readRange(0, 4), 0) != kPckSignature) throw LauncherError("unknown PCK signature");

    const auto version =
        static_cast<std::int16_t>(readLe16(archive.readRange(archive.length - kPckVersionFromEnd, 2), 0));
    if (version != 2 && version != 3) throw LauncherError("unsupported PCK version");
    archive.version = version;
    const std::int64_t tailLength = pckTailLength(version);
    const PckTail tail = PckTail::decode(
        archive.readRange(archive.length - tailLength, static_cast<std::int32_t>(tailLength)), version, archive.key1);
    if (tail.count < 0) throw LauncherError("invalid PCK file count");
    const std::int64_t tableOffset = tail.tableOffset;
    if (tableOffset < 0 || tableOffset > archive.length - tailLength) throw LauncherError("invalid PCK table offset");
    archive.tableOffset = tableOffset;
    archive.dataEnd = tableOffset;

    const std::int64_t tableBytes = archive.length - tailLength - tableOffset;
    if (tableBytes > kMaxTableBytes) throw LauncherError("PCK table too large");
    archive.table = archive.readRange(tableOffset, static_cast<std::int32_t>(tableBytes));
    const Bytes& table = archive.table;

    // Sized by what the table can hold, not by the count it claims: every
    // record takes at least nine bytes.
    archive.index.reserve(std::min<std::size_t>(static_cast<std::size_t>(tail.count), table.size() / 9));
    const auto key1 = static_cast<std::uint32_t>(archive.key1);
    std::size_t p = 0;
    for (std::int32_t i = 0; i < tail.count; ++i) {
        if (table.size() - p < 8) throw LauncherError("PCK table truncated");
        const std::uint32_t recordLength = readLe32(table, p) ^ key1;
        if (recordLength < 1 || recordLength > static_cast<std::uint32_t>(kPckMaxRecordLength) ||
            recordLength > table.size() - p - 8)
            throw LauncherError("invalid PCK entry size");
        if ((readLe32(table, p + 4) ^ archive.key2) != recordLength) throw LauncherError("PCK entry size mismatch");
        PckEntry entry = decodeTableRecord(ByteView(table).subspan(p + 8, recordLength), archive.version);
        p += 8 + recordLength;
        if (entry.path.empty()) continue;
        archive.tableBytes += static_cast<std::int64_t>(8 + recordLength);
        archive.entries.push_back(std::move(entry));
        archive.index.put(pckLookupKey(archive.entries.back().path), archive.entries.size() - 1, archive.entries);
    }
}

}  // namespace

std::unique_ptr<PckArchive> PckArchive::open(const std::wstring& path, std::int32_t key1, std::uint32_t key2,
                                             bool writable, std::int64_t snapshotLength) {
    auto archive = std::make_unique<PckArchive>();
    archive->path = path;
    archive->key1 = key1;
    archive->key2 = key2;
    archive->writable = writable;
    archive->journaled = pckJournalEnabled();
    if (writable) {
        // The first part is held (and locked against other writers) before
        // the journal is looked at, so a live writer's journal is never touched.
        if (!openNextPart(*archive)) throw LauncherError("PCK archive not found");
        if (pckJournalPending(path)) restorePckJournal(path, archive->parts);
    }
    openParts(*archive, snapshotLength);
    readTable(*archive);
    return archive;
}

void PckArchive::loadTable() {
    entries.clear();
    index = PckIndex();
    table.clear();
    encodedRecords.clear();
    tableBytes = 0;
    dirty = false;
    length = 0;
    for (PckPart& part : parts) {
        part.size = pckQueryPartSize(part);
        length += part.size;
    }
    readTable(*this);
}

std::unique_ptr<PckArchive> openPckArchive(const std::wstring& path, std::wstring_view key1Text,
                                           std::wstring_view key2Text, bool writable) {
    const auto key1 = static_cast<std::int32_t>(parsePckKey(key1Text));
    const std::uint32_t key2 = parsePckKey(key2Text);
    return PckArchive::open(path, key1, key2, writable, 0);
}

PckEntry* PckArchive::find(std::wstring_view memberPath) {
    const std::size_t at = index.find(pckLookupKey(memberPath), entries);
    return at == PckIndex::npos ? nullptr : &entries[at];
}

const PckEntry* PckArchive::find(std::wstring_view memberPath) const {
    const std::size_t at = index.find(pckLookupKey(memberPath), entries);
    return at == PckIndex::npos ? nullptr : &entries[at];
}

std::vector<std::wstring> PckArchive::entryPaths() const {
    std::vector<std::wstring> paths;
    paths.reserve(entries.size());
    for (const PckEntry& entry : entries) paths.push_back(entry.path);
    return paths;
}

Bytes PckArchive::readRange(std::int64_t offset, std::int32_t count) {
    // Bounds first: nothing is allocated for a range the archive cannot hold.
    if (offset < 0 || count < 0 || offset > length - count) throw LauncherError("PCK read out of bounds");
    Bytes out(static_cast<std::size_t>(count));
    readInto(offset, out.data(), out.size());
    return out;
}

void PckArchive::readInto(std::int64_t offset, std::uint8_t* out, std::size_t count) {
    if (offset < 0 || count > static_cast<std::uint64_t>(INT64_MAX) ||
        offset > length - static_cast<std::int64_t>(count))
        throw LauncherError("PCK read out of bounds");
    std::size_t done = 0;
    while (done < count) {
        const std::int64_t at = offset + static_cast<std::int64_t>(done);
        const PckPartPosition where = pckPartPosition(at);
        if (where.part < 0 || where.part >= static_cast<std::int64_t>(parts.size()))
            throw LauncherError("PCK part missing");
        PckPart& part = parts[static_cast<std::size_t>(where.part)];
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
    if (entry.storedLength < entry.size) return inflateZlib(stored, static_cast<std::uint64_t>(entry.size));
    return stored;
}

void PckArchive::readEntryInPieces(const PckEntry& entry,
                                   const std::function<void(const std::uint8_t*, std::size_t)>& out) {
    constexpr std::size_t kPiece = 1 << 20;
    const auto offset = static_cast<std::int64_t>(entry.offset);
    const std::int32_t count = entry.storedLength;
    if (offset < 0 || count < 0 || offset > length - count) throw LauncherError("PCK read out of bounds");
    const bool compressed = entry.storedLength < entry.size;
    std::optional<ZlibInflater> decoder;
    if (compressed) decoder.emplace(static_cast<std::uint64_t>(entry.size));
    const auto drain = [&] {
        for (auto window = decoder->read(); !window.empty(); window = decoder->read()) out(window.data(), window.size());
    };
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
        drain();
    }
    if (compressed) {
        decoder->finish();
        drain();
    }
}

Md5Digest PckArchive::entryMd5(const PckEntry& entry) {
    LegacyFormat::Md5Stream md5;
    readEntryInPieces(entry, [&md5](const std::uint8_t* data, std::size_t size) { md5.update(data, size); });
    return md5.finish();
}
