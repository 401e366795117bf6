/*
 * Brings the client to the server's version in three stages: it merges the lists of the version
 * steps in between, lets a RunDriver work through the merged records, and records the new version
 * last. UpdatePolicy answers the driver: its check either finds a record current or hands back the
 * transfer to run, and its other methods count progress or keep a failure. runUpdate reads that
 * failure once the driver is gone. A run that ends early leaves the recorded version alone, so the
 * next one starts from the same lists.
 */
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

// One file as its newest list gives it. `version` is that list's number and appears in log and
// error lines; `ordinal` is the entry's place among all listings read, which the final sort goes
// by.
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
    // From local version 5 to server version 7 the names are update6.list and update7.list.
    // runUpdate returns earlier when the local version is not below the server's, so at least one
    // list is read.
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
            // One list that cannot be had ends the merge and drops the lists already read: going
            // on without it could leave out that step's files.
            outcome = Outcome::failed(name + L": " + errorTextToWide(e.what()), errorDetailOf(e));
            service.status(L"Не удалось загрузить " + outcome.error);
            return std::nullopt;
        }
        if (list.empty()) service.status(name + L" пуст — изменений нет.");
        for (ListEntry& entry : list) {
            // One file on disk, one transfer: the key folds case as the file system does.
            std::wstring key = sameFileKey(normalizeVirtualPath(entry.path));
            // A later listing replaces the earlier one whole, its place included. If list 6 names
            // a (ordinal 0) and b (1) and list 7 names a again (2), the map keeps b with 1 and a
            // with 2, and `total` is 3 against 2 records. The key is made beforehand because the
            // path is moved away here.
            merged[std::move(key)] = {std::move(entry.path), std::move(entry.md5), n, ordinal++};
        }
        total += list.size();
    }
    std::vector<MergedEntry> records;
    for (auto& [key, record] : merged) records.push_back(std::move(record));
    // The map is ordered by key, so listing order has to be restored. No two records share an
    // ordinal, so the order is fully determined.
    std::sort(records.begin(), records.end(),
              [](const MergedEntry& a, const MergedEntry& b) { return a.ordinal < b.ordinal; });
    return records;
}

// Turns a failed save into a status line and a failed Outcome instead of an exception. The prefix
// lets each caller say what was already done when the save failed.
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
        // Built before the check because both branches log it: here when the member is current,
        // otherwise by the worker just before it stages the member.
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
        // The work runs after this function has returned, so it copies the header lines,
        // destination, entry and version. `server` and `fetched` are held by reference and must
        // outlive the transfer.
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

// The update's use of its entries: the first file that fails ends the run
// (the transfers still running are stopped, wherever the failure is seen),
// and every archive is written only when all its members came.
class UpdatePolicy : public RunPolicy {
public:
    // Keeps references to the service, the server and the records, so all three must outlive the
    // policy. The total is capped at INT32_MAX because the counters are 32-bit while a vector's
    // size can be larger.
    UpdatePolicy(LauncherService& service, const UpdateServer& server, const std::vector<MergedEntry>& records)
        : service_(service),
          server_(server),
          records_(records),
          client_(clientFolderOf(service.settings.baseDir)),
          count_(static_cast<std::int32_t>(std::min<std::size_t>(records.size(), INT32_MAX))) {
        service_.progress(0, count_);
    }

    bool begin(std::size_t) override { return true; }
    std::optional<EntryTransfer> check(RunDriver& driver, std::size_t i) override {
        const FileDestination d = resolveDestination(client_, records_[i].path);
        std::optional<TransferPool::Work> work =
            checkRecord(service_, server_, records_[i], d, driver.archives(), driver.slot(i));
        if (!work) return std::nullopt;
        return EntryTransfer{{records_[i].path, records_[i].md5}, std::move(*work)};
    }
    // Progress moves here, in staged, and in committed when the file was applied; a failed entry
    // does not move it.
    void notNeeded(std::size_t) override { service_.progress(++completed_, count_); }
    void checkFailed(RunDriver& driver, std::size_t i, const std::exception_ptr& error) override {
        fail(driver, i, error);
    }
    void end(std::size_t) override {}

    void failed(RunDriver& driver, std::size_t i, const std::exception_ptr& error) override { fail(driver, i, error); }
    // A staged member counts as done although its archive is written later. A failure of that
    // write comes through archiveDone.
    void staged(std::size_t i) override {
        service_.status(L"Подготовлено обновление " +
                        fileNameOf(resolveDestination(client_, records_[i].path).archivePath) + L": " +
                        records_[i].path);
        service_.progress(++completed_, count_);
    }
    void committed(RunDriver& driver, std::size_t i, bool applied) override {
        if (applied)
            service_.progress(++completed_, count_);
        else
            fail(driver, i, nullptr);
    }

