/*
 * Tests the client's archives by opening them and rebuilds the ones that do not open.
 * recoverArchivesIfNeeded rolls back journals first, then tests, then checks version, running game
 * and disk space, and only then starts writing. Each damaged archive goes through recoverArchive,
 * which finds an older table, builds a new file around it, puts the bundle's members in and reads
 * everything back. The rebuilt files collect in a new folder, and the install step runs once after
 * the last of them has passed.
 */
#include "recovery/archive_recovery.h"

#include <atomic>
#include <optional>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/md5.h"
#include "core/text.h"
#include "core/virtual_path.h"
#include "pck/pck_archive.h"
#include "pck/pck_journal.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/process.h"
#include "recovery/pck_tails.h"

namespace {


// The bundle holds members of one client version. Putting them into a newer client would mix old
// files into it, so recovery is refused above this number.
constexpr std::int32_t kNewestRecoverableVersion = static_cast<std::int32_t>(kRecoveryBundleVersion);
constexpr std::uintmax_t kSpareSpace = 0x8000000;

std::atomic<std::uint64_t> recoveryCounter{0};

// The archive is damaged when it exists and does not open; the reason goes
// to the log.
bool isDamaged(LauncherService& service, const std::wstring& path) {
    try {
        const auto key1 = static_cast<std::int32_t>(parsePckKey(service.settings.Key1));
        // The opened archive is dropped at once; only whether this line throws decides the answer.
        PckArchive::open(path, key1, parsePckKey(service.settings.Key2), false, 0);
        return false;
    } catch (const std::exception& e) {
        service.logLine(L"[RECOVERY] archive=" + path + L" reason=" + errorTextToWide(e.what()));
        return true;
    }
}

// Holds the damaged archive open for reading only, so that nothing else can
// write it while it is rebuilt.
platform::File holdSource(const std::wstring& archivePath) {
    platform::File file = platform::openFile(
        archivePath,
        {platform::FileAccess::Read, platform::kShareRead, platform::FileCreate::OpenExisting, platform::kHintNone});
    // The open also fails when another handle already has write access, because the share mode
    // here admits readers only.
    if (!file.isOpen()) throw LauncherError("PCK recovery source is in use; close the game or launcher");
    return file;
}

// Counts part names from 0 up to the first missing one and accepts exactly one part. The tail scan
// and the rebuild read a single file, so a table reaching into further parts could not be
// restored.
void requireSinglePart(const std::wstring& archivePath) {
    int parts = 0;
    for (std::int32_t n = 0;; ++n) {
        const std::wstring part = pckPartPath(archivePath, n);
        const platform::PathKind kind = platform::pathKindOrThrow(part, "exists");
        if (kind == platform::PathKind::Missing) break;
        ++parts;
    }
    if (parts != 1) throw LauncherError("automatic recovery does not support multipart PCK/PKX");
}

}  // namespace

void recoverArchive(const std::wstring& archivePath, const std::wstring& rebuiltPath, const std::wstring& key1Text,
                    const std::wstring& key2Text, const RecoveryBundle& bundle, const StatusSink& status,
                    const ProgressSink& progress, const CancelFlag* cancel) {
    // Kept until this function returns. It must be gone before the install step, since a handle
    // that does not share deletion keeps the archive from being moved.
    platform::File source = holdSource(archivePath);
    requireSinglePart(archivePath);

    const std::wstring name = fileNameOf(platform::Path(archivePath));
    // For "Configs.pck" this gives "configs\", the start of the lower-case path of each bundle
    // member that belongs to the archive.
    const std::wstring prefix = asciiLower(platform::widePath(platform::Path(name).stem())) + L"\\";
    std::vector<const RecoveryMember*> members;
    std::unordered_set<std::wstring> replaceable;
    for (const RecoveryMember& member : bundle.members) {
        std::wstring key = asciiLower(member.path);
        if (key.rfind(prefix, 0) != 0) continue;
        // Points into the caller's bundle, which must outlive this call.
        members.push_back(&member);
        // Stored in lower case because findIntactSnapshot lowers a path before it looks it up
        // here.
        replaceable.insert(std::move(key));
    }
    if (members.empty()) throw LauncherError("no recovery payloads for archive");

    status(L"Восстанавливаем файлы клиента: " + name);
    const std::uint32_t key1 = parsePckKey(key1Text);
    const std::vector<TailCandidate> candidates = scanPckTails(archivePath, key1, progress, cancel);
    const std::optional<TailCandidate> chosen =
        findIntactSnapshot(archivePath, key1Text, key2Text, candidates, replaceable, progress, cancel);
    // Without a usable table there is nothing to attach the bundle members to, and no output file
    // has been made yet.
    if (!chosen) throw LauncherError("no intact PCK table available for automatic recovery");
    rebuildArchive(archivePath, rebuiltPath, *chosen, key1, cancel);
    reportPercent(progress, 55);

    {
        // The block ends the writing archive before the file is opened again, so the checks below
        // start from the table as saved.
        auto rebuilt = openPckArchive(rebuiltPath, key1Text, key2Text, true);
        for (const RecoveryMember* member : members) {
            throwIfCancelled(cancel);
            rebuilt->putEntry(member->path, member->data);
        }
        // Saved once, after the last member is in, so the table lists all the replacements
        // together.
        rebuilt->saveFileTable(true);
    }

    status(L"Проверяем восстановленные файлы: " + name);
    auto rebuilt = openPckArchive(rebuiltPath, key1Text, key2Text, false);
    const std::vector<std::wstring> paths = rebuilt->entryPaths();
    std::int64_t done = 0;
    for (const std::wstring& path : paths) {
        throwIfCancelled(cancel);
        const PckEntry* entry = rebuilt->find(path);
        // Nothing is tolerated here, unlike in findIntactSnapshot: a member that could not be read
        // in the snapshot must by now have been replaced from the bundle.
        if (entry == nullptr || rebuilt->readEntry(*entry).size() != static_cast<std::size_t>(entry->size))
            throw LauncherError("recovered member size mismatch");
        // Reports every 250 members, moving from 60 to 95. With 1000 members the first report is
        // 60 + 250 * 35 / 1000 = 68.
        if (++done % 250 == 0) reportPercent(progress, 60 + done * 35 / static_cast<std::int64_t>(paths.size()));
    }
    for (const RecoveryMember* member : members) {
        throwIfCancelled(cancel);
        const PckEntry* entry = rebuilt->find(member->path);
        // A matching size does not prove the content, so the bundle's members are also compared by
        // digest. The comparison is of text, so the bundle's digests must use the same letter case
        // as md5Hex.
        if (entry == nullptr || LegacyFormat::md5Hex(rebuilt->readEntry(*entry)) != member->md5)
            throw LauncherError("recovered member MD5 mismatch");
    }
    reportPercent(progress, 100);
}

