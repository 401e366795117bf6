#include <algorithm>
#include <deque>
#include <optional>
#include <system_error>
#include <unordered_map>

#include "core/http.h"
#include "core/text.h"
#include "core/update_list.h"
#include "core/url.h"
#include "game/game_launch.h"
#include "platform/files.h"
#include "recovery/archive_recovery.h"
#include "runs/hash_ahead.h"
#include "runs/runs.h"
#include "update/archive_batch.h"
#include "update/current_check.h"
#include "update/destination.h"
#include "update/payload_fetch.h"

namespace {

struct RepairCounts {
    std::int32_t current = 0, repaired = 0, failures = 0, changed = 0, missing = 0;
};

// The cancel flag stopped a hash: the run ends as at the head of an entry.
struct HashingStopped {};

// Entries hashed ahead of the one being reported, per worker: enough to keep
// the workers busy while the run downloads; each costs only its digest.
constexpr std::size_t kAheadPerWorker = 8;

// Two local paths that may name one file: the file system may ignore letter
// case (Latin and Cyrillic are what client paths use).
std::wstring sameFileKey(const std::filesystem::path& path) {
    std::wstring key = platform::widePath(path);
    for (wchar_t& c : key) {
        if ((c >= L'A' && c <= L'Z') || (c >= 0x410 && c <= 0x42F))
            c = static_cast<wchar_t>(c + 0x20);
        else if (c >= 0x400 && c <= 0x40F)
            c = static_cast<wchar_t>(c + 0x50);
    }
    return key;
}

bool sameDestination(const FileDestination& a, const FileDestination& b) {
    return a.inArchive == b.inArchive && a.localPath == b.localPath && a.archiveKey == b.archiveKey;
}

HashAhead::Job hashJob(const FileDestination& d, PckArchive* archive, const std::wstring& virtualPath) {
    if (d.inArchive)
        return [archive, virtualPath](const HashStopTest& stopped) {
            return memberMd5(*archive, virtualPath, stopped);
        };
    return [path = d.localPath](const HashStopTest& stopped) { return looseFileMd5(path, stopped); };
}

// The entries from the one being reported on, hashed ahead where that reads
// exactly what the entry's own turn would read: a member only once the run
// has opened its archive (archives are not written before every entry is
// checked), a loose file only when no earlier entry still to be reported
// names the same file (its repair would replace it). Everything else is
// hashed at its turn, as is an entry whose destination changed meanwhile.
struct Lookahead {
    struct Slot {
        std::optional<FileDestination> predicted;  // empty when resolving raised: it raises again at its turn
        std::wstring fileKey;
        bool behindSameFile = false;
        bool submitted = false;
        std::optional<HashAhead::Result> result;
    };

    Lookahead(const UpdateList& entries, const std::filesystem::path& clientFolder, ArchiveBatch& archives,
              unsigned workers, const CancelFlag* cancel)
        : list(entries), client(clientFolder), batch(archives),
          pool(static_cast<unsigned>(std::min<std::size_t>(workers, entries.size())), cancel),
          window(kAheadPerWorker * workers) {
        fill();
    }

    // The turn of the entry at the front: false when its hash was stopped.
    bool begin() {
        Slot& slot = slots.front();
        if (slot.submitted && !slot.result) slot.result = pool.take(first);
        return !(slot.result && slot.result->stopped);
    }

    // The front entry's digest, now that its destination is `d` (and its
    // archive, for a member, is open); nothing when unreadable.
    std::optional<Md5Digest> digest(const FileDestination& d, PckArchive* archive) {
        const Slot& slot = slots.front();
        if (slot.result && slot.predicted && sameDestination(*slot.predicted, d)) return slot.result->md5;
        const HashAhead::Result here = pool.runHere(hashJob(d, archive, list[first].path));
        if (here.stopped) throw HashingStopped{};
        return here.md5;
    }

    // The archive of `key` is open: its members in the window can start.
    void archiveOpened(const std::wstring& key) {
        for (std::size_t i = 1; i < slots.size(); ++i)
            if (slots[i].predicted && slots[i].predicted->inArchive && slots[i].predicted->archiveKey == key)
                start(first + i, slots[i]);
    }

