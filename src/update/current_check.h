#pragma once
// Whether a client file already holds what a list names, so that a run
// downloads only what differs.

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/md5.h"
#include "core/update_list.h"
#include "pck/pck_archive.h"
#include "update/launcher_service.h"

// The member exists and hashes to `md5`; any error reading it counts as no.
bool memberIsCurrent(PckArchive& archive, const std::wstring& path, const Md5Digest& md5);

// The loose file at `localPath` hashes to the entry's MD5 (an unreadable file
// counts as no). When it does, the file's log record says so under `tag`.
bool looseFileIsCurrent(LauncherService& service, const std::wstring& tag, std::int32_t version,
                        const ListEntry& entry, const std::filesystem::path& localPath);
