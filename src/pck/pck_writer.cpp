#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/error.h"
#include "pck/pck_archive.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/text.h"

namespace {

constexpr std::uint32_t kTailGuard = 0xFDFDFEEE;
constexpr std::uint32_t kTailEndGuard = 0xF00DBEEF;
constexpr std::string_view kDescription = "Angelica File Package, Perfect World.";
constexpr std::size_t kDescriptionField = 252;
constexpr std::int64_t kMaxV2Length = 0xFFFFFFFF;

Bytes buildTail(int version, std::int64_t tableOffset, std::int32_t key1, std::uint32_t count) {
    Bytes tail(static_cast<std::size_t>(pckTailLength(version)), 0);
    const auto v = static_cast<std::uint16_t>(version);
    pckWriteU32(tail, 0, kTailGuard);
    pckWriteU16(tail, 4, v);
    pckWriteU16(tail, 6, 2);
    std::size_t description = 16;
    if (version == 3) {
        // Key1 widened as a signed value: a key with its top bit set masks the
        // upper half with ones, as the game's own tools do.
        const auto mask = static_cast<std::uint64_t>(static_cast<std::int64_t>(key1));
        pckWriteU64(tail, 8, static_cast<std::uint64_t>(tableOffset) ^ mask);
        description = 20;
    } else {
        pckWriteU32(tail, 8, static_cast<std::uint32_t>(tableOffset) ^ static_cast<std::uint32_t>(key1));
    }
    static_assert(kDescription.size() <= kDescriptionField);
    std::copy(kDescription.begin(), kDescription.end(), tail.begin() + static_cast<std::ptrdiff_t>(description));
    pckWriteU32(tail, description + kDescriptionField, kTailEndGuard);
    pckWriteU32(tail, tail.size() - 8, count);
    pckWriteU16(tail, tail.size() - 4, v);
    pckWriteU16(tail, tail.size() - 2, 2);
    return tail;
}

void appendU32(Bytes& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

PckPart& PckArchive::partForOffset(std::int64_t offset) {
    const std::int64_t number = pckPartPosition(offset).part;
    while (static_cast<std::int64_t>(parts.size()) <= number) {
        PckPart part;
        part.number = static_cast<std::int32_t>(parts.size());
        part.path = pckPartPath(path, part.number);
        part.file = platform::openFile(part.path, pckPartOpenMode(true, platform::FileCreate::OpenAlways));
        if (!part.file.isOpen()) throwPckFileError("cannot create PCK part", part.path, platform::lastError());
        part.size = pckQueryPartSize(part);
        parts.push_back(std::move(part));
    }
    return parts[static_cast<std::size_t>(number)];
}

void PckArchive::writeRange(std::int64_t offset, const std::uint8_t* data, std::size_t count) {
    if (!writable) throw LauncherError("PCK read-only");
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

bool PckArchive::putEntry(std::wstring_view memberPath, const Bytes& bytes) {
    if (!writable) throw LauncherError("PCK is read-only");
    if (bytes.size() > kPckMaxEntryBytes) throw LauncherError("PCK entry too large");
    const auto count = static_cast<std::int32_t>(bytes.size());
    const std::wstring key = pckLookupKey(memberPath);
    // A damaged tail may place an empty table inside the header; data
    // appended there would overwrite the signature.
    dataEnd = std::max(dataEnd, pckHeaderLength(version));

    PckEntry* entry = find(key);
    if (entry == nullptr) {
        PckEntry fresh;
        fresh.path = key;
        fresh.recordLength = version == 3 ? kPckNewRecordV3 : kPckNewRecordV2;
        fresh.offset = static_cast<std::uint64_t>(dataEnd);
        fresh.size = fresh.storedLength = count;
        fresh.modified = true;
        // The name must be storable before any byte of data lands in the
        // archive. One that fills the whole field has no terminating zero:
        // make sure its record can be written in a form that reads back.
        if (pckNameField(fresh, version).back() != 0) encodeTableRecord(fresh, version);
        writeRange(dataEnd, bytes);
        dataEnd += count;
        entries.push_back(std::move(fresh));
        index.put(key, entries.size() - 1, entries);
        dirty = true;
        return true;
    }

    // The old space is reused only where it certainly is member data: a
    // damaged record could otherwise aim the write at the table or header.
    const auto header = static_cast<std::uint64_t>(pckHeaderLength(version));
    const auto end = static_cast<std::uint64_t>(dataEnd);
    const auto old = static_cast<std::uint64_t>(std::max(entry->storedLength, 0));
    const bool fitsInPlace = count <= entry->storedLength && entry->offset >= header && entry->offset <= end &&
                             old <= end - entry->offset;
    std::uint64_t offset = entry->offset;
    if (fitsInPlace) {
        writeRange(static_cast<std::int64_t>(offset), bytes);
    } else {
        offset = static_cast<std::uint64_t>(dataEnd);
        writeRange(dataEnd, bytes);
        dataEnd += count;
    }
    entry->offset = offset;
    entry->size = entry->storedLength = count;
    entry->modified = true;  // its stored record stays: the name is read from there
    dirty = true;
    return false;
}

void PckArchive::saveFileTable(bool flush) {
    if (!writable || !dirty) return;
    const std::int64_t pos = dataEnd;

    Bytes newTable;
    for (const PckEntry& entry : entries) {
        const Bytes record = encodeTableRecord(entry, version);
        const auto size = static_cast<std::uint32_t>(record.size());
        appendU32(newTable, size ^ static_cast<std::uint32_t>(key1));
        appendU32(newTable, size ^ key2);
        newTable.insert(newTable.end(), record.begin(), record.end());
    }
    const Bytes tail = buildTail(version, pos, key1, static_cast<std::uint32_t>(entries.size()));
    const std::int64_t newLength = pos + static_cast<std::int64_t>(newTable.size() + tail.size());
    // Tested before any write, so that neither the tail's table offset nor the
    // length field of a version 2 archive ever holds more than 32 bits.
    if (version == 2 && newLength > kMaxV2Length) throw LauncherError("PCK v2 too large");

    writeRange(pos, newTable);
    writeRange(pos + static_cast<std::int64_t>(newTable.size()), tail);

    // Whatever lies past the new tail must go, or the reader would look for
    // the tail at the old end.
    for (PckPart& part : parts) {
        const std::int64_t base = pckPartBase(part.number);
        const std::int64_t keep = base < newLength ? std::min(newLength - base, pckPartCapacity(part.number)) : 0;
        if (part.size <= keep) continue;
        if (!platform::setFileSize(part.file, static_cast<std::uint64_t>(keep)))
            throw LauncherError("PCK resize failed");
        part.size = keep;
    }

    Bytes lengthField(version == 3 ? 8 : 4, 0);
    if (version == 3) pckWriteU64(lengthField, 0, static_cast<std::uint64_t>(newLength));
    else pckWriteU32(lengthField, 0, static_cast<std::uint32_t>(newLength));
    writeRange(4, lengthField);

    if (flush) {
        for (PckPart& part : parts) platform::flushFile(part.file);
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
    PckPart first;
    first.path = path;
    first.file = platform::openFile(path, pckPartOpenMode(true, platform::FileCreate::CreateNew));
    if (!first.file.isOpen()) throwPckFileError("cannot create PCK part", path, platform::lastError());
    archive.parts.push_back(std::move(first));
    try {
        Bytes header(static_cast<std::size_t>(pckHeaderLength(version)), 0);
        pckWriteU32(header, 0, kPckSignature);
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
