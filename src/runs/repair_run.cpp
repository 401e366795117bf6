#include <algorithm>
#include <deque>
#include <map>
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
#include "runs/run_driver.h"
#include "runs/runs.h"
#include "update/archive_batch.h"
#include "update/current_check.h"
#include "update/destination.h"
#include "update/loose_commits.h"
#include "update/payload_fetch.h"
#include "update/transfer_pool.h"

namespace {

struct RepairCounts {
    std::int32_t current = 0, repaired = 0, failures = 0, changed = 0, missing = 0;
};

// Entries hashed ahead of the one being reported, per worker: enough to keep
// the workers busy while the run downloads; each costs only its digest.
constexpr std::size_t kAheadPerWorker = 8;

std::wstring fileKeyOf(const FileDestination& d) { return sameFileKey(platform::widePath(d.localPath)); }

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
    // archive, for a member, is open); no digest when unreadable, and
    // `stopped` when the hash was stopped.
    HashAhead::Result digest(const FileDestination& d, PckArchive* archive) {
        const Slot& slot = slots.front();
        if (slot.result && slot.predicted && sameDestination(*slot.predicted, d)) return *slot.result;
        return pool.runHere(hashJob(d, archive, list[first].path));
    }

    // The archive of `key` is open: its members in the window can start.
    void archiveOpened(const std::wstring& key) {
        for (std::size_t i = 1; i < slots.size(); ++i)
            if (slots[i].predicted && slots[i].predicted->inArchive && slots[i].predicted->archiveKey == key)
                start(first + i, slots[i]);
    }

    // The front entry is reported: the window moves on by one.
    // `replacing`: the key of its file, which is still being repaired, so
    // later entries for it wait for their turn until replaced() says it is
    // in place. That key is the one the run found at the entry's turn,
    // which need not be the one the window predicted.
    void end(const std::wstring* replacing) {
        Slot& slot = slots.front();
        // Its file is not read behind the run's back once the run moves on.
        if (slot.submitted && !slot.result) pool.take(first);
        const std::wstring predictedKey = std::move(slot.fileKey);
        slots.pop_front();
        ++first;
        replaced(predictedKey);
        if (replacing != nullptr) hold(*replacing);
        fill();
    }

    void replaced(const std::wstring& fileKey) {
        const auto key = fileKeys.find(fileKey);
        if (key != fileKeys.end() && --key->second == 0) fileKeys.erase(key);
    }

private:
    // `fileKey` is being replaced: no entry in the window reads that loose
    // file before its turn, and what was read of it already is dropped.
    void hold(const std::wstring& fileKey) {
        ++fileKeys[fileKey];
        for (std::size_t i = 0; i < slots.size(); ++i) {
            Slot& slot = slots[i];
            if (slot.fileKey != fileKey || (slot.predicted && slot.predicted->inArchive)) continue;
            slot.behindSameFile = true;
            if (slot.submitted && !slot.result) pool.take(first + i);
            slot.submitted = false;
            slot.result.reset();
        }
    }

