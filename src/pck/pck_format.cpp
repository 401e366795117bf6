/*
 * Converts between the archive's stored forms and the values the rest of the code works with:
 * logical offsets to part positions, paths to lookup keys, and table records to PckEntry and back.
 * Apart from asking a part file for its size, the functions work on their arguments alone and
 * share no state. Decoding and encoding of records both rest on looksLikePlainRecord, because a
 * stored record carries no flag for its form; the encoder therefore tests its own output with it.
 * Version 3 selects the wide layout, and any other number is handled as version 2.
 */
#include <algorithm>
#include <stdexcept>

#include "core/error.h"
#include "core/little_endian.h"
#include "core/text.h"
#include "core/virtual_path.h"
#include "core/zlib.h"
#include "pck/pck_archive.h"
#include "platform/error.h"
#include "platform/text.h"

// The first part is smaller than the others, so its capacity is taken off before dividing. Offset
// 0x80000000 leaves 0x100, which gives part 1 at local position 0x100.
PckPartPosition pckPartPosition(std::int64_t offset) {
    if (offset < kPckFirstPartCapacity) return {0, offset};
    const std::int64_t n = (offset - kPckFirstPartCapacity) / kPckPartCapacity + 1;
    return {n, offset - pckPartBase(n)};
}

// The plain sum is first + (n - 1) * later. This shorter form equals it only because a later part
// holds exactly twice the first, 2 * 0x7FFFFF00 = 0xFFFFFE00, so neither capacity can change
// alone. Part 2 begins at 0x17FFFFD00.
std::int64_t pckPartBase(std::int64_t n) { return n == 0 ? 0 : n * kPckPartCapacity - kPckFirstPartCapacity; }

std::int64_t pckPartCapacity(std::int64_t n) { return n == 0 ? kPckFirstPartCapacity : kPckPartCapacity; }

std::wstring pckPartPath(const std::wstring& archivePath, std::int32_t n) {
    if (n == 0) return archivePath;
    // The extension as std::filesystem sees it: the last dot of the file name,
    // unless the name starts with it.
    const std::size_t separator = archivePath.find_last_of(L"\\/");
    const std::size_t nameStart = separator == std::wstring::npos ? 0 : separator + 1;
    std::size_t stemEnd = archivePath.size();
    const std::size_t dot = archivePath.rfind(L'.');
    // Comparing with nameStart keeps a dot in a folder name from being taken for the extension:
    // data.v2\configs becomes data.v2\configs.pkx, not data.pkx.
    if (dot != std::wstring::npos && dot > nameStart && archivePath.compare(nameStart, std::wstring::npos, L"..") != 0)
        stemEnd = dot;
    std::wstring part = archivePath.substr(0, stemEnd) + L".pkx";
    if (n >= 2) part += std::to_wstring(n - 1);
    return part;
}

// Only ASCII letters are folded, so paths that differ in the case of another letter have different
// keys and name different members.
std::wstring pckLookupKey(std::wstring_view path) {
    std::wstring key = normalizeVirtualPath(path);
    for (wchar_t& c : key) c = asciiLower(c);  // in place: opening computes one key a member
    return key;
}

std::wstring pckArchiveFolder(std::wstring_view archiveFileName) {
    // The length test comes first, as the substr start would wrap around for a shorter name. It
    // also gives a bare ".pck" no folder.
    if (archiveFileName.size() <= 4 || asciiLower(archiveFileName.substr(archiveFileName.size() - 4)) != L".pck")
        return {};
    return std::wstring(archiveFileName.substr(0, archiveFileName.size() - 4));
}

bool pckMemberInFolder(std::wstring_view memberPath, std::wstring_view folder) {
    const std::wstring path = normalizeVirtualPath(memberPath);
    const std::size_t separator = path.find(L'\\');
    // A path without a separator is not below a folder, so "configs" alone fails where
    // "configs\a.txt" passes. An empty folder, as pckArchiveFolder returns for other file names,
    // matches nothing.
    return separator != std::wstring::npos && !folder.empty() &&
           asciiLower(std::wstring_view(path).substr(0, separator)) == asciiLower(folder);
}

std::uint32_t parsePckKey(std::wstring_view text) {
    const std::wstring trimmed = trimWide(text);
    const bool hex = trimmed.size() >= 2 && trimmed[0] == L'0' && (trimmed[1] == L'x' || trimmed[1] == L'X');
    unsigned long long value = 0;
    // Texts of the conversion differ between standard libraries; these are the
    // ones the launcher has always shown.
    try {
        // A minus sign is accepted, since stoull negates in unsigned arithmetic: "-1" gives all
        // ones and is cut to 0xFFFFFFFF, the same bits as the signed key.
        value = hex ? std::stoull(trimmed.substr(2), nullptr, 16) : std::stoull(trimmed, nullptr, 10);
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument("invalid stoull argument");
    } catch (const std::out_of_range&) {
        throw std::out_of_range("stoull argument out of range");
    }
    return static_cast<std::uint32_t>(value);
}

