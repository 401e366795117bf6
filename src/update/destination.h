#pragma once
// Where a listed file lives: loose under element, or inside one of its
// archives.

#include <filesystem>
#include <string>

struct FileDestination {
    bool inArchive = false;
    std::filesystem::path localPath;    // where the file lives when loose
    std::filesystem::path archivePath;  // empty when loose
    std::wstring archiveKey;            // archive path in lower case: groups members per archive
};

// A file below a folder that has an archive of the same name in the client
// folder goes into that archive; game binaries, user data, logs, screenshots
// and data\*.data stay loose whatever archives exist. Raises the
// filesystem_error "status" when the archive's type cannot be queried, and the
// virtual path's error for an invalid path.
FileDestination resolveDestination(const std::filesystem::path& clientFolder, const std::wstring& virtualPath);

// The launcher's client folder: baseDir joined with "element".
std::filesystem::path clientFolderOf(const std::wstring& baseDir);

// Two paths that may name one file have equal keys: the file system may
// ignore letter case, Latin and Cyrillic alike (what client paths use).
std::wstring sameFileKey(std::wstring path);
