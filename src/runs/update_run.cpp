#include "runs/runs.h"

#include <algorithm>
#include <map>
#include <optional>
#include <system_error>

#include "core/text.h"
#include "core/update_list.h"
#include "core/url.h"
#include "core/virtual_path.h"
#include "game/game_launch.h"
#include "platform/files.h"
#include "recovery/archive_recovery.h"
#include "runs/run_driver.h"
#include "update/current_check.h"
#include "update/destination.h"
#include "update/mirror_failover.h"
#include "update/payload_fetch.h"

namespace {

struct MergedEntry {
    std::wstring path;
    Md5Digest md5;
    std::int32_t version = 0;
    std::uint64_t ordinal = 0;
};

// Every list from the local version up to the server's, each file in its
// newest listing, in the order of that listing; `total` counts every
// listing. Nothing (with the failure in `outcome`) when a list fails.
std::optional<std::vector<MergedEntry>> loadMergedLists(LauncherService& service, const UpdateServer& server,
                                                        std::int32_t serverVersion, const CancelFlag* cancel,
                                                        std::uint64_t& total, Outcome& outcome) {
    std::map<std::wstring, MergedEntry> merged;
    std::uint64_t ordinal = 0;
    for (std::int32_t n = service.settings.Version + 1; n <= serverVersion; ++n) {
        if (isCancelled(cancel)) {
            outcome = Outcome::cancelled();
            return std::nullopt;
        }
        const std::wstring name = L"update" + decimal(n) + L".list";
        service.status(L"Загружаю " + name);
        UpdateList list;
        try {
            // A list that does not read is that server's failure.
            fetchMirrorFile(service, listCandidates(service, server), name, L"list", cancel,
                            [&list](const Bytes& body) { list = parseUpdateList(body); });
        } catch (const std::exception& e) {
            outcome = Outcome::failed(name + L": " + errorTextToWide(e.what()), errorDetailOf(e));
            service.status(L"Не удалось загрузить " + outcome.error);
            return std::nullopt;
        }
        if (list.empty()) service.status(name + L" пуст — изменений нет.");
        for (ListEntry& entry : list) {
            // One file on disk, one transfer: the key folds case as the file system does.
            std::wstring key = sameFileKey(normalizeVirtualPath(entry.path));
            merged[std::move(key)] = {std::move(entry.path), std::move(entry.md5), n, ordinal++};
        }
        total += list.size();
    }
    std::vector<MergedEntry> records;
    for (auto& [key, record] : merged) records.push_back(std::move(record));
    std::sort(records.begin(), records.end(),
              [](const MergedEntry& a, const MergedEntry& b) { return a.ordinal < b.ordinal; });
    return records;
}

Outcome commitVersion(LauncherService& service, std::int32_t version, const std::wstring& failurePrefix) {
    try {
        saveClientVersion(service.settings, version);
        return {};
    } catch (const std::exception& e) {
        Outcome failed = Outcome::failed(failurePrefix + errorTextToWide(e.what()), errorDetailOf(e));
        service.status(L"Ошибка: " + failed.error);
        return failed;
    }
}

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
        // A payload that cannot be stored leaves no file: the driver reports it as not applied.
        worker.fetchFile(server, entry, L"UPDATE", version, stop, fetched.file);
    };
}

}  // namespace

