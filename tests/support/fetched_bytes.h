/*
 * Runs one payload fetch into a pending file and returns the stored bytes for comparison. A fetch
 * that returns false becomes an exception, so a refused payload cannot pass for an empty one.
 */
#pragma once
// What fetchPayloadToFile accepts, read back from its temporary file.

#include <filesystem>
#include <optional>
#include <stdexcept>

#include "platform/files.h"
#include "platform/std_filesystem.h"
#include "support/temp_dir.h"
#include "update/payload_fetch.h"

inline Bytes fetchedBytes(LauncherService& service, const UpdateServer& server, const ListEntry& entry,
                          const std::wstring& tag, std::int32_t version, const CancelFlag* cancel,
                          const std::filesystem::path& folder, std::optional<std::uint64_t> memberLimit = std::nullopt) {
    PendingFile pending;
    if (!fetchPayloadToFile(service, server, entry, tag, version, cancel, platform::widePath(folder / "fetched"),
                            pending, memberLimit))
        throw std::runtime_error("payload not stored");
    // Closed before the reopen by path, so the writing handle cannot block the read.
    pending.file.close();
    return readAllBytes(platform::fsPath(pending.tempPath));
}