std::uintmax_t recoverySpaceNeeded(const std::vector<std::wstring>& damaged) {
    std::uintmax_t needed = kSpareSpace;
    for (const std::wstring& path : damaged) needed += platform::fileSizeOrThrow(path);
    return needed;
}

Outcome recoverArchivesIfNeeded(LauncherService& service, const CancelFlag* cancel,
                                const ProcessRunningTest& processRunning) {
    const LauncherSettings& settings = service.settings;
    const platform::Path base = platform::Path(settings.baseDir);
    // Declared outside the try block so that the handler can clean up whatever was made before the
    // failure.
    std::vector<std::pair<std::wstring, std::wstring>> pairs;
    std::optional<platform::Path> folder;
    try {
        // An interrupted write is undone before anything is tested: its
        // journal holds the archive as it was.
        for (const std::wstring& archive : rollbackPckJournals(platform::widePath(base / platform::Path(L"element"))))
            service.logLine(L"[RECOVERY] rolled back journal archive=" + archive);
        std::vector<std::wstring> damaged;
        for (const wchar_t* name : {L"configs.pck", L"surfaces.pck"}) {
            if (isCancelled(cancel)) return Outcome::cancelled();
            const std::wstring path = platform::widePath(base / platform::Path(L"element") / platform::Path(name));
            const platform::PathKind kind = platform::pathKindOrThrow(path, "status");
            // A missing archive is not counted as damaged, since there is no older table to
            // recover from.
            if (kind == platform::PathKind::File && isDamaged(service, path)) damaged.push_back(path);
        }
        if (damaged.empty()) return {};

        // Checked only after damage was found, so a newer client with sound archives still gets
        // past this function.
        if (settings.Version > kNewestRecoverableVersion) {
            return Outcome::failed(L"повреждены файлы клиента; для этой версии требуется новый пакет восстановления");
        }
        if (gameIsRunning(settings, GameClients::ConfiguredAndLegacy, processRunning)) {
            return Outcome::failed(L"закройте игру перед восстановлением файлов клиента");
        }
        const std::uintmax_t needed = recoverySpaceNeeded(damaged);
        if (platform::availableSpaceOrThrow(settings.baseDir) < needed) {
            return Outcome::failed(L"недостаточно свободного места для восстановления клиента");
        }

        const RecoveryBundle bundle = loadRecoveryBundle();
        // Time, process id and counter together keep two attempts from sharing a folder. It lies
        // under the client folder because the file replacement at the end needs both files on one
        // volume.
        folder = base / platform::Path(L"pck-recovery-" + decimal(platform::monotonicMs()) + L"-" +
                                         decimal(platform::currentProcessId()) + L"-" +
                                         decimal(recoveryCounter.fetch_add(1)));
        platform::createDirectoryOrThrow(platform::widePath(*folder));
        for (const std::wstring& path : damaged) {
            // Recorded before the rebuild starts, so a half-written output is also deleted by the
            // handler.
            pairs.emplace_back(path, platform::widePath(*folder / platform::Path(path).filename()));
            recoverArchive(path, pairs.back().second, settings.Key1, settings.Key2, bundle,
                           [&](const std::wstring& text) { service.status(text); },
                           [&](std::int32_t done, std::int32_t total) { service.progress(done, total); }, cancel);
        }
        // The last point where a stop is honoured; the install takes no cancel flag and runs to
        // its end or rolls back.
        throwIfCancelled(cancel);
        const std::wstring originals = platform::widePath(*folder / platform::Path(L"originals"));
        installRecoveredArchives(pairs, originals);
        service.status(L"Файлы клиента восстановлены. Продолжаем обновление...");
        service.logLine(L"[RECOVERY] originals=" + originals);
        return {};
    } catch (const std::exception& e) {
        Outcome failed =
            Outcome::failed(L"восстановление файлов клиента: " + errorTextToWide(e.what()), errorDetailOf(e));
        service.status(L"Не удалось завершить " + failed.error);
        // Only the rebuilt copies are deleted. The originals have their own subfolder and are not
        // in this list.
        for (const auto& pair : pairs) platform::deleteFile(pair.second);
        // Only an empty folder goes: one holding originals after a failed
        // install is the player's backup.
        if (folder) platform::removeFolder(platform::widePath(*folder));
        return failed;
    }
}
