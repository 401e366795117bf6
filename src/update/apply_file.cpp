#include "update/apply_file.h"

#include <system_error>

#include "core/atomic_file.h"
#include "core/md5.h"
#include "core/text.h"
#include "core/virtual_path.h"
#include "platform/files.h"
#include "update/launcher_service.h"
#include "update/payload_fetch.h"

namespace {

bool alwaysLoose(const std::wstring& first, const std::wstring& path) {
    if (first == L"x64" || first == L"userdata" || first == L"logs" || first == L"screenshots") return true;
    return first == L"data" && path.size() >= 5 && asciiLower(path.substr(path.size() - 5)) == L".data";
}

}  // namespace

std::filesystem::path clientFolderOf(const std::wstring& baseDir) { return platform::fsPath(baseDir) / "element"; }

FileDestination resolveDestination(const std::filesystem::path& clientFolder, const std::wstring& virtualPath) {
    FileDestination d;
    d.localPath = toLocalPath(clientFolder, virtualPath);
    const std::wstring path = normalizeVirtualPath(virtualPath);
    const std::size_t slash = path.find(L'\\');
    if (slash == std::wstring::npos) return d;
    const std::wstring first = asciiLower(path.substr(0, slash));
    if (alwaysLoose(first, path)) return d;

    const std::filesystem::path archive = clientFolder / platform::fsPath(first + L".pck");
    const platform::PathKind kind = platform::pathKindOrThrow(platform::widePath(archive), "status");
    if (kind != platform::PathKind::File) return d;
    d.inArchive = true;
    d.archivePath = archive;
    d.archiveKey = asciiLower(platform::widePath(archive));
    return d;
}

bool LauncherService::applyFile(const UpdateServer& server, const ListEntry& entry, const std::wstring& tag,
                                std::int32_t version, const CancelFlag* cancel) {
    const std::filesystem::path destination = toLocalPath(clientFolderOf(settings.baseDir), entry.path);
    const std::wstring destinationText = platform::widePath(destination);
    logLine(L"destination=" + destinationText);
    const Bytes bytes = fetchPayload(*this, server, entry, tag, version, cancel);
    if (!writeAtomicFile(destinationText, bytes)) {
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
