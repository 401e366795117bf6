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
#include "runs/lookahead.h"
#include "runs/run_driver.h"
#include "runs/runs.h"
#include "update/archive_batch.h"
#include "update/current_check.h"
#include "update/destination.h"
#include "update/loose_commits.h"
#include "update/mirror_failover.h"
#include "update/payload_fetch.h"
#include "update/transfer_pool.h"

namespace {

struct RepairCounts {
    std::int32_t current = 0, repaired = 0, failures = 0, changed = 0, missing = 0;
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

// Points the policy at the window for as long as the window lives.
struct AheadInUse {
    AheadInUse(Lookahead*& slot, Lookahead& window) : slot_(slot) { slot_ = &window; }
    ~AheadInUse() { slot_ = nullptr; }
    AheadInUse(const AheadInUse&) = delete;
    AheadInUse& operator=(const AheadInUse&) = delete;

private:
    Lookahead*& slot_;
};

// The repair's use of its entries: every entry is counted (current,
// changed, missing, repaired, failed) for the summary, none ends the run,
// and a later entry for a file being repaired waits until it is in place.
class RepairPolicy : public RunPolicy {
public:
    RepairPolicy(LauncherService& service, const UpdateServer& server, const UpdateList& list)
        : service_(service),
          server_(server),
          list_(list),
          client_(clientFolderOf(service.settings.baseDir)),
          count_(static_cast<std::int32_t>(std::min<std::size_t>(list.size(), INT32_MAX))) {
        service_.progress(0, count_);
    }

    std::int32_t count() const { return count_; }

    bool begin(std::size_t) override { return !stopped_ && ahead->begin(); }
    std::optional<EntryTransfer> check(RunDriver& driver, std::size_t i) override {
        const ListEntry& entry = list_[i];
        const FileDestination d = resolveDestination(client_, entry.path);
        std::optional<TransferPool::Work> work;
        if (d.inArchive) {
            work = checkArchiveMember(service_, server_, entry, d, driver.archives(), *ahead, counts, driver.slot(i),
                                      stopped_);
        } else {
            std::wstring file = fileKeyOf(d);
            if (filesReplacing_.count(file) != 0) driver.settle();
            work = checkLooseFile(service_, server_, entry, d, *ahead, counts, driver.slot(i), stopped_);
            if (work) {
                ++filesReplacing_[file];
                ahead->hold(file);
                replacing_.emplace(i, std::move(file));
            }
        }
        // A stopped hash ends the run at this entry, which counts as nothing.
        if (stopped_) throwCancelled();
        if (!work) return std::nullopt;
        return EntryTransfer{entry, std::move(*work)};
    }
    void notNeeded(std::size_t) override { service_.progress(++completed_, count_); }
    void checkFailed(RunDriver&, std::size_t i, const std::exception_ptr& error) override {
        if (isStop(error)) {
            stopped_ = true;
            return;
        }
        ++counts.failures;
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            service_.status(L"Ошибка проверки/восстановления файла " + list_[i].path + L": " +
                            errorTextToWide(e.what()));
        } catch (...) {
            service_.status(L"Неизвестная ошибка проверки/восстановления файла: " + list_[i].path);
        }
        service_.progress(++completed_, count_);
    }
    // Its file, if it is being repaired, stays held until replaced().
    void end(std::size_t) override {
        if (!stopped_) ahead->end();
    }

    void failed(RunDriver&, std::size_t i, const std::exception_ptr& error) override {
        // Stopped by the player: the run ends without a summary, and the
        // transfers it stopped are no failures to report one by one.
        if (isStop(error)) return;
        ++counts.failures;
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            service_.status(L"Не удалось восстановить " + list_[i].path +
                            (replacing_.count(i) != 0 ? L": " : L" в PCK: ") + errorTextToWide(e.what()));
        } catch (...) {
            service_.status(L"Неизвестная ошибка проверки/восстановления файла: " + list_[i].path);
        }
        replaced(i);
        service_.progress(++completed_, count_);
    }
    void staged(std::size_t) override { service_.progress(++completed_, count_); }
    void committed(RunDriver&, std::size_t i, bool applied) override {
        if (applied) {
            ++counts.repaired;
        } else {
            ++counts.failures;
            service_.status(L"Не удалось восстановить: " + list_[i].path);
        }
        replaced(i);
        service_.progress(++completed_, count_);
    }

