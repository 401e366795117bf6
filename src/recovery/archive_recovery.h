#pragma once
// Before the update and repair runs touch configs.pck and surfaces.pck, a
// damaged one (a write into it was interrupted) is rebuilt from an older
// file table still inside it plus the known-good members built into the
// launcher, verified, and swapped in, the damaged file kept as a backup.
// Nothing in the client folder changes unless every damaged archive was
// rebuilt and verified.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/recovery_bundle.h"
#include "core/cancel.h"
#include "game/game_launch.h"
#include "update/launcher_service.h"

// Ok when both archives open or were recovered; failed (saying why) when
// recovery was declined or failed; cancelled when stopped. Declines while
// `processRunning` finds the configured game or the old 32-bit client
// (gameIsRunning with the legacy client).
Outcome recoverArchivesIfNeeded(LauncherService& service, const CancelFlag* cancel,
                                const ProcessRunningTest& processRunning);

// Rebuilds one archive at `rebuiltPath` and verifies it; progress 0..100.
// Raises on any failure.
void recoverArchive(const std::wstring& archivePath, const std::wstring& rebuiltPath, const std::wstring& key1Text,
                    const std::wstring& key2Text, const RecoveryBundle& bundle, const StatusSink& status,
                    const ProgressSink& progress, const CancelFlag* cancel);

// Free space that recovering these archives needs: their sizes plus 128 MiB
// for the bundle members and tables. Raises the file-system error "file_size".
std::uintmax_t recoverySpaceNeeded(const std::vector<std::wstring>& damaged);
