#pragma once
// The game's file packages (.pck with .pkx continuation parts), versions 2 and 3.
//
// An archive is one logical byte sequence spread over consecutive part files.
// The first part is the .pck file and holds 0x7FFFFF00 bytes at most; every later part
// (.pkx, .pkx1, .pkx2, ...) holds 0xFFFFFE00. The file table and a fixed tail
// sit at the logical end; the tail points at the table with an offset masked
// by Key1, and each table record carries its length twice, masked by Key1 and
// by Key2. All integers are little-endian.
//
// Reading lives in pck_reader.cpp, record and field helpers in pck_format.cpp,
// the lookup index in pck_index.cpp, writing in pck_writer.cpp.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/md5.h"
#include "pck/pck_tail.h"
#include "platform/files.h"

inline constexpr std::uint32_t kPckSignature = 0x4DCA23EF;
inline constexpr std::int64_t kPckFirstPartCapacity = 0x7FFFFF00;
inline constexpr std::int64_t kPckPartCapacity = 0xFFFFFE00;
inline constexpr std::size_t kPckNameFieldSize = 260;
inline constexpr std::int32_t kPckMaxRecordLength = 4096;
// Tail sizes by version.
inline constexpr std::int64_t kPckTailV2 = kPckTailLayoutV2.length;
inline constexpr std::int64_t kPckTailV3 = kPckTailLayoutV3.length;
// Smallest member record a reader accepts, and the size this system writes.
inline constexpr std::size_t kPckMinRecordV2 = 272;
inline constexpr std::size_t kPckMinRecordV3 = 280;
inline constexpr std::int32_t kPckNewRecordV2 = 276;
inline constexpr std::int32_t kPckNewRecordV3 = 288;
// The longest member putEntry stores; a longer one is "PCK entry too large".
inline constexpr std::uint64_t kPckMaxEntryBytes = 0x7FFFFFFF;

// Where a logical offset lives: part number and position inside that part.
struct PckPartPosition {
    std::int64_t part = 0;
    std::int64_t local = 0;
};
// `offset` must not be negative.
PckPartPosition pckPartPosition(std::int64_t offset);
// Logical offset of the first byte of part `n`.
std::int64_t pckPartBase(std::int64_t n);
std::int64_t pckPartCapacity(std::int64_t n);

// configs.pck -> configs.pck (0), configs.pkx (1), configs.pkx1 (2), ...
std::wstring pckPartPath(const std::wstring& archivePath, std::int32_t n);

// Two paths name the same member exactly when their keys are equal.
std::wstring pckLookupKey(std::wstring_view path);

// The folder below element whose files a client's archive holds: "configs"
// for configs.pck, letter case as in the name; empty for a name that does
// not end in ".pck". The launcher delivers the paths below that folder into
// the archive; vornela-publish leaves any other member out.
std::wstring pckArchiveFolder(std::wstring_view archiveFileName);
// `memberPath` (in any spelling) lies below `folder`: its first component is
// the folder's name, ASCII letter case aside.
bool pckMemberInFolder(std::wstring_view memberPath, std::wstring_view folder);

// Decimal, or hexadecimal after "0x"/"0X"; the low 32 bits of the value.
// Raises std::invalid_argument / std::out_of_range like the standard
// conversion it uses.
std::uint32_t parsePckKey(std::wstring_view text);

// "<text>: <path> (Win32=<code>)" plus a hint for the two codes a player can
// do something about.
[[noreturn]] void throwPckFileError(std::string_view text, const std::wstring& path, std::uint32_t code);

// Header (signature and length field) and tail sizes by version.
std::int64_t pckHeaderLength(int version);
std::int64_t pckTailLength(int version);

struct PckPart {
    std::int32_t number = 0;
    std::wstring path;
    platform::File file;
    std::int64_t size = 0;
};

// How a part file is opened: a writer keeps others from writing (on POSIX an
// exclusive advisory lock), a reader lets the game and other tools carry on.
platform::FileOpen pckPartOpenMode(bool writable, platform::FileCreate create);
// The part's size on disk ("GetFileSizeEx failed").
std::int64_t pckQueryPartSize(PckPart& part);

// A member costs little more than its path: its record stays where the table
// was read into memory, and the 260 name bytes are taken from there (or from
// the path, for a member this system added) only when a record is rebuilt.
struct PckEntry {
    // As stored (GBK name, "/" turned into "\", case kept), or the lookup key
    // for members this system added.
    std::wstring path;
    std::uint64_t offset = 0;
    std::int32_t size = 0;          // uncompressed length
    std::int32_t storedLength = 0;  // bytes kept at `offset`; < size means zlib
    std::int32_t recordLength = 0;  // decoded record length, kept when re-encoding
    bool modified = false;          // data replaced: the record is built afresh
    // The table bytes as read (inside the archive's table as opened); empty for
    // added members.
    ByteView storedRecord;
};

