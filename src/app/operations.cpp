#include "app/operations.h"

#include <algorithm>

#include "app/command_line.h"
#include "app/launcher_log.h"
#include "core/text.h"
#include "core/url.h"
#include "guild/guild_icons.h"
#include "runs/runs.h"
#include "update/signed_release.h"

namespace {

// The manifest is remembered and shown as soon as it is in: a later update
// on the same server need not ask for it again.
void announceManifest(const UpdateServer& server, const ServerManifest& manifest, FrontEnd& frontEnd) {
    if (frontEnd.cacheManifest) frontEnd.cacheManifest(server, manifest);
    frontEnd.postVersionInfo({manifest.version, manifest.launcherVersion, true});
}

void appendLog(FrontEnd& frontEnd, const std::wstring& text) {
    if (frontEnd.appendLog) frontEnd.appendLog(text);
}

void failedBecause(const std::shared_ptr<const ErrorDetail>& cause, FrontEnd& frontEnd) {
    if (cause && frontEnd.failedBecause) frontEnd.failedBecause(*cause);
}

enum class LauncherStep { NotOffered, Replaced, Stopped, Failed };

// A newer launcher on the server replaces this one before anything else,
// unless the front end cannot update itself or this run was told not to. A
// failure is no error: it is logged and the operation goes on.
LauncherStep updateLauncherFirst(LauncherService& service, const UpdateServer& server,
                                 const ServerManifest& manifest, const CancelFlag* cancel, FrontEnd& frontEnd,
                                 const wchar_t* startText, const wchar_t* replacedText, const wchar_t* failedText) {
    const LauncherSettings& settings = service.settings;
    if (!frontEnd.updateLauncher || skipSelfUpdateOnce.load() || settings.LauncherVer >= manifest.launcherVersion)
        return LauncherStep::NotOffered;
    const std::int32_t local = settings.LauncherVer;
    frontEnd.postStatus(startText);
    const Outcome outcome = frontEnd.updateLauncher(service, server, manifest, cancel);
    if (outcome.ok()) {
        frontEnd.postStatus(replacedText);
        if (frontEnd.requestClose) frontEnd.requestClose();
        return LauncherStep::Replaced;
    }
    if (outcome.stopped()) return LauncherStep::Stopped;
    appendLog(frontEnd, std::wstring(failedText) + L" (локальная=" + decimal(local) + L", серверная=" +
                            decimal(manifest.launcherVersion) + L"): " + outcome.error);
    return LauncherStep::Failed;
}

// The icons are a side job of the start-up check: whatever goes wrong with
// them goes to the log only and never ends the check.
void refreshGuildIcons(LauncherService& service, const CancelFlag* cancel, FrontEnd& frontEnd) {
    try {
        const Outcome icons = updateGuildIcons(service, cancel);
        if (!icons.ok() && !icons.stopped())
            appendLog(frontEnd, L"[GUILD] Автообновление иконок не удалось; игровой клиент не затронут.");
    } catch (const std::exception& e) {
        appendLog(frontEnd, L"[GUILD] Ошибка автообновления иконок: " + errorMessageText(e.what()));
    } catch (...) {
        appendLog(frontEnd, L"[GUILD] Неизвестная ошибка автообновления иконок.");
    }
}

// A mirror whose sync has not caught up would "repair" the installed
// version's files back to its own, so the full check asks the selected
// server's version first; the other servers need no asking, as every file
// they serve is held to this server's list. Raises, with the status line,
// before anything is looked at.
void refuseMirrorBehind(LauncherService& run, const UpdateServer& server, const CancelFlag* cancel) {
    ServerManifest offered;
    try {
        offered = fetchServerManifest(run.session, server, cancel, run.mirrorRelease());
    } catch (const std::exception& e) {
        if (!isStop(e)) run.logFailedFetch(L"version", joinUrl(server.baseUrl, L"version.ini"), e);
        throw;
    }
    if (offered.version >= run.settings.Version) return;
    run.logLine(L"[REPAIR] server version=" + decimal(offered.version) + L" below local version=" +
                decimal(run.settings.Version));
    run.status(L"Ошибка: " + std::wstring(kReleaseRollbackText));
    throw LauncherError(toUtf8(kReleaseRollbackText));
}

}  // namespace

OperationResult runOperation(const std::function<OperationResult()>& operation, FrontEnd& frontEnd) {
    std::wstring text;
    std::shared_ptr<const ErrorDetail> cause;
    try {
        return operation();
    } catch (const std::exception& e) {
        text = L"Ошибка: " + errorMessageText(e.what());
        cause = errorDetailOf(e);
    } catch (...) {
        text = L"Произошла неизвестная ошибка.";
    }
    if (cause && cause->kind == ErrorKind::Cancelled) {
        frontEnd.postStatus(L"Операция остановлена");
        return OperationResult::Cancelled;
    }
    frontEnd.postStatus(text);
    frontEnd.postVersionInfo({0, 0, false});
    failedBecause(cause, frontEnd);
    return OperationResult::Failed;
}

