/*
 * Builds the service object a thread works through, and fetches a server's version.ini with it.
 * The first constructor opens a session and owns it; the other two make views that borrow a
 * session and the settings by reference, so both must outlive the view. Views share the signed
 * release and the health record through shared pointers. With release keys, fetchVersion gets the
 * trusted release first and holds version.ini against it; without keys it reads version.ini
 * directly.
 */
#include "update/launcher_service.h"

#include "core/http.h"
#include "core/text.h"
#include "update/signed_release.h"

LauncherService::LauncherService(LauncherSettings& settingsRef, StatusSink status, ProgressSink progress, LogSink log,
                                 unsigned connectionCount, ReleaseKeys releaseKeys, SlowTransferRule rule)
    : settings(settingsRef),
      ownSession_(std::make_unique<platform::HttpSession>(openHttpSession())),
      session(*ownSession_),
      report(std::move(status), std::move(progress), std::move(log),
             [&settingsRef] { return diagnosticsOn(settingsRef); }),
      connections(connectionCount),
      speedRule(rule),
      keys(std::move(releaseKeys)) {}

LauncherService::LauncherService(const LauncherService& run, platform::HttpSession& threadSession, Reporter reporter)
    : settings(run.settings),
      session(threadSession),
      report(std::move(reporter)),
      connections(run.connections),
      speedRule(run.speedRule),
      keys(run.keys),
      release(run.release),
      health(run.health) {}

LauncherService::LauncherService(const LauncherService& caller, std::shared_ptr<const SignedRelease> runRelease)
    : settings(caller.settings),
      session(caller.session),
      report(caller.report),
      connections(caller.connections),
      speedRule(caller.speedRule),
      keys(caller.keys),
      release(std::move(runRelease)),
      health(caller.health ? caller.health : std::make_shared<MirrorHealth>()) {}

const SignedRelease* LauncherService::mirrorRelease() const {
    if (keys.empty()) return nullptr;
    // Null would read as "nothing to check", so keys without a release must raise instead of
    // returning it.
    if (!release) throw LauncherError("no signed release for this operation");
    return release.get();
}

void LauncherService::logFailedFetch(const wchar_t* stage, const std::wstring& url, const std::exception& error) const {
    const std::shared_ptr<const ErrorDetail> detail = errorDetailOf(error);
    // May refer into `detail`, which therefore has to live until the line is written.
    const std::wstring& failed = detail && !detail->target.empty() ? detail->target : url;
    logLine(std::wstring(L"ERROR stage=") + stage + L" url=" + failed + L" reason=" + errorTextToWide(error.what()));
}

ServerManifest LauncherService::fetchVersion(const UpdateServer& server, const CancelFlag* cancel) {
    std::wstring displayUrl = server.baseUrl;
    if (displayUrl.empty() || displayUrl.back() != L'/') displayUrl += L'/';
    displayUrl += L"version.ini";
    logLine(L"[VERSION] url=" + displayUrl);
    try {
        return fetchManifest(server, cancel);
    } catch (const std::exception& e) {
        // A stop is passed on without an ERROR line, since no server failed.
        if (!isStop(e)) logFailedFetch(L"version", displayUrl, e);
        throw;
    }
}

ServerManifest LauncherService::fetchManifest(const UpdateServer& server, const CancelFlag* cancel) {
    ServerManifest manifest;
    if (!checksReleases()) {
        manifest = fetchServerManifest(session, server, cancel);
    } else {
        // version.ini from the server whose release holds, checked against it.
        TrustedRelease trusted = fetchTrustedRelease(*this, server, cancel);
        // Asks trusted.server, which can differ from the server passed in, so that version.ini and
        // the release come from the same place.
        manifest = fetchServerManifest(session, trusted.server, cancel, trusted.release.get());
        if (manifest.version != trusted.release->clientVersion ||
            manifest.launcherVersion != trusted.release->launcherVersion)
            throw LauncherError("version.ini does not match the signed release");
        // Moved last, because the comparison above still reads trusted.release.
        manifest.release = std::move(trusted.release);
    }
    logLine(L"[VERSION] client=" + decimal(manifest.version) + L" launcher=" + decimal(manifest.launcherVersion));
    return manifest;
}

std::wstring errorTextToWide(const char* text) { return errorText(text, L"", L"ошибка"); }