// The member path a name field stands for: code page 936 up to the first
// zero byte, "/" turned into "\"; empty when there is none.
std::wstring pckPathFromName(ByteView nameField);
// The 260 name bytes of a member: as they stand in its record, or for an added
// member its path in code page 936, zero-padded. Raises "PCK path too long"
// or "invalid PCK entry path" when the path would not read back as itself.
Bytes pckNameField(const PckEntry& entry, int version);

// Plain records are told from zlib ones by their shape: a name that ends
// inside the field and sane, non-negative sizes.
bool looksLikePlainRecord(ByteView stored, int version);
// A table record (zlib or plain) into an entry whose `storedRecord` views
// `stored`; `path` may come out empty.
PckEntry decodeTableRecord(ByteView stored, int version);
// What the table stores for a member: the record as read for an untouched
// one, else a fresh record, compressed where that is shorter.
Bytes encodeTableRecord(const PckEntry& entry, int version);

// Lookup key -> position in PckArchive::entries(). The keys themselves are not
// kept: a slot holds a key's hash and a position, and a match is confirmed by
// computing that member's key again, so the index costs about ten bytes a
// member rather than a second copy of every path.
struct PckIndex {
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    void reserve(std::size_t members);
    std::size_t find(std::wstring_view key, const std::deque<PckEntry>& entries) const;
    // Maps `key` to `position`, replacing the member that had that key.
    void put(std::wstring_view key, std::size_t position, const std::deque<PckEntry>& entries);
    std::size_t size() const { return count; }

private:
    std::vector<std::uint64_t> slots;  // hash << 32 | position + 1; 0 is free
    std::size_t count = 0;
};

// The rollback journal of the write in progress (pck_journal.h): open from
// the first write after opening or saving until the save commits.
struct PckJournalState {
    platform::File file;
    std::uint64_t salt = 0;
    std::uint64_t end = 0;          // bytes written to the journal file
    std::int64_t baseLength = 0;    // logical length when it began
    std::vector<std::pair<std::int64_t, std::int64_t>> saved;  // [begin, end) copied, sorted, disjoint
    Bytes buffer;                   // a record on its way to the file
    // Ranges copied since the last flush: a write over them waits for it.
    std::vector<std::pair<std::int64_t, std::int64_t>> unflushed;
    bool flushPending = false;      // records written since the last flush
    bool rollbackPending = false;   // a rollback after a failure did not finish
    bool active() const { return file.isOpen(); }
};

// New content for a member, delivered in pieces: `read` fills `out` with the
// `count` bytes at `offset` of it, or raises.
struct PckMemberSource {
    std::uint64_t size = 0;
    std::function<void(std::uint64_t offset, std::uint8_t* out, std::size_t count)> read;
};

struct PckMemberPut {
    std::wstring path;
    PckMemberSource source;
};

class PckArchive {
public:
    PckArchive(const PckArchive&) = delete;
    PckArchive& operator=(const PckArchive&) = delete;

    // A writable archive shares its parts for reading only, so nobody else can
    // write them while it is open. `snapshotLength` > 0 reads the archive as
    // if it ended there (an older table still inside a longer file).
    static std::unique_ptr<PckArchive> open(const std::wstring& path, std::int32_t key1, std::uint32_t key2,
                                            bool writable, std::int64_t snapshotLength = 0);

    // What the archive holds, as views: only the operations below change it,
    // so that what a caller sees is always what the next save writes.
    const std::wstring& path() const { return path_; }
    std::int32_t key1() const { return key1_; }
    std::uint32_t key2() const { return key2_; }
    bool writable() const { return writable_; }
    int version() const { return version_; }
    std::int64_t length() const { return length_; }  // logical length, or the snapshot length
    std::int64_t tableOffset() const { return tableOffset_; }
    std::int64_t dataEnd() const { return dataEnd_; }  // where appended member data goes
    bool dirty() const { return dirty_; }              // put since opening or the last save
    // Table order, members added later at the end. A deque, so that entries
    // found before stay valid when members are appended.
    const std::deque<PckEntry>& entries() const { return entries_; }
    const std::vector<PckPart>& parts() const { return parts_; }

    // Threads: find, readEntry, readEntryInPieces, entryMd5, readRange and
    // readInto only read the archive (positioned reads of its parts), so
    // several threads may call them at once as long as no thread changes it
    // (a put, a save, a rollback, closing it) meanwhile.
    const PckEntry* find(std::wstring_view memberPath) const;
    std::vector<std::wstring> entryPaths() const;
    Bytes readEntry(const PckEntry& entry);
    // readEntry in bounded pieces (the stored bytes read and decoded a window
    // at a time), with its texts: a member of any size costs one window.
    void readEntryInPieces(const PckEntry& entry, const std::function<void(const std::uint8_t*, std::size_t)>& out);
    Md5Digest entryMd5(const PckEntry& entry);
    Bytes readRange(std::int64_t offset, std::int32_t count);
    // The bytes as the part files hold them, into the caller's buffer, for
    // any length.
    void readInto(std::int64_t offset, std::uint8_t* out, std::size_t count);

