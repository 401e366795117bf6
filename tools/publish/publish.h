#pragma once
// Turns a client folder into the tree an update server offers: payloads under
// element/, update<N>.list, md5files.list, version.ini and optionally the
// launcher executable.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client_scan.h"
#include "system_zlib.h"
#include "core/bytes.h"
#include "core/virtual_path.h"

struct PublishOptions {
    std::wstring clientDir;
    std::wstring mirrorDir;
    std::int32_t version = 0;
    std::wstring launcherFile;  // empty: keep the launcher keys of the previous version.ini
    std::int32_t launcherVersion = 0;
    std::vector<std::wstring> rawPatterns;
    std::int32_t key1 = static_cast<std::int32_t>(3141592653u);
    std::uint32_t key2 = 1732050807u;
};

struct PublishSummary {
    std::size_t entries = 0;          // lines of md5files.list
    std::size_t changed = 0;          // lines of update<N>.list
    std::size_t payloadsWritten = 0;  // the others were already there
};

// Raises LauncherError (or a filesystem_error) when anything fails; version.ini
// is written last, so a failed run never announces a version whose files are
// not all in place. Every file it writes is written as writeOutputFile
// writes, and all their names are checked before the first: nothing is
// written when one of them is a symbolic link or a folder. A payload that
// zlib would make longer than the file is written as the file is, and
// reported ("published raw: PATH (...)") when written.
// `progress` hears of each file before it is read, compressed and written.
PublishSummary publishClient(const PublishOptions& options, const ReportSink& report,
                             const FileProgressSink& progress = {});

// `*` any run of characters, separators included; `?` one character; ASCII
// letters match either case; "/" and "\" are the same.
bool matchesRawPattern(std::wstring_view pattern, std::wstring_view virtualPath);


// A list file: UTF-16LE with byte-order mark, one "path=MD5" line per entry
// ending in CR LF, the whole a zlib stream.
Bytes encodeUpdateList(const std::vector<std::pair<std::wstring, std::wstring>>& lines);

// The previous version.ini with `values` set in place (or appended), the keys
// of `dropKeys` removed and everything else kept line for line. UTF-8, CR LF.
std::string updateVersionIni(std::wstring_view previous,
                             const std::vector<std::pair<std::wstring, std::wstring>>& values,
                             const std::vector<std::wstring>& dropKeys);


