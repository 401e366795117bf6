#include <system_error>

#include "core/atomic_file.h"
#include "core/md5.h"
#include "core/text.h"
#include "core/virtual_path.h"
#include "platform/files.h"
#include "update/destination.h"
#include "update/launcher_service.h"
#include "update/payload_fetch.h"

bool LauncherService::applyFile(const UpdateServer& server, const ListEntry& entry, const std::wstring& tag,
                                std::int32_t version, const CancelFlag* cancel) {
    const std::filesystem::path destination = toLocalPath(clientFolderOf(settings.baseDir), entry.path);
    const std::wstring destinationText = platform::widePath(destination);
    logLine(L"destination=" + destinationText);
    // The payload is written beside the destination as it arrives, so its
    // folder must be there first; a folder that cannot be made is raised.
    platform::createDirectoriesOrThrow(platform::widePath(destination.parent_path()));
    PendingFile pending;
    const bool stored = fetchPayloadToFile(*this, server, entry, tag, version, cancel, destinationText, pending);
    if (!stored || !commitPendingFile(pending)) {
        logLine(L"ERROR stage=write virtual=" + entry.path + L" reason=writeAtomicFile failed");
        status(L"Не удалось безопасно заменить файл: " + entry.path +
               L" (старый файл оставлен без изменений, если замена не завершилась)");
        return false;
    }
    logLine(L"write=OK");
    try {
        const platform::PathKind kind = platform::pathKindOrThrow(destinationText, "status");
        if (kind != platform::PathKind::File) {
            logLine(L"ERROR stage=verify virtual=" + entry.path + L" reason=destination is missing after write");
            return false;
        }
        const Md5Digest written = LegacyFormat::md5HexFile(destination);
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
