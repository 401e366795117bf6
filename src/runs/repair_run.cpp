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

    // The front entry is reported: the window moves on by one. `replacing`:
    // its file is still being repaired, so later entries for it wait for
    // their turn until replaced() says it is in place.
    void end(bool replacing) {
        Slot& slot = slots.front();
        // Its file is not read behind the run's back once the run moves on.
        if (slot.submitted && !slot.result) pool.take(first);
        if (!replacing) replaced(slot.fileKey);
        slots.pop_front();
        ++first;
        fill();
    }

    void replaced(const std::wstring& fileKey) {
        const auto key = fileKeys.find(fileKey);
        if (--key->second == 0) fileKeys.erase(key);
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

// A loose file whose download could not be stored (the log says why).
struct NotStored {};

// Each check below counts and reports an entry and gives the transfer that
// repairs it, if it needs one; the transfer leaves its download in `fetched`.
std::optional<TransferPool::Work> checkArchiveMember(LauncherService& service, const UpdateServer& server,
                                                     const ListEntry& entry, const FileDestination& d,
                                                     ArchiveBatch& batch, Lookahead& ahead, RepairCounts& counts,
                                                     Fetched& fetched) {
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
                                                 RepairCounts& counts, Fetched& fetched) {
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
            return std::nullopt;
        }
        ++counts.changed;
        service.logLine(L"[REPAIR] changed " + entry.path);
        service.status(L"Отличается — скачиваю заново: " + entry.path);
    }
    return [&server, &fetched, entry, version](LauncherService& worker, const CancelFlag* stop) {
        if (!worker.fetchFile(server, entry, L"REPAIR", version, stop, fetched.file)) throw NotStored{};
    };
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
    // What the transfers brought, by entry; members go into their archives
    // in list order, whichever download finished first.
    std::map<std::size_t, Fetched> fetched;
    {
        std::int32_t completed = 0;
        // Declared after the batch and gone before it is written: the workers
        // read its archives.
        std::optional<Lookahead> ahead;
        // The loose files being repaired, by entry, with how many repairs
        // each has under way: a later entry for the same file waits until
        // they are in place, as it would one file at a time.
        std::map<std::size_t, std::wstring> replacing;
        std::unordered_map<std::wstring, int> filesReplacing;
        const auto replaced = [&](std::size_t i) {
            const auto entry = replacing.find(i);
            if (entry == replacing.end()) return;
            const auto file = filesReplacing.find(entry->second);
            if (--file->second == 0) filesReplacing.erase(file);
            ahead->replaced(entry->second);
            replacing.erase(entry);
        };
        std::optional<LooseCommits> commits;
        TransferPool pool(service, service.connections, cancel,
                          [&](std::size_t i, std::exception_ptr error, TransferPool::Log log) {
                              Fetched& got = fetched[i];
                              if (!error && got.file.isOpen()) {
                                  commits->add(i, list[i], std::move(got.file), std::move(log));
                                  fetched.erase(i);
                                  commits->commitIfDue();
                                  return;
                              }
                              pool.writeLog(log);
                              // Stopped by the player: the run ends without a summary, and the
                              // transfers it stopped are no failures to report one by one.
                              if (error && isCancelled(cancel)) return;
                              if (error) {
                                  ++counts.failures;
                                  try {
                                      std::rethrow_exception(error);
                                  } catch (const NotStored&) {
                                      service.status(L"Не удалось восстановить: " + list[i].path);
                                  } catch (const std::exception& e) {
                                      service.status(L"Не удалось восстановить " + list[i].path +
                                                     (replacing.count(i) != 0 ? L": " : L" в PCK: ") +
                                                     errorTextToWide(e.what()));
                                  } catch (...) {
                                      service.status(L"Неизвестная ошибка проверки/восстановления файла: " +
                                                     list[i].path);
                                  }
                                  fetched.erase(i);
                                  replaced(i);
                              }
                              service.progress(++completed, count);
                          });
        commits.emplace(service, pool, [&](std::size_t i, bool applied) {
            if (applied) {
                ++counts.repaired;
            } else {
                ++counts.failures;
                service.status(L"Не удалось восстановить: " + list[i].path);
            }
            replaced(i);
            service.progress(++completed, count);
        });
        pool.onIdle([&] { commits->commitIfDue(); });
        ahead.emplace(list, client, batch, HashAhead::workersFor(hashWorkers), cancel);
        for (std::size_t i = 0; i < list.size(); ++i) {
            const ListEntry& entry = list[i];
            if (isCancelled(cancel) || !ahead->begin()) return false;
            bool submitted = false, replacingFile = false;
            try {
                const FileDestination d = resolveDestination(client, entry.path);
                std::optional<TransferPool::Work> work;
                if (d.inArchive) {
                    work = checkArchiveMember(service, server, entry, d, batch, *ahead, counts, fetched[i]);
                } else {
                    std::wstring file = sameFileKey(d.localPath);
                    if (filesReplacing.count(file) != 0) {
                        pool.drain();
                        commits->commit();
                    }
                    work = checkLooseFile(service, server, entry, d, *ahead, counts, fetched[i]);
                    if (work) {
                        ++filesReplacing[file];
                        replacing.emplace(i, std::move(file));
                        replacingFile = true;
                    }
                }
                if (work) {
                    pool.submit(i, std::move(*work));
                    submitted = true;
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
            if (!submitted) {
                fetched.erase(i);
                service.progress(++completed, count);
            }
            // Its file is released by replaced(), which may already have run.
            ahead->end(replacingFile);
        }
        pool.drain();
        commits->commit();
    }
    if (isCancelled(cancel)) return false;
    for (auto& [i, got] : fetched) {
        if (got.member) batch.prepare(resolveDestination(client, list[i].path).archiveKey, std::move(*got.member));
    }

    batch.forEachPrepared([&](std::unique_ptr<PckArchive>& archive, const std::vector<PreparedMember>& members) {
        const std::wstring archiveName = fileNameOf(platform::fsPath(archive->path()));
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