    std::wstring archiveKeyOf(std::size_t i) override { return resolveDestination(client_, records_[i].path).archiveKey; }
    // An error sets `outcome` but leaves `failedAt` empty, since an archive belongs to no single
    // entry. runUpdate tells the two kinds of failure apart by this.
    void archiveDone(const std::wstring& archiveName, std::size_t members, const std::exception_ptr& error) override {
        if (!error) {
            service_.status(L"Архив обновлён и проверен: " + archiveName + L" (файлов: " +
                            decimal(static_cast<std::uint64_t>(members)) + L")");
            return;
        }
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            outcome = Outcome::failed(L"не удалось сохранить PCK: " + errorTextToWide(e.what()), errorDetailOf(e));
            service_.status(L"Ошибка: " + outcome.error);
        }
    }
    void looseRemoved(const platform::Path& loose) override {
        service_.logLine(L"removed stale loose duplicate=" + platform::widePath(loose));
    }

    Outcome outcome;
    std::optional<std::size_t> failedAt;  // the entry whose failure ended the run

private:
    // Keeps the first failing entry only; later reports return at the guard. `failedAt` is set
    // before driver.fail(), so the guard already holds for whatever that call brings about. A null
    // `error` means the file was not applied and there is no exception to quote.
    void fail(RunDriver& driver, std::size_t i, const std::exception_ptr& error) {
        if (failedAt) return;
        const MergedEntry& record = records_[i];
        const std::wstring where = L"update" + decimal(record.version);
        if (!error) {
            outcome = Outcome::failed(where + L": не удалось применить " + record.path);
        } else {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                outcome = Outcome::failed(where + L", " + record.path + L": " + errorTextToWide(e.what()),
                                          errorDetailOf(e));
                service_.status(L"Ошибка " + outcome.error);
            } catch (...) {
                outcome = Outcome::failed(where + L", " + record.path + L": неизвестная ошибка");
                service_.status(outcome.error);
            }
        }
        failedAt = i;
        driver.fail();
    }

    LauncherService& service_;
    const UpdateServer& server_;
    const std::vector<MergedEntry>& records_;
    const platform::Path client_;
    const std::int32_t count_;
    std::int32_t completed_ = 0;
};

}  // namespace

Outcome runUpdate(LauncherService& caller, const UpdateServer& server, std::int32_t serverVersion,
                  const CancelFlag* cancel) {
    // The run's own record of its servers, whoever calls it.
    LauncherService service(caller, caller.release);
    // Recovery and the removal of staging leftovers come before the version check, so they are
    // done even when there is nothing to update. A recovery that does not end well stops the run
    // before any list is loaded.
    Outcome recovered = recoverArchivesIfNeeded(service, cancel, isProcessRunning);
    if (!recovered.ok()) return recovered;
    const platform::Path client = clientFolderOf(service.settings.baseDir);
    removeStagingLeftovers(client);
    if (service.settings.Version >= serverVersion) return {};

    std::uint64_t total = 0;
    Outcome listsFailed;
    const std::optional<std::vector<MergedEntry>> merged =
        loadMergedLists(service, server, serverVersion, cancel, total, listsFailed);
    if (!merged) return listsFailed;
    const std::vector<MergedEntry>& records = *merged;

    if (total > records.size()) {
        service.status(L"Оптимизация обновления: " + decimal(total) + L" записей сведены к " +
                       decimal(static_cast<std::uint64_t>(records.size())) +
                       L" актуальным файлам — промежуточные версии тех же файлов скачиваться не будут.");
    }
    // Every list was empty. The version is still recorded, or the next run would load the same
    // lists again.
    if (records.empty()) {
        const Outcome committed = commitVersion(service, serverVersion, L"не удалось зафиксировать Version: ");
        if (!committed.ok()) return committed;
        service.status(L"Обновления файлов не требуются. Локальная версия теперь " + decimal(serverVersion) + L".");
        return {};
    }

    // Declared outside the driver's block so that it outlives the driver that calls it and still
    // holds the results for the checks below.
    UpdatePolicy policy(service, server, records);
    bool archivesWritten = false;
    {
        RunDriver driver(service, cancel, policy);
        driver.drive(records.size());
        try {
            archivesWritten = driver.finish(true);
        } catch (const std::exception& e) {
            // Staging the members into the batch failed before any archive was written.
            policy.outcome =
                Outcome::failed(L"не удалось сохранить PCK: " + errorTextToWide(e.what()), errorDetailOf(e));
            service.status(L"Ошибка: " + policy.outcome.error);
        }
    }
    // The order matters: first a record's failure, then one from saving archives. Only when
    // neither was kept is a false `archivesWritten` taken as a stop.
    if (policy.failedAt) {
        service.status(L"Обновление остановлено на: " + records[*policy.failedAt].path + L". Версия не повышена.");
        return policy.outcome;
    }
    if (!policy.outcome.ok()) return policy.outcome;
    if (!archivesWritten) return Outcome::cancelled();

    // Comes last, when files and archives are in place. If this save fails they stay installed,
    // and the next run reads the same lists but need not fetch what it finds current.
    const Outcome committed =
        commitVersion(service, serverVersion, L"все файлы установлены, но Version не удалось записать: ");
    if (!committed.ok()) return committed;
    service.status(L"Все обновления применены. Локальная версия теперь " + decimal(serverVersion) + L".");
    return {};
}
