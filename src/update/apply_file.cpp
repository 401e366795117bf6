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
    if (!fetchFile(server, entry, tag, version, cancel, pending)) return false;
    return finishFile(entry, commitPendingFile(pending));
}

bool LauncherService::fetchFile(const UpdateServer& server, const ListEntry& entry, const std::wstring& tag,
                                std::int32_t version, const CancelFlag* cancel, PendingFile& pending) {
    const std::filesystem::path destination = toLocalPath(clientFolderOf(settings.baseDir), entry.path);
    const std::wstring destinationText = platform::widePath(destination);
    logLine(L"destination=" + destinationText);
    // The payload is written beside the destination as it arrives, so its
    // folder must be there first; a folder that cannot be made is raised.
    platform::createDirectoriesOrThrow(platform::widePath(destination.parent_path()));
    if (fetchPayloadToFile(*this, server, entry, tag, version, cancel, destinationText, pending)) return true;
    reportWriteFailure(*this, entry);
    return false;
}

bool LauncherService::finishFile(const ListEntry& entry, bool committed) {
    if (!committed) {
        reportWriteFailure(*this, entry);
        return false;
    }
    const std::wstring destinationText =
        platform::widePath(toLocalPath(clientFolderOf(settings.baseDir), entry.path));
    logLine(L"write=OK");
    try {
        const platform::PathKind kind = platform::pathKindOrThrow(destinationText, "status");
        if (kind != platform::PathKind::File) {
            logLine(L"ERROR stage=verify virtual=" + entry.path + L" reason=destination is missing after write");
            return false;
        }
        const Md5Digest written = LegacyFormat::md5HexFile(platform::fsPath(destinationText));
        logLine(L"written_md5=" + written);
        if (!sameMd5(written, entry.md5)) {
            logLine(L"ERROR stage=verify virtual=" + entry.path + L" reason=MD5 mismatch after write");
            return false;
        }
    } catch (const std::exception& e) {
        logLine(L"ERROR stage=verify virtual=" + entry.path + L" reason=" + errorTextToWide(e.what()));
        return false;
    }
    logLine(L"verify_after_write=OK");
    status(L"Применен файл: " + entry.path);
    return true;
}
