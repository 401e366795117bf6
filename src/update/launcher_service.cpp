#include "update/launcher_service.h"

#include "core/http.h"
#include "core/text.h"

LauncherService::LauncherService(LauncherSettings& settingsRef, StatusSink status, ProgressSink progress, LogSink log,
                                 unsigned connectionCount)
    : settings(settingsRef),
      ownSession_(std::make_unique<platform::HttpSession>(openHttpSession())),
      session(*ownSession_),
      report(std::move(status), std::move(progress), std::move(log),
             [&settingsRef] { return diagnosticsOn(settingsRef); }),
      connections(connectionCount) {}

LauncherService::LauncherService(const LauncherService& run, platform::HttpSession& threadSession, Reporter reporter)
    : settings(run.settings), session(threadSession), report(std::move(reporter)), connections(run.connections) {}

ServerManifest LauncherService::fetchVersion(const UpdateServer& server, const CancelFlag* cancel) {
    std::wstring displayUrl = server.baseUrl;
    if (displayUrl.empty() || displayUrl.back() != L'/') displayUrl += L'/';
    logLine(L"[VERSION] url=" + displayUrl + L"version.ini");
    ServerManifest manifest = fetchServerManifest(session, server, cancel);
    logLine(L"[VERSION] client=" + decimal(manifest.version) + L" launcher=" + decimal(manifest.launcherVersion));
    return manifest;
}

std::wstring errorTextToWide(const char* text) { return errorText(text, L"", L"ошибка"); }
