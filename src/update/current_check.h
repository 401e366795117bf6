#pragma once
// Whether a client file already holds what a list names, so that a run
// downloads only what differs.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/md5.h"
#include "core/update_list.h"
#include "pck/pck_archive.h"
#include "platform/path.h"
#include "update/launcher_service.h"

// Asked between the pieces of a hash; true stops it with "operation cancelled".
using HashStopTest = std::function<bool()>;

// The member's digest, read in bounded pieces; nothing when it is missing or
// cannot be read. Only reads the archive, so several threads may hash members
// of one archive at once while nobody changes it.
std::optional<Md5Digest> memberMd5(PckArchive& archive, const std::wstring& path, const HashStopTest& stopped = {});

// The loose file's digest; nothing when it cannot be read.
std::optional<Md5Digest> looseFileMd5(const platform::Path& localPath, const HashStopTest& stopped = {});

// The member exists and hashes to `md5`; any error reading it counts as no.
bool memberIsCurrent(PckArchive& archive, const std::wstring& path, const Md5Digest& md5);

// The log record of a loose file found to hold the entry's MD5, under `tag`.
void logAlreadyCurrent(LauncherService& service, const std::wstring& tag, std::int32_t version,
                       const ListEntry& entry, const platform::Path& localPath);

// The loose file at `localPath` hashes to the entry's MD5 (an unreadable file
// counts as no). When it does, the file's log record says so under `tag`.
bool looseFileIsCurrent(LauncherService& service, const std::wstring& tag, std::int32_t version,
                        const ListEntry& entry, const platform::Path& localPath);
