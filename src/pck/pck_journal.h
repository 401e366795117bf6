#pragma once
// The rollback journal of a writable archive, after SQLite's.
//
// Before the first write that overwrites bytes the archive's current table
// depends on (the table, the tail, the length field, a member's space reused
// in place), the writer copies those bytes and the part sizes into
// "<archive>-journal" beside the archive (configs.pck-journal) and flushes
// it; only then does it write. A save flushes the parts and deletes the
// journal: that deletion is the commit. Data appended past the old end needs
// no copy: cutting the parts back to their recorded sizes removes it.
//
// Rolling back puts the recorded bytes back, cuts the parts to their sizes,
// deletes parts that did not exist, flushes, and deletes the journal. An
// archive opened for writing rolls its journal back first; so do the update,
// repair and recovery runs before they test any archive.
//
// Format (all integers little-endian): records back to back, each
//
//   0   u32   kind: 1 begin, 2 range, 3 part
//   4   u64   payload length n
//   12  n     payload
//   12+n u64  check: journalCheck of kind, n and payload, seeded by the salt
//
// begin (always first): "VPCKJRN1", u64 salt (random per journal), u32 part
//   count N, then N u64 part sizes. A journal whose begin record is
//   incomplete or fails its check was never acted on and is only deleted.
// range: i64 logical offset, then the bytes that stood there.
// part: u32 part number, i64 the size of that file before it became a part,
//   or -1 when it did not exist (it is deleted on rollback).
//
// Records are written and flushed before the writes they guard, so a record
// that is incomplete or fails its check guards nothing that happened: rolling
// back applies every record before the first bad one. Range records are put
// back from the last to the first, so where two overlap the older bytes win.

#include <cstdint>
#include <string>
#include <vector>

#include "pck/pck_archive.h"

inline constexpr wchar_t kPckJournalSuffix[] = L"-journal";

std::wstring pckJournalPath(const std::wstring& archivePath);

// A journal stands beside the archive: a write into it was interrupted and
// has not been rolled back. Raises the FileSystemError "exists" when the
// journal's status cannot be queried.
bool pckJournalPending(const std::wstring& archivePath);

// Rolls back the archive's journal, if any: opens the archive's first part
// for writing (so no live writer's journal is touched), restores, deletes
// the journal. A journal without its archive is deleted. True when there was
// a journal. Raises LauncherError ("cannot open PCK part", "cannot read PCK
// journal", "cannot roll back PCK journal", "cannot delete PCK journal").
bool rollbackPckJournal(const std::wstring& archivePath);

// Rolls back the journal of every archive in `folder` (the client folder);
// returns the archive paths rolled back. Raises as rollbackPckJournal.
std::vector<std::wstring> rollbackPckJournals(const std::wstring& folder);

// Restores from the journal into the archive whose parts `parts` holds open
// for writing (part 0 at least), opening the others as needed; afterwards
// `parts` holds exactly the parts the journal recorded, with their sizes.
// Nothing to do when there is no journal.
void restorePckJournal(const std::wstring& archivePath, std::vector<PckPart>& parts);

// Journal records for the writer (PckArchive), appended to its `journal`
// and checked here so that the format lives in one file. `archivePath` names
// the journal in "cannot write PCK journal".
void writePckJournalBegin(PckJournalState& journal, const std::wstring& archivePath, const std::vector<PckPart>& parts);
// The bytes [offset, offset + count) as `archive` holds them now.
void writePckJournalRange(PckJournalState& journal, PckArchive& archive, std::int64_t offset, std::int64_t count);
void writePckJournalPart(PckJournalState& journal, const std::wstring& archivePath, std::int32_t number,
                         std::int64_t oldSize);
// Flushes the journal file ("cannot write PCK journal").
void flushPckJournal(PckJournalState& journal, const std::wstring& archivePath);

// Archives opened from now on keep a journal (the default) or not. Only the
// benchmark that measures what the journal costs turns it off.
void setPckJournalEnabled(bool enabled);
bool pckJournalEnabled();
