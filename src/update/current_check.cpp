#include "update/current_check.h"

#include <system_error>

#include "core/text.h"
#include "platform/files.h"

bool memberIsCurrent(PckArchive& archive, const std::wstring& path, const Md5Digest& md5) {
    try {
        const PckEntry* entry = archive.find(path);
        return entry != nullptr && sameMd5(archive.entryMd5(*entry), md5);
    } catch (const std::exception&) {
        return false;
    }
}

bool looseFileIsCurrent(LauncherService& service, const std::wstring& tag, std::int32_t version,
                        const ListEntry& entry, const std::filesystem::path& localPath) {
    try {
        if (!sameMd5(LegacyFormat::md5HexFile(localPath), entry.md5)) return false;
    } catch (const std::exception&) {
        return false;
    }
    service.logLine(L"[" + tag + L"]");
    service.logLine(L"version=" + decimal(version));
    service.logLine(L"virtual=" + entry.path);
    service.logLine(L"destination=" + platform::widePath(localPath));
    service.logLine(L"expected_md5=" + entry.md5);
    service.logLine(L"actual_md5=" + entry.md5);
    service.logLine(L"action=already-current");
    return true;
}
