#pragma once
// What a client folder holds, named as the launcher names it: every loose file
// and every member of its top-level .pck archives, each by its virtual path.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/virtual_path.h"
#include "pck/pck_archive.h"

// Problems that leave a file out, or that fail the scan, go here as one line
// each, without a trailing line break.
using ReportSink = std::function<void(const std::wstring&)>;
// Told before each file of a long step is read: the bytes of the files
// before it and of all of them, its name and its size.
using FileProgressSink = std::function<void(std::uint64_t doneBytes, std::uint64_t totalBytes,
                                        const std::wstring& name, std::uint64_t size)>;

struct ClientEntry {
    VirtualPath path;               // normal form, as the lists will name it
    std::wstring file;              // the loose file; empty for a member
    PckArchive* archive = nullptr;  // the member's archive; null for a loose file
    const PckEntry* member = nullptr;
};

struct ClientTree {
    std::vector<std::unique_ptr<PckArchive>> archives;  // open read-only while the tree lives
    // Sorted by the UTF-16 code units of the ASCII-lower-cased path, so that
    // the order, and with it every list, is the same on every system.
    std::vector<ClientEntry> entries;
};

// Raises LauncherError after reporting every file that cannot be published:
// a name that is no acceptable virtual path, or two files that the servers
// would keep under one name. Left out with a report only: archive members
// outside their archive's folder, an archive's overridden duplicates, a loose
// file that a member of the same path shadows, .pkx parts without their .pck.
// An unreadable archive raises its own error.
ClientTree scanClient(const std::wstring& clientDir, std::int32_t key1, std::uint32_t key2, const ReportSink& report);

// A loose file or member's bytes; a file that shrinks while it is read raises.
Bytes readClientEntry(const ClientEntry& entry);
// The whole file; raises "cannot open <path> (Win32=<code>)" and the like.
Bytes readWholeFile(const std::wstring& path);
// At least as many bytes as readClientEntry will return, found without reading.
std::uint64_t clientEntrySize(const ClientEntry& entry);

// Order used for entries and lists: UTF-16 code units of the ASCII lower case.
std::u16string clientSortKey(std::wstring_view path);