    // The front entry is reported: the window moves on by one.
    void end() {
        Slot& slot = slots.front();
        // Its file is not read behind the run's back once the run moves on.
        if (slot.submitted && !slot.result) pool.take(first);
        const auto key = fileKeys.find(slot.fileKey);
        if (--key->second == 0) fileKeys.erase(key);
        slots.pop_front();
        ++first;
        fill();
    }

private:
    void fill() {
        while (first + slots.size() < list.size() && slots.size() < window) {
            const std::size_t position = first + slots.size();
            Slot slot;
            try {
                slot.predicted = resolveDestination(client, list[position].path);
                slot.fileKey = sameFileKey(slot.predicted->localPath);
            } catch (const std::exception&) {
                slot.predicted.reset();
            }
            slot.behindSameFile = ++fileKeys[slot.fileKey] > 1;
            slots.push_back(std::move(slot));
            start(position, slots.back());
        }
    }

    void start(std::size_t position, Slot& slot) {
        if (!slot.predicted || slot.submitted) return;
        const FileDestination& d = *slot.predicted;
        PckArchive* archive = nullptr;
        if (d.inArchive) {
            const auto open = batch.archives.find(d.archiveKey);
            if (open == batch.archives.end() || !open->second) return;
            archive = open->second.get();
        } else if (slot.behindSameFile) {
            return;
        }
        pool.submit(position, hashJob(d, archive, list[position].path));
        slot.submitted = true;
    }

    const UpdateList& list;
    const std::filesystem::path& client;
    ArchiveBatch& batch;
    HashAhead pool;
    const std::size_t window;
    std::deque<Slot> slots;
    std::size_t first = 0;  // list position of slots.front()
    std::unordered_map<std::wstring, int> fileKeys;  // the window's files, by sameFileKey
};

void checkArchiveMember(LauncherService& service, const UpdateServer& server, const ListEntry& entry,
                        const FileDestination& d, ArchiveBatch& batch, Lookahead& ahead, RepairCounts& counts,
                        const CancelFlag* cancel) {
    const std::wstring archiveName = fileNameOf(d.archivePath);
    bool opened = false;
    PckArchive& archive = batch.archiveFor(d, service.settings.Key1, service.settings.Key2, [&] {
        service.status(L"Открываю архив для проверки: " + archiveName);
        opened = true;
    });
    if (opened) ahead.archiveOpened(d.archiveKey);
    const std::optional<Md5Digest> found = ahead.digest(d, &archive);
    if (found && sameMd5(*found, entry.md5)) {
        ++counts.current;
        service.logLine(L"[REPAIR:PCK] current " + entry.path);
        return;
    }
    if (archive.find(entry.path) != nullptr) {
        ++counts.changed;
        service.status(L"Отличается в " + archiveName + L" — восстанавливаю: " + entry.path);
    } else {
        ++counts.missing;
        service.status(L"Отсутствует в " + archiveName + L" — добавляю: " + entry.path);
    }
    try {
        batch.prepare(d.archiveKey,
                      stageMember(service, server, entry, d, L"REPAIR:PCK", service.settings.Version, cancel));
    } catch (const std::exception& e) {
        ++counts.failures;
        service.status(L"Не удалось восстановить " + entry.path + L" в PCK: " + errorTextToWide(e.what()));
    }
}

void checkLooseFile(LauncherService& service, const UpdateServer& server, const ListEntry& entry,
                    const FileDestination& d, Lookahead& ahead, RepairCounts& counts, const CancelFlag* cancel) {
    const std::int32_t version = service.settings.Version;
    const platform::PathKind kind = platform::pathKindOrThrow(platform::widePath(d.localPath), "exists");
    if (kind == platform::PathKind::Missing) {
        ++counts.missing;
        service.logLine(L"[REPAIR] missing " + entry.path);
        service.status(L"Отсутствует — скачиваю: " + entry.path);
    } else {
        const std::optional<Md5Digest> found = ahead.digest(d, nullptr);
        if (found && sameMd5(*found, entry.md5)) {
            logAlreadyCurrent(service, L"REPAIR", version, entry, d.localPath);
            ++counts.current;
            return;
        }
        ++counts.changed;
        service.logLine(L"[REPAIR] changed " + entry.path);
        service.status(L"Отличается — скачиваю заново: " + entry.path);
    }
    try {
        if (service.applyFile(server, entry, L"REPAIR", version, cancel)) {
            ++counts.repaired;
        } else {
            ++counts.failures;
            service.status(L"Не удалось восстановить: " + entry.path);
        }
    } catch (const std::exception& e) {
        ++counts.failures;
        service.status(L"Не удалось восстановить " + entry.path + L": " + errorTextToWide(e.what()));
    }
}

}  // namespace

