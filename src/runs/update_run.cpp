#include "runs/runs.h"

#include <algorithm>
#include <map>
#include <optional>
#include <system_error>

#include "core/text.h"
#include "core/update_list.h"
#include "core/virtual_path.h"
#include "game/game_launch.h"
#include "platform/files.h"
#include "recovery/archive_recovery.h"
#include "update/archive_batch.h"
#include "update/current_check.h"
#include "update/destination.h"
#include "update/loose_commits.h"
#include "update/payload_fetch.h"
#include "update/transfer_pool.h"

namespace {

struct MergedEntry {
    std::wstring path;
    Md5Digest md5;
    std::int32_t version = 0;
    std::uint64_t ordinal = 0;
};

// Loads every list from the local version up to the server's and keeps, per
// file, its newest listing. False (with lastError) when a list fails.
bool loadMergedLists(LauncherService& service, const UpdateServer& server, std::int32_t serverVersion,
                     const CancelFlag* cancel, std::vector<MergedEntry>& records, std::uint64_t& total) {
    std::map<std::wstring, MergedEntry> merged;
    std::uint64_t ordinal = 0;
    for (std::int32_t n = service.settings.Version + 1; n <= serverVersion; ++n) {
        if (isCancelled(cancel)) return false;
        const std::wstring name = L"update" + decimal(n) + L".list";
        service.status(L"Загружаю " + name);
        UpdateList list;
        try {
            list = fetchUpdateList(service.session, server, n, cancel);
        } catch (const std::exception& e) {
            service.lastError = name + L": " + errorTextToWide(e.what());
            service.status(L"Не удалось загрузить " + service.lastError);
            return false;
        }
        if (list.empty()) service.status(name + L" пуст — изменений нет.");
        for (ListEntry& entry : list) {
            std::wstring key = asciiLower(normalizeVirtualPath(entry.path));
            merged[std::move(key)] = {std::move(entry.path), std::move(entry.md5), n, ordinal++};
        }
        total += list.size();
    }
    records.clear();
    for (auto& [key, record] : merged) records.push_back(std::move(record));
    std::sort(records.begin(), records.end(),
              [](const MergedEntry& a, const MergedEntry& b) { return a.ordinal < b.ordinal; });
    return true;
}

bool commitVersion(LauncherService& service, std::int32_t version, const std::wstring& failurePrefix) {
    try {
        saveClientVersion(service.settings, version);
        return true;
    } catch (const std::exception& e) {
        service.lastError = failurePrefix + errorTextToWide(e.what());
        service.status(L"Ошибка: " + service.lastError);
        return false;
    }
}

// A loose file whose replacement or its check failed (the log says why).
struct NotApplied {};

// One record, checked on the run's thread: nothing more to do when the file
// is current (its lines are out), else the transfer that brings it into
// `fetched`. Raises what the check raises.
std::optional<TransferPool::Work> checkRecord(LauncherService& service, const UpdateServer& server,
                                              const MergedEntry& record, const FileDestination& d,
                                              ArchiveBatch& batch, Fetched& fetched) {
    const ListEntry entry{record.path, record.md5};
    if (d.inArchive) {
        const std::wstring archiveName = fileNameOf(d.archivePath);
        PckArchive& archive = batch.archiveFor(d, service.settings.Key1, service.settings.Key2, [&] {
            service.status(L"Открываю архив для обновления: " + archiveName);
        });
        const std::vector<std::wstring> head = {L"[UPDATE:PCK]", L"version=" + decimal(record.version),
                                                L"virtual=" + record.path,
                                                L"archive=" + platform::widePath(d.archivePath),
                                                L"expected_md5=" + record.md5};
        if (memberIsCurrent(archive, record.path, record.md5)) {
            for (const std::wstring& line : head) service.logLine(line);
            service.logLine(L"actual_md5=" + record.md5);
            service.logLine(L"action=already-current");
            service.status(L"Уже актуально в " + archiveName + L": " + record.path);
            return std::nullopt;
        }
        return [&server, &fetched, head, d, entry, version = record.version](LauncherService& worker,
                                                                            const CancelFlag* stop) {
            for (const std::wstring& line : head) worker.logLine(line);
            fetched.member = stageMember(worker, server, entry, d, L"UPDATE:PCK", version, stop);
        };
    }

    const platform::PathKind kind = platform::pathKindOrThrow(platform::widePath(d.localPath), "exists");
    if (kind != platform::PathKind::Missing &&
        looseFileIsCurrent(service, L"UPDATE", record.version, entry, d.localPath)) {
        service.status(L"Уже актуально, пропускаю: " + record.path);
        return std::nullopt;
    }
    return [&server, &fetched, entry, version = record.version](LauncherService& worker, const CancelFlag* stop) {
        if (!worker.fetchFile(server, entry, L"UPDATE", version, stop, fetched.file)) throw NotApplied{};
    };
}

}  // namespace