    // Writing. Member data goes where the table stood; until saveFileTable
    // has written a new table and tail, an archive that got appended data
    // cannot be opened from disk, but its journal puts it back as it was
    // (pck_journal.h). A failure that stops a put or save after it began to
    // write rolls the archive back at once to its last saved state, on disk
    // and in memory (entries found before are no longer valid), and then
    // raises; one found before any write (read-only, too large, a path or
    // size the format cannot hold) raises and leaves everything as it was.

    // Stores `bytes` uncompressed as member `memberPath`: true when a new
    // member was added, false when an existing one was replaced.
    bool putEntry(std::wstring_view memberPath, const Bytes& bytes);
    // putEntry of each member in turn, its content copied from its source a
    // window at a time. Every old byte the members overwrite goes into the
    // journal, with one flush for all of them, before the first is written.
    // Any failure, the first member's refusal aside, rolls the archive back
    // to its last saved state, members put earlier and not saved included.
    void putEntries(const std::vector<PckMemberPut>& puts);
    // From now until the next save, new member data goes past the archive's
    // end instead of over its table, so the current table and tail stay in
    // the file behind it, as in archives grown over many patches (the tables
    // archive recovery rebuilds from).
    void appendPastEnd();
    // Writes table, tail and length field when writable and changed, else
    // nothing; then flushes the parts and deletes the journal (the commit).
    // Without a journal, `flush` decides whether the parts are flushed.
    void saveFileTable(bool flush);
    // Writes at a logical offset (not negative), creating part files as needed.
    void writeRange(std::int64_t offset, const std::uint8_t* data, std::size_t count);
    void writeRange(std::int64_t offset, const Bytes& bytes) { writeRange(offset, bytes.data(), bytes.size()); }
    // The part holding `offset`, created (with the parts before it) if missing.
    const PckPart& partForOffset(std::int64_t offset) { return writablePart(offset); }

    // Copies the old bytes of [offset, offset + count) that the journal does
    // not hold yet into it, starting the journal if needed. The copies are
    // flushed by flushJournal, before any write they guard reaches a part.
    void journalOldBytes(std::int64_t offset, std::int64_t count);
    // Flushes the records written since the last flush.
    void flushJournal();
    // Puts the archive back to its last saved state from the journal and
    // reads that state's table again. Raises when it cannot.
    void rollBack();
    // Reads header, tail and table from the parts as they are (pck_reader.cpp).
    void loadTable();

private:
    friend void createPckArchive(const std::wstring& path, int version, std::int32_t key1, std::uint32_t key2);
    struct PlannedPut;

    PckArchive() = default;

    // Opening (pck_reader.cpp).
    bool openNextPart();
    void openParts(std::int64_t snapshotLength);
    void readTable();
    // Writing (pck_writer.cpp).
    PckPart& writablePart(std::int64_t offset);
    void beginJournal();
    void commitJournal();
    void rollBackAfterFailure();
    std::size_t recordSize(std::size_t position) const;
    PlannedPut planPut(std::wstring_view memberPath, std::uint64_t size) const;
    bool applyPut(PlannedPut plan);

    std::wstring path_;
    std::int32_t key1_ = 0;
    std::uint32_t key2_ = 0;
    bool writable_ = false;
    std::vector<PckPart> parts_;
    std::deque<PckEntry> entries_;
    PckIndex index_;
    Bytes table_;  // the file table as read when opening, never changed
    int version_ = 0;
    std::int64_t length_ = 0;
    std::int64_t tableOffset_ = 0;
    std::int64_t dataEnd_ = 0;
    bool dirty_ = false;
    // Writes keep a rollback journal (pck_journal.h) unless turned off.
    bool journaled_ = true;
    PckJournalState journal_;
    // Size of the table the next save writes, and the records of the members
    // put since opening (by position in `entries_`), encoded when put.
    std::int64_t tableBytes_ = 0;
    std::unordered_map<std::size_t, Bytes> encodedRecords_;
};

// Keys as the settings hold them (Key1, Key2 texts).
std::unique_ptr<PckArchive> openPckArchive(const std::wstring& path, std::wstring_view key1Text,
                                           std::wstring_view key2Text, bool writable);

// A new archive with no members (header, empty table, tail) that open
// accepts. Refuses to touch an existing .pck or .pkx of that name.
void createPckArchive(const std::wstring& path, int version, std::int32_t key1, std::uint32_t key2);
