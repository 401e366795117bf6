#pragma once
// Fetching a newer launcher the server offers, checking it, storing it as
// Launcher.update.exe beside the launcher and handing over to the updater.

#include <cstdint>
#include <functional>
#include <string>

#include "core/bytes.h"
#include "core/cancel.h"
#include "core/manifest.h"
#include "selfupdate/updater.h"
#include "update/launcher_service.h"

// True when the bytes are a 64-bit x64 Windows executable by its headers
// (DOS stub, PE signature, machine, PE32+ magic); otherwise false with the
// reason, a Russian text for the status line.
bool validateLauncherImage(const Bytes& image, std::wstring* reason = nullptr);

// What starts the updater: startUpdater, or a stand-in where a test must not
// start a copy of itself.
using UpdaterStarter = std::function<bool(const std::wstring& newFile, std::int32_t version, std::wstring& reason)>;

// When the manifest offers a launcher newer than LauncherVer: downloads it
// (from `server`, then the other configured servers for a relative file),
// checks its MD5 and headers, writes Launcher.update.exe and starts the
// updater. Ok then, and the caller closes the launcher. Failed when nothing
// was offered (no error text) or on failure (the error says why); cancelled
// when stopped. Every step is a status line.
Outcome selfUpdate(LauncherService& service, const UpdateServer& server, const ServerManifest& manifest,
                   const CancelFlag* cancel, const UpdaterStarter& startUpdaterProcess = startUpdater);