bool runUpdate(LauncherService& service, const UpdateServer& server, std::int32_t serverVersion,
               const CancelFlag* cancel) {
    service.lastError.clear();
    service.summaryText.clear();
    if (!recoverArchivesIfNeeded(service, cancel, isProcessRunning)) return false;
    removeStagingLeftovers(clientFolderOf(service.settings.baseDir));
    if (service.settings.Version >= serverVersion) return true;

    std::vector<MergedEntry> records;
    std::uint64_t total = 0;
    if (!loadMergedLists(service, server, serverVersion, cancel, records, total)) return false;

    if (total > records.size()) {
        service.status(L"Оптимизация обновления: " + decimal(total) + L" записей сведены к " +
                       decimal(static_cast<std::uint64_t>(records.size())) +
                       L" актуальным файлам — промежуточные версии тех же файлов скачиваться не будут.");
    }
    if (records.empty()) {
        if (!commitVersion(service, serverVersion, L"не удалось зафиксировать Version: ")) return false;
        service.status(L"Обновления файлов не требуются. Локальная версия теперь " + decimal(serverVersion) + L".");
        return true;
    }

    const std::filesystem::path client = clientFolderOf(service.settings.baseDir);
    const auto count = static_cast<std::int32_t>(std::min<std::size_t>(records.size(), INT32_MAX));
    std::int32_t completed = 0;
    service.progress(0, count);
    ArchiveBatch batch;
    // What the transfers brought, by record. Members are put into the batch
    // in list order, so that an archive's bytes do not depend on which
    // download came first.
    std::map<std::size_t, Fetched> fetched;
    std::optional<std::size_t> failedAt;

    const auto fail = [&](std::size_t i, std::exception_ptr error) {
        const MergedEntry& record = records[i];
        const std::wstring where = L"update" + decimal(record.version);
        try {
            std::rethrow_exception(error);
        } catch (const NotApplied&) {
            service.lastError = where + L": не удалось применить " + record.path;
        } catch (const std::exception& e) {
            service.lastError = where + L", " + record.path + L": " + errorTextToWide(e.what());
            service.status(L"Ошибка " + service.lastError);
        } catch (...) {
            service.lastError = where + L", " + record.path + L": неизвестная ошибка";
            service.status(service.lastError);
        }
        failedAt = i;
    };
    {
        std::optional<LooseCommits> commits;
        TransferPool pool(service, service.connections, cancel,
                          [&](std::size_t i, std::exception_ptr error, TransferPool::Log log) {
                              if (failedAt) {  // the run has failed already; the rest were stopped
                                  pool.writeLog(log);
                                  return;
                              }
                              Fetched& got = fetched[i];
                              if (!error && got.file.isOpen()) {
                                  commits->add(i, {records[i].path, records[i].md5}, std::move(got.file),
                                               std::move(log));
                                  fetched.erase(i);
                                  commits->commitIfDue();
                                  return;
                              }
                              pool.writeLog(log);
                              if (error) {
                                  fail(i, error);
                                  return;
                              }
                              const FileDestination d = resolveDestination(client, records[i].path);
                              service.status(L"Подготовлено обновление " + fileNameOf(d.archivePath) + L": " +
                                             records[i].path);
                              service.progress(++completed, count);
                          });
        commits.emplace(service, pool, [&](std::size_t i, bool applied) {
            if (applied)
                service.progress(++completed, count);
            else if (!failedAt)
                fail(i, std::make_exception_ptr(NotApplied{}));
        });
        pool.onIdle([&] { commits->commitIfDue(); });
        for (std::size_t i = 0; i < records.size() && !failedAt; ++i) {
            if (isCancelled(cancel)) break;
            try {
                const FileDestination d = resolveDestination(client, records[i].path);
                std::optional<TransferPool::Work> work = checkRecord(service, server, records[i], d, batch, fetched[i]);
                if (work) {
                    pool.submit(i, std::move(*work));
                    continue;
                }
                fetched.erase(i);
                service.progress(++completed, count);
            } catch (...) {
                fetched.erase(i);
                fail(i, std::current_exception());
            }
        }
        if (failedAt) pool.stop();
        pool.drain();
        // What came before a failure or a stop is kept, as it would be had
        // it come one file at a time.
        commits->commit();
    }
    if (failedAt) {
        service.status(L"Обновление остановлено на: " + records[*failedAt].path + L". Версия не повышена.");
        return false;
    }
    if (isCancelled(cancel)) return false;
    for (auto& [i, got] : fetched) {
        if (got.member) batch.prepare(resolveDestination(client, records[i].path).archiveKey, std::move(*got.member));
    }

    try {
        batch.forEachPrepared([&](std::unique_ptr<PckArchive>& archive, const std::vector<PreparedMember>& members) {
            const std::wstring archiveName = fileNameOf(platform::fsPath(archive->path()));
            writeAndVerifyArchive(archive, members, client, service.settings.Key1, service.settings.Key2, [&](const std::filesystem::path& loose) {
                service.logLine(L"removed stale loose duplicate=" + platform::widePath(loose));
            });
            service.status(L"Архив обновлён и проверен: " + archiveName + L" (файлов: " +
                           decimal(static_cast<std::uint64_t>(members.size())) + L")");
        });
    } catch (const std::exception& e) {
        service.lastError = L"не удалось сохранить PCK: " + errorTextToWide(e.what());
        service.status(L"Ошибка: " + service.lastError);
        return false;
    }

    if (!commitVersion(service, serverVersion, L"все файлы установлены, но Version не удалось записать: ")) return false;
    service.status(L"Все обновления применены. Локальная версия теперь " + decimal(serverVersion) + L".");
    return true;
}
