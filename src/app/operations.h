#pragma once
// The long operations of the launcher as its front ends run them on their
// worker thread: the window posts what they report, the console prints it.
// Both run these functions, so a flow reads the same line for line in both.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/cancel.h"
#include "core/manifest.h"
#include "core/outcome.h"
#include "update/launcher_service.h"

// What a version check tells the window about the offered versions; known
// false resets the display.
struct VersionInfo {
    std::int32_t version = 0;
    std::int32_t launcherVersion = 0;
    bool known = false;
};

// How an operation reaches its front end. postStatus and postVersionInfo are
// always set; the others may be left empty by a front end that has no use for
// them (the console keeps no manifest and shows no prompt).
struct FrontEnd {
    std::function<void(const std::wstring&)> postStatus;
    std::function<void(const VersionInfo&)> postVersionInfo;
    // The manifest just fetched from this server, for a later update.
    std::function<void(const UpdateServer&, const ServerManifest&)> cacheManifest;
    // The start-up check found a newer client: ask once the operation is over.
    std::function<void()> promptUpdate;
    // A new launcher was started: close so that it can replace this one.
    std::function<void()> requestClose;
    // A line for launcher.log only.
    std::function<void(const std::wstring&)> appendLog;
    // How this front end replaces itself with a newer launcher (selfUpdate
    // with the updater it starts). Launcher.exe sets it; the console is not
    // the launcher, leaves it empty and never updates itself.
    std::function<Outcome(LauncherService&, const UpdateServer&, const ServerManifest&, const CancelFlag*)>
        updateLauncher;
    // Hears, after the operation's last line, what the error that made it
    // fail concerned (its URL or path, its code), when the error said: the
    // console explains it in plain words. Not called for a stop.
    std::function<void(const ErrorDetail&)> failedBecause;
};


// Runs an operation the way the worker thread does: a raised error ends it
// with "Ошибка: " + its text (or "Произошла неизвестная ошибка.") and an
// unknown offered version. The error a stop raises (ErrorKind::Cancelled)
// ends it with "Операция остановлена".
OperationResult runOperation(const std::function<OperationResult()>& operation, FrontEnd& frontEnd);

// The start-up check: the server's manifest, a newer launcher put in place
// (the front end then closes), then either the update prompt or "Обновление
// не требуется" and a refresh of the guild icons (whose failures only reach
// the log). Ok when it got that far.
OperationResult checkVersionWork(LauncherService& service, const UpdateServer& server, const CancelFlag* cancel,
                                 FrontEnd& frontEnd);

// The lines a front end shows itself as an update without a manifest at
// hand, or a full check, begins: before the operation's thread starts, so
// they come first whatever that thread reports.
inline constexpr const wchar_t* kCheckingForUpdatesText = L"Проверяем доступные обновления...";
inline constexpr const wchar_t* kCheckingFilesText = L"Проверяем целостность и восстанавливаем файлы...";

// The client update after the game was found closed and the front end said
// kCheckingForUpdatesText when no manifest was cached: the server's manifest
// (the cached one when given), a newer launcher first, then the update run,
// then its final line.
OperationResult updateClientWork(LauncherService& service, const UpdateServer& server,
                                 const std::optional<ServerManifest>& cached, const CancelFlag* cancel,
                                 FrontEnd& frontEnd);

// The full check, after the front end said kCheckingFilesText: the guild
// icons, then the repair run and its summary.
OperationResult fullCheckWork(LauncherService& service, const UpdateServer& server, const CancelFlag* cancel,
                              FrontEnd& frontEnd);

// done out of total as a whole percentage in 0..100 (0 when total <= 0),
// computed without overflow.
std::int32_t percentOf(std::int32_t done, std::int32_t total);