bool runRepair(LauncherService& service, const UpdateServer& server, const CancelFlag* cancel, unsigned hashWorkers) {
    service.lastError.clear();
    service.summaryText.clear();
    if (!recoverArchivesIfNeeded(service, cancel, isProcessRunning)) return false;
    removeStagingLeftovers(clientFolderOf(service.settings.baseDir));

    service.status(L"Загружаю md5files.list (проверка и автоматическое восстановление)");
    UpdateList list;
    try {
        list = parseUpdateList(getUrl(service.session, joinUrl(server.baseUrl, L"md5files.list"), cancel));
    } catch (const std::exception& e) {
        service.lastError = L"md5files.list: " + errorTextToWide(e.what());
        service.status(L"Не удалось загрузить " + service.lastError);
        return false;
    }
    if (list.empty()) {
        service.lastError = L"md5files.list пуст или не содержит корректных записей";
        service.status(service.lastError);
        return false;
    }
    const auto count = static_cast<std::int32_t>(std::min<std::size_t>(list.size(), INT32_MAX));
    service.progress(0, count);

    const std::filesystem::path client = clientFolderOf(service.settings.baseDir);
    RepairCounts counts;
    ArchiveBatch batch;
    {
        // Declared after the batch and gone before it is written: the workers
        // read its archives.
        Lookahead ahead(list, client, batch, HashAhead::workersFor(hashWorkers), cancel);
        std::int32_t position = 0;
        for (const ListEntry& entry : list) {
            if (isCancelled(cancel) || !ahead.begin()) return false;
            try {
                const FileDestination d = resolveDestination(client, entry.path);
                if (d.inArchive) {
                    checkArchiveMember(service, server, entry, d, batch, ahead, counts, cancel);
                } else {
                    checkLooseFile(service, server, entry, d, ahead, counts, cancel);
                }
            } catch (const HashingStopped&) {
                return false;
            } catch (const std::exception& e) {
                ++counts.failures;
                service.status(L"Ошибка проверки/восстановления файла " + entry.path + L": " +
                               errorTextToWide(e.what()));
            } catch (...) {
                ++counts.failures;
                service.status(L"Неизвестная ошибка проверки/восстановления файла: " + entry.path);
            }
            service.progress(++position, count);
            ahead.end();
        }
    }
    if (isCancelled(cancel)) return false;

    batch.forEachPrepared([&](std::unique_ptr<PckArchive>& archive, const std::vector<PreparedMember>& members) {
        const std::wstring archiveName = fileNameOf(platform::fsPath(archive->path));
        const auto memberCount = static_cast<std::int32_t>(members.size());
        try {
            writeAndVerifyArchive(archive, members, client, service.settings.Key1, service.settings.Key2, [](const std::filesystem::path&) {});
            counts.repaired += memberCount;
            service.status(L"Архив восстановлен и проверен: " + archiveName + L" (файлов: " + decimal(memberCount) +
                           L")");
        } catch (const std::exception& e) {
            counts.failures += memberCount;
            service.status(L"Не удалось сохранить/проверить PCK: " + errorTextToWide(e.what()));
        }
    });

    service.summaryText = L"Проверено: " + decimal(count) + L"; исправлено: " + decimal(counts.repaired) +
                          L"; ошибок: " + decimal(counts.failures) + L"; актуальны: " + decimal(counts.current) +
                          L"; изменено: " + decimal(counts.changed) + L"; отсутствовало: " + decimal(counts.missing) +
                          L".";
    service.status(service.summaryText);
    if (counts.failures > 0) {
        service.lastError = L"не удалось восстановить файлов: " + decimal(counts.failures);
        return false;
    }
    return true;
}