    void fill() {
        while (first + slots.size() < list.size() && slots.size() < window) {
            const std::size_t position = first + slots.size();
            Slot slot;
            try {
                slot.predicted = resolveDestination(client, list[position].path);
                slot.fileKey = fileKeyOf(*slot.predicted);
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

// Each check below counts and reports an entry and gives the transfer that
// repairs it, if it needs one; the transfer leaves its download in `fetched`.
std::optional<TransferPool::Work> checkArchiveMember(LauncherService& service, const UpdateServer& server,
                                                     const ListEntry& entry, const FileDestination& d,
                                                     ArchiveBatch& batch, Lookahead& ahead, RepairCounts& counts,
                                                     Fetched& fetched, bool& stopped) {
    const std::wstring archiveName = fileNameOf(d.archivePath);
    bool opened = false;
    PckArchive& archive = batch.archiveFor(d, service.settings.Key1, service.settings.Key2, [&] {
        service.status(L"Открываю архив для проверки: " + archiveName);
        opened = true;
    });
    if (opened) ahead.archiveOpened(d.archiveKey);
    const HashAhead::Result found = ahead.digest(d, &archive);
    if (found.stopped) {
        stopped = true;
        return std::nullopt;
    }
    if (found.md5 && sameMd5(*found.md5, entry.md5)) {
        ++counts.current;
        service.logLine(L"[REPAIR:PCK] current " + entry.path);
        return std::nullopt;
    }
    if (archive.find(entry.path) != nullptr) {
        ++counts.changed;
        service.status(L"Отличается в " + archiveName + L" — восстанавливаю: " + entry.path);
    } else {
        ++counts.missing;
        service.status(L"Отсутствует в " + archiveName + L" — добавляю: " + entry.path);
    }
    return [&server, &fetched, entry, d, version = service.settings.Version](LauncherService& worker,
                                                                            const CancelFlag* stop) {
        fetched.member = stageMember(worker, server, entry, d, L"REPAIR:PCK", version, stop);
    };
}

std::optional<TransferPool::Work> checkLooseFile(LauncherService& service, const UpdateServer& server,
                                                 const ListEntry& entry, const FileDestination& d, Lookahead& ahead,
                                                 RepairCounts& counts, Fetched& fetched, bool& stopped) {
    const std::int32_t version = service.settings.Version;
    const platform::PathKind kind = platform::pathKindOrThrow(platform::widePath(d.localPath), "exists");
    if (kind == platform::PathKind::Missing) {
        ++counts.missing;
        service.logLine(L"[REPAIR] missing " + entry.path);
        service.status(L"Отсутствует — скачиваю: " + entry.path);
    } else {
        const HashAhead::Result found = ahead.digest(d, nullptr);
        if (found.stopped) {
            stopped = true;
            return std::nullopt;
        }
        if (found.md5 && sameMd5(*found.md5, entry.md5)) {
            logAlreadyCurrent(service, L"REPAIR", version, entry, d.localPath);
            ++counts.current;
            return std::nullopt;
        }
        ++counts.changed;
        service.logLine(L"[REPAIR] changed " + entry.path);
        service.status(L"Отличается — скачиваю заново: " + entry.path);
    }
    return [&server, &fetched, entry, version](LauncherService& worker, const CancelFlag* stop) {
        // A payload that cannot be stored leaves no file: the driver reports it as not repaired.
        worker.fetchFile(server, entry, L"REPAIR", version, stop, fetched.file);
    };
}

}  // namespace

Outcome runRepair(LauncherService& service, const UpdateServer& server, const CancelFlag* cancel, unsigned hashWorkers) {
    Outcome recovered = recoverArchivesIfNeeded(service, cancel, isProcessRunning);
    if (!recovered.ok()) return recovered;
    const std::filesystem::path client = clientFolderOf(service.settings.baseDir);
    removeStagingLeftovers(client);

    service.status(L"Загружаю md5files.list (проверка и автоматическое восстановление)");
    UpdateList list;
    try {
        list = parseUpdateList(getUrl(service.session, joinUrl(server.baseUrl, L"md5files.list"), cancel));
    } catch (const std::exception& e) {
        Outcome failed = Outcome::failed(L"md5files.list: " + errorTextToWide(e.what()));
        service.status(L"Не удалось загрузить " + failed.error);
        return failed;
    }
    if (list.empty()) {
        Outcome failed = Outcome::failed(L"md5files.list пуст или не содержит корректных записей");
        service.status(failed.error);
        return failed;
    }
    const auto count = static_cast<std::int32_t>(std::min<std::size_t>(list.size(), INT32_MAX));
    service.progress(0, count);

    RepairCounts counts;
    std::int32_t completed = 0;
    // The loose files being repaired, by entry, with how many repairs each
    // has under way: a later entry for the same file waits until they are
    // in place, as it would one file at a time.
    std::map<std::size_t, std::wstring> replacing;
    std::unordered_map<std::wstring, int> filesReplacing;
    Lookahead* ahead = nullptr;  // while the entries are checked
    const auto replaced = [&](std::size_t i) {
        const auto entry = replacing.find(i);
        if (entry == replacing.end()) return;
        const auto file = filesReplacing.find(entry->second);
        if (--file->second == 0) filesReplacing.erase(file);
        if (ahead) ahead->replaced(entry->second);
        replacing.erase(entry);
    };

    RunDriver::Policy policy;
    policy.failed = [&](std::size_t i, const std::exception_ptr& error) {
        // Stopped by the player: the run ends without a summary, and the
        // transfers it stopped are no failures to report one by one.
        if (isCancelled(cancel)) return;
        ++counts.failures;
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            service.status(L"Не удалось восстановить " + list[i].path +
                           (replacing.count(i) != 0 ? L": " : L" в PCK: ") + errorTextToWide(e.what()));
        } catch (...) {
            service.status(L"Неизвестная ошибка проверки/восстановления файла: " + list[i].path);
        }
        replaced(i);
        service.progress(++completed, count);
    };
    policy.staged = [&](std::size_t) { service.progress(++completed, count); };
    policy.committed = [&](std::size_t i, bool applied) {
        if (applied) {
            ++counts.repaired;
        } else {
            ++counts.failures;
            service.status(L"Не удалось восстановить: " + list[i].path);
        }
        replaced(i);
        service.progress(++completed, count);
    };
    RunDriver driver(service, cancel, std::move(policy));

    bool stopped = false;
    {
    // The hashing ahead reads the archives: it is gone before they are
    // written, and before the driver whatever way this block is left.
    Lookahead window(list, client, driver.archives(), HashAhead::workersFor(hashWorkers), cancel);
    ahead = &window;
    for (std::size_t i = 0; i < list.size() && !stopped; ++i) {
        const ListEntry& entry = list[i];
        if (isCancelled(cancel) || !ahead->begin()) {
            stopped = true;
            break;
        }
        bool submitted = false;
        std::optional<std::wstring> replacingFile;
        try {
            const FileDestination d = resolveDestination(client, entry.path);
            std::optional<TransferPool::Work> work;
            if (d.inArchive) {
                work = checkArchiveMember(service, server, entry, d, driver.archives(), *ahead, counts,
                                          driver.slot(i), stopped);
            } else {
                std::wstring file = fileKeyOf(d);
                if (filesReplacing.count(file) != 0) driver.settle();
                work = checkLooseFile(service, server, entry, d, *ahead, counts, driver.slot(i), stopped);
                if (work) {
                    ++filesReplacing[file];
                    replacing.emplace(i, file);
                    replacingFile = std::move(file);
                }
            }
            if (work) {
                driver.submit(i, entry, std::move(*work));
                submitted = true;
            }
        } catch (const std::exception& e) {
            ++counts.failures;
            service.status(L"Ошибка проверки/восстановления файла " + entry.path + L": " + errorTextToWide(e.what()));
        } catch (...) {
            ++counts.failures;
            service.status(L"Неизвестная ошибка проверки/восстановления файла: " + entry.path);
        }
        if (stopped) break;
        if (!submitted) {
            driver.skip(i);
            service.progress(++completed, count);
        }
        // Its file is released by replaced(), which may already have run.
        ahead->end(replacingFile && replacing.count(i) != 0 ? &*replacingFile : nullptr);
    }
    // A stop drops what was not yet in place; otherwise every repair is
    // settled while the window can still hear of it.
    if (!stopped) driver.settle();
    ahead = nullptr;
    }
    if (stopped) return Outcome::cancelled();

    const bool complete = driver.finish(
        [&](std::size_t i) { return resolveDestination(client, list[i].path).archiveKey; }, false,
        [&](const std::wstring& archiveName, std::size_t members, const std::exception_ptr& error) {
            const auto memberCount = static_cast<std::int32_t>(members);
            if (!error) {
                counts.repaired += memberCount;
                service.status(L"Архив восстановлен и проверен: " + archiveName + L" (файлов: " +
                               decimal(memberCount) + L")");
                return;
            }
            counts.failures += memberCount;
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                service.status(L"Не удалось сохранить/проверить PCK: " + errorTextToWide(e.what()));
            }
        },
        [](const std::filesystem::path&) {});
    if (!complete) return Outcome::cancelled();

    Outcome outcome;
    outcome.summary = L"Проверено: " + decimal(count) + L"; исправлено: " + decimal(counts.repaired) +
                      L"; ошибок: " + decimal(counts.failures) + L"; актуальны: " + decimal(counts.current) +
                      L"; изменено: " + decimal(counts.changed) + L"; отсутствовало: " + decimal(counts.missing) +
                      L".";
    service.status(outcome.summary);
    if (counts.failures > 0) {
        outcome.result = OperationResult::Failed;
        outcome.error = L"не удалось восстановить файлов: " + decimal(counts.failures);
    }
    return outcome;
}
