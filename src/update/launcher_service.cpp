#include "update/launcher_service.h"

#include "core/http.h"
#include "core/text.h"
#include "game/game_launch.h"

LauncherService::LauncherService(LauncherSettings& settingsRef, StatusSink status, ProgressSink progress, LogSink log)
    : settings(settingsRef),
      session(openHttpSession()),
      statusSink(std::move(status)),
      progressSink(std::move(progress)),
      logSink(std::move(log)) {}

void LauncherService::logLine(const std::wstring& text) const {
    if (diagnosticsOn(settings) && logSink) logSink(text);
}

ServerManifest LauncherService::fetchVersion(const UpdateServer& server, const CancelFlag* cancel) {
    std::wstring displayUrl = server.baseUrl;
    if (displayUrl.empty() || displayUrl.back() != L'/') displayUrl += L'/';
    logLine(L"[VERSION] url=" + displayUrl + L"version.ini");
    ServerManifest manifest = fetchServerManifest(session, server, cancel);
    logLine(L"[VERSION] client=" + decimal(manifest.version) + L" launcher=" + decimal(manifest.launcherVersion));
    return manifest;
}

void LauncherService::launchGame() const { ::launchGame(settings); }

std::wstring errorTextToWide(const char* text) {
    if (text == nullptr || *text == '\0') return {};
    std::wstring wide = wideFromErrorText(text);
    return wide.empty() ? L"ошибка" : wide;
}
