#pragma once
// The long operations of the launcher as its front ends run them on their
// worker thread: the window posts what they report, the console prints it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/cancel.h"
#include "core/manifest.h"
#include "update/launcher_service.h"

struct VersionInfo {
    std::int32_t version = 0;
    std::int32_t launcherVersion = 0;
    bool known = false;
};

struct FrontEnd {
    std::function<void(const std::wstring&)> postStatus;
    std::function<void(const VersionInfo&)> postVersionInfo;
};

enum class OperationResult { Ok, Failed, Cancelled };

// Runs an operation the way the worker thread does: a raised error ends it
// with "Ошибка: " + its text (or "Произошла неизвестная ошибка.") and an
// unknown offered version.
OperationResult runOperation(const std::function<OperationResult()>& operation, FrontEnd& frontEnd);

// The client update after the game was found closed: the server's manifest
// (the cached one when given), then the update run, then its final line.
OperationResult updateClientWork(LauncherService& service, const UpdateServer& server,
                                 const std::optional<ServerManifest>& cached, const CancelFlag* cancel,
                                 FrontEnd& frontEnd);

// The full check: the repair run and its summary.
OperationResult fullCheckWork(LauncherService& service, const UpdateServer& server, const CancelFlag* cancel,
                              FrontEnd& frontEnd);
