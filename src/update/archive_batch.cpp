/*
 * Collects the changes of a run per archive and writes each archive in one go. archiveFor opens an
 * archive, stageMember downloads a payload into a staging file, and prepare queues it under the
 * archive's key. At the end forEachPrepared hands each open archive with its members to a visitor,
 * for which writeAndVerifyArchive does the writing, reopening and checking. The maps and the order
 * list share the same keys, so a member must be queued under the key its archive was opened with.
 */
#include "update/archive_batch.h"

#include <algorithm>
#include <system_error>

#include "core/error.h"
#include "core/virtual_path.h"
#include "core/text.h"
#include "platform/files.h"
#include "platform/process.h"
#include "update/payload_fetch.h"

PckArchive& ArchiveBatch::archiveFor(const FileDestination& d, const std::wstring& key1Text,
                                     const std::wstring& key2Text, const std::function<void()>& onOpen) {
    // A failed open raises and leaves the slot null, so the next call runs `onOpen` and tries
    // again. The returned reference lasts only until the slot is reset, as writeAndVerifyArchive
    // does.
    std::unique_ptr<PckArchive>& slot = archives[d.archiveKey];
    if (!slot) {
        onOpen();
        slot = openPckArchive(platform::widePath(d.archivePath), key1Text, key2Text, true);
    }
    return *slot;
}

void ArchiveBatch::prepare(const std::wstring& archiveKey, PreparedMember member) {
    // Keys enter `order` once: members for A, B, A give the order A, B, with two members waiting
    // under A.
    if (std::find(order.begin(), order.end(), archiveKey) == order.end()) order.push_back(archiveKey);
    prepared[archiveKey].push_back(std::move(member));
}

// Skips keys whose archive was never opened or has been released. The visitor gets the owning
// pointer itself, so it can release the archive; it must not call prepare, which could grow
// `order` during the loop.
void ArchiveBatch::forEachPrepared(
    const std::function<void(std::unique_ptr<PckArchive>& archive, const std::vector<PreparedMember>& members)>&
        visit) {
    for (const std::wstring& key : order) {
        const auto archive = archives.find(key);
        const std::vector<PreparedMember>& members = prepared[key];
        if (archive != archives.end() && archive->second && !members.empty()) visit(archive->second, members);
    }
}

PreparedMember stageMember(LauncherService& service, const UpdateServer& server, const ListEntry& entry,
                           const FileDestination& d, const std::wstring& tag, std::int32_t version,
                           const CancelFlag* cancel) {
    PreparedMember member{entry.path, entry.md5, {}};
    if (!fetchPayloadToFile(service, server, entry, tag, version, cancel, platform::widePath(d.archivePath),
                            member.staged, kPckMaxEntryBytes))
        throw LauncherError("WriteFile failed");
    member.staged.file.close();  // a run may stage more members than a process may keep open
    return member;
}

void removeStagingLeftovers(const platform::Path& element) {
    const std::wstring marker = L".pck.vornela_tmp_";
    // The underscore after the process id is part of the match. For process 412 a name with 4120_
    // does not count as its own, which a bare 412 would let through.
    const std::wstring own = marker + std::to_wstring(platform::currentProcessId()) + L"_";
    std::vector<std::wstring> names;
    platform::listFolder(platform::widePath(element), &names);
    for (const std::wstring& found : names) {
        // Lowered only for the comparison, as the marker is in lower case; the deletion uses the
        // name as it was listed.
        const std::wstring name = asciiLower(found);
        if (name.find(marker) != std::wstring::npos && name.find(own) == std::wstring::npos)
            platform::deleteFile(platform::widePath(element / platform::Path(found)));
    }
}

void writeAndVerifyArchive(std::unique_ptr<PckArchive>& archive, const std::vector<PreparedMember>& members,
                           const platform::Path& clientFolder, const std::wstring& key1Text,
                           const std::wstring& key2Text,
                           const std::function<void(const platform::Path&)>& onLooseRemoved,
                           const CancelFlag* cancel) {
    {
        // The members are copied one after another: one staging file open at a time.
        platform::File staged;
        // Tells which member `staged` has open. The addresses are compared, not the texts, which
        // works because `members` does not change during the call.
        const std::wstring* stagedPath = nullptr;
        std::vector<PckMemberPut> puts;
        puts.reserve(members.size());
        for (const PreparedMember& member : members) {
            const std::wstring* path = &member.staged.tempPath;
            // `path` is captured by value because it changes with each turn of the loop; the rest
            // is captured by reference and must outlive putEntries. A member read in several
            // pieces opens its file only at the first one.
            puts.push_back({member.path, {member.staged.size, [&, path](std::uint64_t offset, std::uint8_t* out,
                                                                          std::size_t count) {
                                if (stagedPath != path) {
                                    // Between members: a stop rolls the batch back (putEntries does).
                                    throwIfCancelled(cancel);
                                    staged = platform::openFile(*path, {platform::FileAccess::Read, platform::kShareRead,
                                                                        platform::FileCreate::OpenExisting,
                                                                        platform::kHintSequential});
                                    stagedPath = path;
                                }
                                std::size_t got = 0;
                                // A short read raises too, so a truncated staging file cannot pass
                                // as a whole member.
                                if (!staged.isOpen() || !platform::readAt(staged, offset, out, count, &got) ||
                                    got != count)
                                    throw LauncherError("ReadFile failed");
                            }}});
        }
        archive->putEntries(puts);
    }
    // Flushed and committed here, so that the run records the new version
    // only once every changed archive is on the disk.
    archive->saveFileTable(true);
    // Copied before the reset, since the archive object is gone afterwards. The writer is released
    // before the file is opened again, and the caller's pointer is left null.
    const std::wstring path = archive->path();
    archive.reset();

    // The check goes through a fresh read-only open, so it tests the saved table and not the state
    // the writer held in memory.
    const std::unique_ptr<PckArchive> reopened = openPckArchive(path, key1Text, key2Text, false);
    for (const PreparedMember& member : members) {
        const PckEntry* entry = reopened->find(member.path);
        if (entry == nullptr) throw LauncherError("PCK entry missing after saveFileTable");
        if (!sameMd5(reopened->entryMd5(*entry), member.md5))
            throw LauncherError("PCK entry MD5 mismatch after reopen");

        // A loose copy would shadow nothing but waste space and confuse a
        // later check; only an identical one is safe to drop.
        const platform::Path loose = toLocalPath(clientFolder, member.path);
        const platform::PathKind kind = platform::pathKindOrThrow(platform::widePath(loose), "status");
        if (kind != platform::PathKind::File) continue;
        // Removing a loose copy is optional: by now the member is proven in the archive, so a
        // failure to hash or delete the copy is swallowed and the loop goes on. The callback runs
        // only after a successful deletion.
        try {
            if (sameMd5(LegacyFormat::md5HexFile(loose), member.md5) && platform::deleteFile(platform::widePath(loose)))
                onLooseRemoved(loose);
        } catch (const std::exception&) {
        }
    }
}