void throwPckFileError(std::string_view text, const std::wstring& path, std::uint32_t code) {
    std::string message = platform::withWin32Code(std::string(text) + ": " + toUtf8(path), code);
    if (code == 32) message += "; file is in use; close the game or restart the launcher";
    if (code == 5) message += "; access denied; check file permissions and read-only attributes";
    throw LauncherError(message, ErrorDetail{errorKindOfCode(code), "file", code, 0, path});
}

namespace {

std::size_t minRecordLength(int version) { return version == 3 ? kPckMinRecordV3 : kPckMinRecordV2; }

// Field offsets of a member record.
struct RecordLayout {
    std::size_t offset, size, storedLength;
};
// Version 3 leaves four bytes between the name and its 64-bit offset. In both layouts the last
// field ends at the minimum record length, 276 + 4 = 280 and 268 + 4 = 272, so a record that
// passed the length check can be read at these positions.
RecordLayout recordLayout(int version) { return version == 3 ? RecordLayout{264, 272, 276} : RecordLayout{260, 264, 268}; }

std::int64_t memberOffset(ByteView record, int version) {
    const std::size_t at = recordLayout(version).offset;
    // A version 2 offset is widened from unsigned and cannot be negative; a version 3 offset with
    // its top bit set can, and looksLikePlainRecord turns it down.
    return version == 3 ? static_cast<std::int64_t>(readLe64(record, at)) : std::int64_t{readLe32(record, at)};
}

}  // namespace

std::int64_t pckHeaderLength(int version) { return version == 3 ? 12 : 8; }
std::int64_t pckTailLength(int version) { return version == 3 ? kPckTailV3 : kPckTailV2; }

platform::FileOpen pckPartOpenMode(bool writable, platform::FileCreate create) {
    platform::FileOpen how;
    how.access = writable ? platform::FileAccess::ReadWrite : platform::FileAccess::Read;
    how.share = writable ? platform::kShareRead : platform::kShareRead | platform::kShareWrite;
    how.create = create;
    how.hints = platform::kHintRandom;
    return how;
}

std::int64_t pckQueryPartSize(PckPart& part) {
    std::uint64_t size = 0;
    if (!platform::fileSize(part.file, &size)) throw LauncherError("GetFileSizeEx failed");
    return static_cast<std::int64_t>(size);
}

namespace {

bool isAscii(std::uint8_t c) { return c < 0x80; }

// The plain record behind stored table bytes; `inflated` holds it when it had
// to be decoded.
ByteView plainRecordOf(ByteView stored, int version, Bytes& inflated) {
    // The result views either `stored` or `inflated`, so both must outlive it.
    if (looksLikePlainRecord(stored, version)) return stored;
    inflated = inflateZlib(stored.data(), stored.size(), static_cast<std::uint64_t>(kPckMaxRecordLength));
    return inflated;
}

}  // namespace

std::wstring pckPathFromName(ByteView nameField) {
    // Callers may pass a whole record: the cut at 260 bytes keeps a name without a zero byte from
    // running on into the number fields.
    const ByteView field = nameField.first(std::min(nameField.size(), kPckNameFieldSize));
    const auto nameEnd = std::find(field.begin(), field.end(), std::uint8_t{0});
    const ByteView name(field.begin(), nameEnd);
    std::wstring path;
    // Code page 936 keeps ASCII as it is, and most names are ASCII: those skip
    // the conversion, which costs more than the rest of reading a record.
    if (std::all_of(name.begin(), name.end(), isAscii)) {
        path.assign(name.begin(), name.end());
    } else if (!platform::cp936ToWide(std::string(name.begin(), name.end()), path)) {
        // A name that does not convert at all gives an empty path, which drops
        // the member like an unnamed one.
        path.clear();
    }
    // Entries keep this string as long as the archive is open, so spare capacity would add up over
    // its members.
    path.shrink_to_fit();
    std::replace(path.begin(), path.end(), L'/', L'\\');
    return path;
}

