/*
 * Brings one listed file into the client folder and proves that it arrived. The payload is fetched
 * into a pending file beside the destination, committed over it, then read back from disk and
 * compared with the MD5 of the list entry. Fetching and finishing are separate steps, so a caller
 * can commit and read back by itself and hand the results to the last one. Failures to store or
 * commit, and failed checks, are logged and give false, while a folder that cannot be created
 * raises.
 */
#include <system_error>

#include "core/atomic_file.h"
#include "core/md5.h"
#include "core/text.h"
#include "core/virtual_path.h"
#include "platform/files.h"
#include "update/destination.h"
#include "update/launcher_service.h"
#include "update/payload_fetch.h"

namespace {

void reportWriteFailure(const LauncherService& service, const ListEntry& entry) {
    service.logLine(L"ERROR stage=write virtual=" + entry.path + L" reason=writeAtomicFile failed");
    service.status(L"Не удалось безопасно заменить файл: " + entry.path +
                   L" (старый файл оставлен без изменений, если замена не завершилась)");
}

}  // namespace

bool LauncherService::applyFile(const UpdateServer& server, const ListEntry& entry, const std::wstring& tag,
                                std::int32_t version, const CancelFlag* cancel) {
    PendingFile pending;
    // fetchFile has already reported the failure when it returns false, so nothing is added here.
    if (!fetchFile(server, entry, tag, version, cancel, pending)) return false;
    return finishFile(entry, commitPendingFile(pending));
}

bool LauncherService::fetchFile(const UpdateServer& server, const ListEntry& entry, const std::wstring& tag,
                                std::int32_t version, const CancelFlag* cancel, PendingFile& pending) {
    const platform::Path destination = toLocalPath(clientFolderOf(settings.baseDir), entry.path);
    const std::wstring destinationText = platform::widePath(destination);
    logLine(L"destination=" + destinationText);
    // The payload is written beside the destination as it arrives, so its
    // folder must be there first; a folder that cannot be made is raised.
    platform::createDirectoriesOrThrow(platform::widePath(destination.parent_path()));
    if (fetchPayloadToFile(*this, server, entry, tag, version, cancel, destinationText, pending)) return true;
    reportWriteFailure(*this, entry);
    return false;
}

// Does not let a std::exception out but keeps its text in `error`. A folder at the destination
// counts as not present, since only a plain file sets the flag.
WrittenFile readBack(const std::wstring& destination) {
    WrittenFile found;
    try {
        found.present = platform::pathKindOrThrow(destination, "status") == platform::PathKind::File;
        if (found.present) found.md5 = LegacyFormat::md5HexFile(platform::Path(destination));
    } catch (const std::exception& e) {
        found.error = errorTextToWide(e.what());
    }
    return found;
}

// `found` is a read-back the caller already has; with null the file is read here. A false from the
// checks after the commit does not bring the old file back.
bool LauncherService::finishFile(const ListEntry& entry, bool committed, const WrittenFile* found) {
    if (!committed) {
        reportWriteFailure(*this, entry);
        return false;
    }
    logLine(L"write=OK");
    const WrittenFile here =
        found != nullptr ? *found
                         : readBack(platform::widePath(toLocalPath(clientFolderOf(settings.baseDir), entry.path)));
    // Tested before `present`: when the status query itself fails, `present` is still false, and
    // the log would blame a missing file instead of the real error.
    if (here.error) {
        logLine(L"ERROR stage=verify virtual=" + entry.path + L" reason=" + *here.error);
        return false;
    }
    if (!here.present) {
        logLine(L"ERROR stage=verify virtual=" + entry.path + L" reason=destination is missing after write");
        return false;
    }
    logLine(L"written_md5=" + here.md5);
    if (!sameMd5(here.md5, entry.md5)) {
        logLine(L"ERROR stage=verify virtual=" + entry.path + L" reason=MD5 mismatch after write");
        return false;
    }
    logLine(L"verify_after_write=OK");
    status(L"Применен файл: " + entry.path);
    return true;
}
