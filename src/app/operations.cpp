#include "app/operations.h"

#include "app/launcher_log.h"
#include "runs/runs.h"

OperationResult runOperation(const std::function<OperationResult()>& operation, FrontEnd& frontEnd) {
    try {
        return operation();
    } catch (const std::exception& e) {
        frontEnd.postStatus(L"Ошибка: " + errorMessageText(e.what()));
    } catch (...) {
        frontEnd.postStatus(L"Произошла неизвестная ошибка.");
    }
    frontEnd.postVersionInfo({0, 0, false});
    return OperationResult::Failed;
}

OperationResult updateClientWork(LauncherService& service, const UpdateServer& server,
                                 const std::optional<ServerManifest>& cached, const CancelFlag* cancel,
                                 FrontEnd& frontEnd) {
    if (!cached) frontEnd.postStatus(L"Проверяем доступные обновления...");
    const ServerManifest manifest = cached ? *cached : service.fetchVersion(server, cancel);
    if (isCancelled(cancel)) return OperationResult::Cancelled;
    frontEnd.postVersionInfo({manifest.version, manifest.launcherVersion, true});

    const std::int32_t before = service.settings.Version;
    const bool ok = runUpdate(service, server, manifest.version, cancel);
    if (isCancelled(cancel)) {
        frontEnd.postStatus(L"Операция остановлена");
        return OperationResult::Cancelled;
    }
    if (ok) {
        frontEnd.postStatus(before < manifest.version ? L"Обновление клиента завершено" : L"Клиент готов к игре");
        return OperationResult::Ok;
    }
    frontEnd.postStatus(service.lastError.empty() ? L"Не удалось применить обновление"
                                                  : L"Ошибка обновления: " + service.lastError);
    return OperationResult::Failed;
}

OperationResult fullCheckWork(LauncherService& service, const UpdateServer& server, const CancelFlag* cancel,
                              FrontEnd& frontEnd) {
    frontEnd.postStatus(L"Проверяем целостность и восстанавливаем файлы...");
    const bool ok = runRepair(service, server, cancel);
    if (isCancelled(cancel)) {
        frontEnd.postStatus(L"Операция остановлена");
        return OperationResult::Cancelled;
    }
    if (!service.summaryText.empty()) {
        frontEnd.postStatus(service.summaryText);
    } else {
        frontEnd.postStatus(ok ? L"Проверка и восстановление файлов завершены"
                               : L"Проверка завершена: часть файлов восстановить не удалось");
    }
    return ok ? OperationResult::Ok : OperationResult::Failed;
}