Bytes pckNameField(const PckEntry& entry, int version) {
    // The stored name wins even for a modified entry, so replacing a member's data keeps its
    // original name bytes, with their "/" and whatever follows the zero.
    if (!entry.storedRecord.empty()) {
        Bytes inflated;
        const ByteView record = plainRecordOf(entry.storedRecord, version, inflated);
        if (record.size() < kPckNameFieldSize) throw LauncherError("short PCK entry");
        return Bytes(record.begin(), record.begin() + kPckNameFieldSize);
    }
    std::string name;
    if (std::all_of(entry.path.begin(), entry.path.end(), [](wchar_t c) { return c < 0x80; }))
        name.assign(entry.path.begin(), entry.path.end());
    else if (!platform::wideToCp936(entry.path, name))
        throw LauncherError("invalid PCK entry path");
    // The limit counts encoded bytes, not characters: 130 two-byte characters fill the field.
    // Exactly 260 bytes is allowed and leaves no terminating zero, which encodeTableRecord has to
    // deal with.
    if (name.size() > kPckNameFieldSize) throw LauncherError("PCK path too long");
    Bytes field(kPckNameFieldSize, 0);
    std::copy(name.begin(), name.end(), field.begin());
    // The name must read back as exactly this path, or the member would be
    // listed under another name, or dropped: no empty path, no zero inside,
    // no character that code page 936 lacks.
    if (entry.path.empty() || pckPathFromName(field) != entry.path) throw LauncherError("invalid PCK entry path");
    return field;
}

bool looksLikePlainRecord(ByteView stored, int version) {
    // Must precede the reads at fixed positions below.
    if (stored.size() < minRecordLength(version)) return false;
    const auto nameEnd = stored.begin() + static_cast<std::ptrdiff_t>(std::min(stored.size(), kPckNameFieldSize));
    const auto zero = std::find(stored.begin(), nameEnd, std::uint8_t{0});
    if (zero == nameEnd || zero == stored.begin()) return false;
    const RecordLayout layout = recordLayout(version);
    const auto size = static_cast<std::int32_t>(readLe32(stored, layout.size));
    const auto storedLength = static_cast<std::int32_t>(readLe32(stored, layout.storedLength));
    // The maximum with 1 lets an empty member keep one stored byte: size 0 with length 1 passes,
    // with length 2 it fails. For size 10 the limit is 10.
    return memberOffset(stored, version) >= 0 && size >= 0 && storedLength >= 0 &&
           storedLength <= std::max(size, std::int32_t{1});
}

PckEntry decodeTableRecord(ByteView stored, int version) {
    Bytes inflated;
    const ByteView record = plainRecordOf(stored, version, inflated);
    if (record.size() < minRecordLength(version)) throw LauncherError("short PCK entry");

    PckEntry entry;
    entry.path = pckPathFromName(record);
    const RecordLayout layout = recordLayout(version);
    entry.offset = static_cast<std::uint64_t>(memberOffset(record, version));
    entry.size = static_cast<std::int32_t>(readLe32(record, layout.size));
    entry.storedLength = static_cast<std::int32_t>(readLe32(record, layout.storedLength));
    entry.recordLength = static_cast<std::int32_t>(record.size());
    // Keeps the bytes as they came, compressed or not, for encodeTableRecord to copy back. The
    // view must not point at `inflated`, which ends with this call, and the caller has to keep
    // `stored` alive as long as the entry.
    entry.storedRecord = stored;
    entry.modified = false;
    return entry;
}

Bytes encodeTableRecord(const PckEntry& entry, int version) {
    if (!entry.modified && !entry.storedRecord.empty())
        return Bytes(entry.storedRecord.begin(), entry.storedRecord.end());

    const std::int32_t minimum = version == 3 ? kPckNewRecordV3 : kPckNewRecordV2;
    // A longer record keeps its length and a shorter one grows: a version 2 record of 272 bytes
    // becomes 276, and so does an added member whose recordLength is 0. Bytes that no field covers
    // are zero.
    Bytes plain(static_cast<std::size_t>(std::max(entry.recordLength, minimum)), 0);
    const Bytes name = pckNameField(entry, version);
    std::copy(name.begin(), name.end(), plain.begin());
    const RecordLayout layout = recordLayout(version);
    if (version == 3) {
        writeLe64(plain, layout.offset, entry.offset);
    } else {
        if (entry.offset > 0xFFFFFFFFu) throw LauncherError("PCK v2 offset overflow");
        writeLe32(plain, layout.offset, static_cast<std::uint32_t>(entry.offset));
    }
    writeLe32(plain, layout.size, static_cast<std::uint32_t>(entry.size));
    writeLe32(plain, layout.storedLength, static_cast<std::uint32_t>(entry.storedLength));

    // The reader tells the two forms apart by shape only, so each must read
    // back as what it is: a name that fills all 260 bytes makes the plain
    // form look compressed, and a compressed form can look plain by chance.
    Bytes compressed = deflateZlib(plain);
    const bool compressedReadsBack = compressed.size() <= static_cast<std::size_t>(kPckMaxRecordLength) &&
                                     !looksLikePlainRecord(compressed, version);
    const bool plainReadsBack = looksLikePlainRecord(plain, version);
    // Compression is chosen when it saves bytes, or at any size when the plain form would be
    // misread, as with a 260-byte name. At equal size the plain form is kept; when neither reads
    // back, the member is refused.
    if (compressedReadsBack && (compressed.size() < plain.size() || !plainReadsBack)) return compressed;
    if (plainReadsBack) return plain;
    throw LauncherError("PCK path too long");
}