Outcome runUpdate(LauncherService& caller, const UpdateServer& server, std::int32_t serverVersion,
                  const CancelFlag* cancel) {
    // The run's own record of its servers, whoever calls it.
    LauncherService service(caller, caller.release);
    Outcome recovered = recoverArchivesIfNeeded(service, cancel, isProcessRunning);
    if (!recovered.ok()) return recovered;
    const platform::Path client = clientFolderOf(service.settings.baseDir);
    removeStagingLeftovers(client);
    if (service.settings.Version >= serverVersion) return {};

    std::uint64_t total = 0;
    Outcome outcome;
    const std::optional<std::vector<MergedEntry>> merged =
        loadMergedLists(service, server, serverVersion, cancel, total, outcome);
    if (!merged) return outcome;
    const std::vector<MergedEntry>& records = *merged;

    if (total > records.size()) {
        service.status(L"Оптимизация обновления: " + decimal(total) + L" записей сведены к " +
                       decimal(static_cast<std::uint64_t>(records.size())) +
                       L" актуальным файлам — промежуточные версии тех же файлов скачиваться не будут.");
    }
    if (records.empty()) {
        outcome = commitVersion(service, serverVersion, L"не удалось зафиксировать Version: ");
        if (!outcome.ok()) return outcome;
        service.status(L"Обновления файлов не требуются. Локальная версия теперь " + decimal(serverVersion) + L".");
        return {};
    }

    const auto count = static_cast<std::int32_t>(std::min<std::size_t>(records.size(), INT32_MAX));
    std::int32_t completed = 0;
    service.progress(0, count);
    std::optional<std::size_t> failedAt;

    // The first file that fails ends the run: the transfers still running
    // are stopped, wherever the failure is seen.
    std::optional<RunDriver> driver;
    const auto fail = [&](std::size_t i, const std::exception_ptr& error) {
        if (failedAt) return;
        const MergedEntry& record = records[i];
        const std::wstring where = L"update" + decimal(record.version);
        if (!error) {
            outcome = Outcome::failed(where + L": не удалось применить " + record.path);
        } else {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                outcome = Outcome::failed(where + L", " + record.path + L": " + errorTextToWide(e.what()),
                                          errorDetailOf(e));
                service.status(L"Ошибка " + outcome.error);
            } catch (...) {
                outcome = Outcome::failed(where + L", " + record.path + L": неизвестная ошибка");
                service.status(outcome.error);
            }
        }
        failedAt = i;
        driver->fail();
    };
    RunDriver::Policy policy;
    policy.failed = fail;
    policy.staged = [&](std::size_t i) {
        service.status(L"Подготовлено обновление " +
                       fileNameOf(resolveDestination(client, records[i].path).archivePath) + L": " + records[i].path);
        service.progress(++completed, count);
    };
    policy.committed = [&](std::size_t i, bool applied) {
        if (applied)
            service.progress(++completed, count);
        else
            fail(i, nullptr);
    };
    driver.emplace(service, cancel, std::move(policy));

    for (std::size_t i = 0; i < records.size() && !failedAt; ++i) {
        if (isCancelled(cancel)) break;
        try {
            const FileDestination d = resolveDestination(client, records[i].path);
            std::optional<TransferPool::Work> work =
                checkRecord(service, server, records[i], d, driver->archives(), driver->slot(i));
            if (work) {
                driver->submit(i, {records[i].path, records[i].md5}, std::move(*work));
                continue;
            }
            driver->skip(i);
            service.progress(++completed, count);
        } catch (...) {
            driver->skip(i);
            fail(i, std::current_exception());
        }
    }

    bool archivesWritten = false;
    try {
        archivesWritten = driver->finish(
            [&](std::size_t i) { return resolveDestination(client, records[i].path).archiveKey; }, true,
            [&](const std::wstring& archiveName, std::size_t members, const std::exception_ptr& error) {
                if (!error) {
                    service.status(L"Архив обновлён и проверен: " + archiveName + L" (файлов: " +
                                   decimal(static_cast<std::uint64_t>(members)) + L")");
                    return;
                }
                try {
                    std::rethrow_exception(error);
                } catch (const std::exception& e) {
                    outcome =
                        Outcome::failed(L"не удалось сохранить PCK: " + errorTextToWide(e.what()), errorDetailOf(e));
                    service.status(L"Ошибка: " + outcome.error);
                }
            },
            [&](const platform::Path& loose) {
                service.logLine(L"removed stale loose duplicate=" + platform::widePath(loose));
            });
    } catch (const std::exception& e) {
        // Staging the members into the batch failed before any archive was written.
        outcome = Outcome::failed(L"не удалось сохранить PCK: " + errorTextToWide(e.what()), errorDetailOf(e));
        service.status(L"Ошибка: " + outcome.error);
    }
    driver.reset();
    if (failedAt) {
        service.status(L"Обновление остановлено на: " + records[*failedAt].path + L". Версия не повышена.");
        return outcome;
    }
    if (!outcome.ok()) return outcome;
    if (!archivesWritten) return Outcome::cancelled();

    outcome = commitVersion(service, serverVersion, L"все файлы установлены, но Version не удалось записать: ");
    if (!outcome.ok()) return outcome;
    service.status(L"Все обновления применены. Локальная версия теперь " + decimal(serverVersion) + L".");
    return {};
}
