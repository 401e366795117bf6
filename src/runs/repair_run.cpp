#include <algorithm>
#include <system_error>

#include "core/http.h"
#include "core/text.h"
#include "core/update_list.h"
#include "core/url.h"
#include "game/game_launch.h"
#include "platform/files.h"
#include "recovery/archive_recovery.h"
#include "runs/runs.h"
#include "update/archive_batch.h"
#include "update/current_check.h"
#include "update/destination.h"
#include "update/payload_fetch.h"

namespace {

struct RepairCounts {
    std::int32_t current = 0, repaired = 0, failures = 0, changed = 0, missing = 0;
};

void checkArchiveMember(LauncherService& service, const UpdateServer& server, const ListEntry& entry,
                        const FileDestination& d, ArchiveBatch& batch, RepairCounts& counts, const CancelFlag* cancel) {
    const std::wstring archiveName = fileNameOf(d.archivePath);
    PckArchive& archive = batch.archiveFor(d, service.settings.Key1, service.settings.Key2, [&] {
        service.status(L"Открываю архив для проверки: " + archiveName);
    });
    if (memberIsCurrent(archive, entry.path, entry.md5)) {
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
                    const FileDestination& d, RepairCounts& counts, const CancelFlag* cancel) {
    const std::int32_t version = service.settings.Version;
    const platform::PathKind kind = platform::pathKindOrThrow(platform::widePath(d.localPath), "exists");
    if (kind == platform::PathKind::Missing) {
        ++counts.missing;
        service.logLine(L"[REPAIR] missing " + entry.path);
        service.status(L"Отсутствует — скачиваю: " + entry.path);
    } else {
        if (looseFileIsCurrent(service, L"REPAIR", version, entry, d.localPath)) {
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

bool runRepair(LauncherService& service, const UpdateServer& server, const CancelFlag* cancel) {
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
    std::int32_t position = 0;
    for (const ListEntry& entry : list) {
        if (isCancelled(cancel)) return false;
        try {
            const FileDestination d = resolveDestination(client, entry.path);
            if (d.inArchive) {
                checkArchiveMember(service, server, entry, d, batch, counts, cancel);
            } else {
                checkLooseFile(service, server, entry, d, counts, cancel);
            }
        } catch (const std::exception& e) {
            ++counts.failures;
            service.status(L"Ошибка проверки/восстановления файла " + entry.path + L": " + errorTextToWide(e.what()));
        } catch (...) {
            ++counts.failures;
            service.status(L"Неизвестная ошибка проверки/восстановления файла: " + entry.path);
        }
        service.progress(++position, count);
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