    std::wstring archiveKeyOf(std::size_t i) override { return resolveDestination(client_, list_[i].path).archiveKey; }
    void archiveDone(const std::wstring& archiveName, std::size_t members, const std::exception_ptr& error) override {
        const auto memberCount = static_cast<std::int32_t>(members);
        if (!error) {
            counts.repaired += memberCount;
            service_.status(L"Архив восстановлен и проверен: " + archiveName + L" (файлов: " + decimal(memberCount) +
                            L")");
            return;
        }
        counts.failures += memberCount;
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            service_.status(L"Не удалось сохранить/проверить PCK: " + errorTextToWide(e.what()));
        }
    }
    void looseRemoved(const platform::Path&) override {}

    RepairCounts counts;
    Lookahead* ahead = nullptr;  // while the entries are checked

private:
    // The loose file of entry `i` is in place (or its repair failed).
    void replaced(std::size_t i) {
        const auto entry = replacing_.find(i);
        if (entry == replacing_.end()) return;
        const auto file = filesReplacing_.find(entry->second);
        if (--file->second == 0) filesReplacing_.erase(file);
        if (ahead) ahead->replaced(entry->second);
        replacing_.erase(entry);
    }

    LauncherService& service_;
    const UpdateServer& server_;
    const UpdateList& list_;
    const platform::Path client_;
    const std::int32_t count_;
    std::int32_t completed_ = 0;
    bool stopped_ = false;
    // The loose files being repaired, by entry, with how many repairs each
    // has under way: a later entry for the same file waits until they are
    // in place, as it would one file at a time.
    std::map<std::size_t, std::wstring> replacing_;
    std::unordered_map<std::wstring, int> filesReplacing_;
};

}  // namespace

Outcome runRepair(LauncherService& caller, const UpdateServer& server, const CancelFlag* cancel, unsigned hashWorkers) {
    // The run's own record of its servers, whoever calls it.
    LauncherService service(caller, caller.release);
    Outcome recovered = recoverArchivesIfNeeded(service, cancel, isProcessRunning);
    if (!recovered.ok()) return recovered;
    const platform::Path client = clientFolderOf(service.settings.baseDir);
    removeStagingLeftovers(client);

    service.status(L"Загружаю md5files.list (проверка и автоматическое восстановление)");
    UpdateList list;
    try {
        fetchMirrorFile(service, listCandidates(service, server), L"md5files.list", L"list", cancel,
                        [&list](const Bytes& body) { list = parseUpdateList(body); });
    } catch (const std::exception& e) {
        Outcome failed = Outcome::failed(L"md5files.list: " + errorTextToWide(e.what()), errorDetailOf(e));
        service.status(L"Не удалось загрузить " + failed.error);
        return failed;
    }
    if (list.empty()) {
        Outcome failed = Outcome::failed(L"md5files.list пуст или не содержит корректных записей");
        service.status(failed.error);
        return failed;
    }
    RepairPolicy policy(service, server, list);
    RunDriver driver(service, cancel, policy);
    bool checkedAll = false;
    {
        // The hashing ahead reads the archives: it is gone before they are
        // written, and before the driver whatever way this block is left.
        Lookahead window(list, client, driver.archives(), HashAhead::workersFor(hashWorkers), cancel);
        const AheadInUse inUse(policy.ahead, window);
        checkedAll = driver.drive(list.size());
        // A stop drops what was not yet in place; otherwise every repair is
        // settled while the window can still hear of it.
        if (checkedAll) driver.settle();
    }
    if (!checkedAll) return Outcome::cancelled();
    if (!driver.finish(false)) return Outcome::cancelled();

    const RepairCounts& counts = policy.counts;
    Outcome outcome;
    outcome.summary = L"Проверено: " + decimal(policy.count()) + L"; исправлено: " + decimal(counts.repaired) +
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
