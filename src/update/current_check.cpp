/*
 * Hashes what the client already holds, as an archive member or a loose file, and compares the
 * result with a listed MD5. The two hashing functions turn a read error into an empty result but
 * let a stop through as an exception, so an empty result means "fetch it again" and not "the user
 * cancelled". The two yes-or-no checks build on them and pass no stop test, so they hash to the
 * end.
 */
#include "update/current_check.h"

#include <system_error>

#include "core/cancel.h"
#include "core/error.h"
#include "core/text.h"
#include "platform/files.h"

namespace {

bool stopAsked(const HashStopTest& stopped) { return stopped && stopped(); }

}  // namespace

std::optional<Md5Digest> memberMd5(PckArchive& archive, const std::wstring& path, const HashStopTest& stopped) {
    try {
        const PckEntry* entry = archive.find(path);
        if (entry == nullptr) return std::nullopt;
        LegacyFormat::Md5Stream md5;
        // The stop test runs before each piece is hashed, so a large member can be left part way;
        // the exception leaves through the reader and is rethrown below.
        archive.readEntryInPieces(*entry, [&](const std::uint8_t* data, std::size_t size) {
            if (stopAsked(stopped)) throwCancelled();
            md5.update(data, size);
        });
        return md5.finish();
    } catch (const std::exception& e) {
        // A stop is not a damaged member: the caller must not act on it.
        if (isStop(e)) throw;
        return std::nullopt;
    }
}

std::optional<Md5Digest> looseFileMd5(const platform::Path& localPath, const HashStopTest& stopped) {
    try {
        return LegacyFormat::md5HexFile(localPath, stopped);
    } catch (const std::exception& e) {
        if (isStop(e)) throw;
        return std::nullopt;
    }
}

bool memberIsCurrent(PckArchive& archive, const std::wstring& path, const Md5Digest& md5) {
    const std::optional<Md5Digest> found = memberMd5(archive, path);
    return found && sameMd5(*found, md5);
}

void logAlreadyCurrent(LauncherService& service, const std::wstring& tag, std::int32_t version,
                       const ListEntry& entry, const platform::Path& localPath) {
    service.logLine(L"[" + tag + L"]");
    service.logLine(L"version=" + decimal(version));
    service.logLine(L"virtual=" + entry.path);
    service.logLine(L"destination=" + platform::widePath(localPath));
    service.logLine(L"expected_md5=" + entry.md5);
    // The entry's MD5 stands for the actual one too: looseFileIsCurrent calls this after sameMd5
    // has matched them. A caller that has not compared the two would log a false value.
    service.logLine(L"actual_md5=" + entry.md5);
    service.logLine(L"action=already-current");
}

bool looseFileIsCurrent(LauncherService& service, const std::wstring& tag, std::int32_t version,
                        const ListEntry& entry, const platform::Path& localPath) {
    const std::optional<Md5Digest> found = looseFileMd5(localPath);
    if (!found || !sameMd5(*found, entry.md5)) return false;
    logAlreadyCurrent(service, tag, version, entry, localPath);
    return true;
}
