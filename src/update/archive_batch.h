#pragma once
// Archive members gathered by a run and written once per archive at its end,
// then read back, so that an archive is never left with half of a run's
// changes. Until then each member waits in a staging file beside its
// archive, so a run holds none of them in memory.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/atomic_file.h"
#include "core/md5.h"
#include "pck/pck_archive.h"
#include "platform/path.h"
#include "update/destination.h"
#include "update/launcher_service.h"

struct PreparedMember {
    std::wstring path;
    Md5Digest md5;
    PendingFile staged;  // the validated bytes, closed; deleted with the member
};

struct ArchiveBatch {
    // The archive of `d`, opened for writing on first use; `onOpen` runs
    // just before that first open.
    PckArchive& archiveFor(const FileDestination& d, const std::wstring& key1Text, const std::wstring& key2Text,
                           const std::function<void()>& onOpen);
    void prepare(const std::wstring& archiveKey, PreparedMember member);
    // Every open archive that received members, in the order of its first one.
    void forEachPrepared(
        const std::function<void(std::unique_ptr<PckArchive>& archive, const std::vector<PreparedMember>& members)>&
            visit);

    std::map<std::wstring, std::unique_ptr<PckArchive>> archives;
    std::map<std::wstring, std::vector<PreparedMember>> prepared;
    std::vector<std::wstring> order;  // archive keys in the order of their first prepared member
};

// A member's payload fetched (fetchPayloadToFile, with the archive's member
// limit) into a staging file beside its archive. Raises what the fetch
// raises, and "WriteFile failed" when the payload cannot be stored.
PreparedMember stageMember(LauncherService& service, const UpdateServer& server, const ListEntry& entry,
                           const FileDestination& d, const std::wstring& tag, std::int32_t version,
                           const CancelFlag* cancel);

// Deletes staging files that other processes left beside the archives in
// `element` (a run killed before it wrote them); the next download into an
// archive would clear them too, but a run that finds its members current
// downloads nothing.
void removeStagingLeftovers(const platform::Path& element);

// putEntries of every member (copied from its staging file), one flushed
// saveFileTable, then a read-only reopen that
// checks every member ("PCK entry missing after saveFileTable", "PCK entry
// MD5 mismatch after reopen"). A loose copy identical to a member is then
// deleted, and `onLooseRemoved` told. Releases the archive; raises on failure.
// `cancel` is honoured before each member: the members put so far are rolled
// back from the journal, and "operation cancelled" raised.
void writeAndVerifyArchive(std::unique_ptr<PckArchive>& archive, const std::vector<PreparedMember>& members,
                           const platform::Path& clientFolder, const std::wstring& key1Text,
                           const std::wstring& key2Text,
                           const std::function<void(const platform::Path&)>& onLooseRemoved,
                           const CancelFlag* cancel = nullptr);
