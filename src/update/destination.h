#pragma once
// Where a listed file lives: loose under element, or inside one of its
// archives.

#include <string>

#include "platform/path.h"

struct FileDestination {
    bool inArchive = false;
    platform::Path localPath;    // where the file lives when loose
    platform::Path archivePath;  // empty when loose
    std::wstring archiveKey;     // archive path in lower case: groups members per archive
};

// A file below a folder that has an archive of the same name in the client
// folder goes into that archive; game binaries, user data, logs, screenshots
// and data\*.data stay loose whatever archives exist. Raises the
// FileSystemError "status" when the archive's type cannot be queried, and the
// virtual path's error for an invalid path.
FileDestination resolveDestination(const platform::Path& clientFolder, const std::wstring& virtualPath);

// The launcher's client folder: baseDir joined with "element".
platform::Path clientFolderOf(const std::wstring& baseDir);

// Two paths that may name one file have equal keys: the file system may
// ignore letter case, Latin and Cyrillic alike (what client paths use).
std::wstring sameFileKey(std::wstring path);