OperationResult checkVersionWork(LauncherService& frontEndService, const UpdateServer& server,
                                 const CancelFlag* cancel, FrontEnd& frontEnd) {
    // A server found dead by one fetch of the operation is asked last by the others.
    LauncherService service(frontEndService, nullptr);
    const ServerManifest manifest = service.fetchVersion(server, cancel);
    if (isCancelled(cancel)) return OperationResult::Cancelled;
    announceManifest(server, manifest, frontEnd);

    switch (updateLauncherFirst(service, server, manifest, cancel, frontEnd,
                                L"Доступна новая версия лаунчера. Загружаем обновление...",
                                L"Лаунчер обновлён. Перезапускаем...", L"[SELFUPDATE] Автозапуск обновления не выполнен")) {
        case LauncherStep::Replaced: return OperationResult::Ok;
        case LauncherStep::Stopped: return OperationResult::Cancelled;
        case LauncherStep::NotOffered:
        case LauncherStep::Failed: break;
    }

    if (service.settings.Version < manifest.version) {
        frontEnd.postStatus(L"Доступно обновление клиента до версии " + decimal(manifest.version));
        if (frontEnd.promptUpdate) frontEnd.promptUpdate();
        return OperationResult::Ok;
    }
    frontEnd.postStatus(L"Обновление не требуется");
    if (isCancelled(cancel)) return OperationResult::Cancelled;
    refreshGuildIcons(service, cancel, frontEnd);
    if (isCancelled(cancel)) return OperationResult::Cancelled;
    // The icons' own lines came in between; the check ends where it stood.
    frontEnd.postStatus(L"Обновление не требуется");
    return OperationResult::Ok;
}

OperationResult updateClientWork(LauncherService& frontEndService, const UpdateServer& server,
                                 const std::optional<ServerManifest>& cached, const CancelFlag* cancel,
                                 FrontEnd& frontEnd) {
    LauncherService service(frontEndService, nullptr);
    // A cached release that has run out since is fetched again, as a mirror
    // renews it.
    const bool cachedHolds = cached && (!service.checksReleases() || (cached->release && releaseStillValid(*cached->release)));
    const ServerManifest manifest = cachedHolds ? *cached : service.fetchVersion(server, cancel);
    if (isCancelled(cancel)) return OperationResult::Cancelled;
    announceManifest(server, manifest, frontEnd);

    switch (updateLauncherFirst(service, server, manifest, cancel, frontEnd, L"Проверяем обновление лаунчера...",
                                L"Лаунчер загружен. Перезапускаем...", L"[SELFUPDATE] Не удалось обновить лаунчер")) {
        case LauncherStep::Replaced: return OperationResult::Ok;
        case LauncherStep::Stopped: return OperationResult::Cancelled;
        case LauncherStep::Failed:
            frontEnd.postStatus(L"Обновление лаунчера пропущено. Продолжаем патч клиента...");
            break;
        case LauncherStep::NotOffered: break;
    }

    const std::int32_t before = service.settings.Version;
    LauncherService run(service, manifest.release);
    const Outcome outcome = runUpdate(run, server, manifest.version, cancel);
    // A run that went on to its end says so, even when the stop came late.
    if (outcome.stopped()) {
        frontEnd.postStatus(L"Операция остановлена");
        return OperationResult::Cancelled;
    }
    if (outcome.ok()) {
        frontEnd.postStatus(before < manifest.version ? L"Обновление клиента завершено" : L"Клиент готов к игре");
        return OperationResult::Ok;
    }
    frontEnd.postStatus(outcome.error.empty() ? L"Не удалось применить обновление"
                                              : L"Ошибка обновления: " + outcome.error);
    failedBecause(outcome.cause, frontEnd);
    return OperationResult::Failed;
}

OperationResult fullCheckWork(LauncherService& frontEndService, const UpdateServer& server, const CancelFlag* cancel,
                              FrontEnd& frontEnd) {
    LauncherService service(frontEndService, nullptr);
    // The icons first; how they fare does not change the check's result.
    if (!isCancelled(cancel)) updateGuildIcons(service, cancel);
    // The list and every repair must be what the mirror's release signed;
    // its refusals end the check before anything is looked at.
    std::shared_ptr<const SignedRelease> release;
    if (service.checksReleases()) release = fetchTrustedRelease(service, server, cancel).release;
    LauncherService run(service, std::move(release));
    refuseMirrorBehind(run, server, cancel);
    const Outcome outcome = runRepair(run, server, cancel);
    if (outcome.stopped()) {
        frontEnd.postStatus(L"Операция остановлена");
        return OperationResult::Cancelled;
    }
    if (!outcome.summary.empty()) {
        frontEnd.postStatus(outcome.summary);
    } else if (outcome.ok()) {
        frontEnd.postStatus(L"Проверка и восстановление файлов завершены");
    } else if (!outcome.error.empty()) {
        // Without a summary the run ended before it compared any file (the
        // list could not be had, an archive could not be recovered): no file
        // failed to be repaired, none was looked at.
        frontEnd.postStatus(L"Проверка не выполнена: ни один файл не проверен (" + outcome.error + L")");
    } else {
        frontEnd.postStatus(L"Проверка завершена: часть файлов восстановить не удалось");
    }
    if (!outcome.ok()) failedBecause(outcome.cause, frontEnd);
    return outcome.result;
}

std::int32_t percentOf(std::int32_t done, std::int32_t total) {
    if (total <= 0) return 0;
    const std::int64_t percent = static_cast<std::int64_t>(done) * 100 / total;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(percent, 0, 100));
}
