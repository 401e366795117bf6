/*
 * Maps a listed virtual path to its place in the client folder. The first folder of the normalized
 * path picks the archive: shaders\a.txt belongs to shaders.pck if that is a file there, and is
 * loose otherwise. The loose path is filled in either way.
 */
#include "update/destination.h"

#include "core/text.h"
#include "core/virtual_path.h"
#include "platform/files.h"

namespace {

// Expects `first` in lower case already; `path` may still have capitals, so its ending is lowered
// here. The length test comes first because size() - 5 would wrap around on a shorter path.
bool alwaysLoose(const std::wstring& first, const std::wstring& path) {
    if (first == L"x64" || first == L"userdata" || first == L"logs" || first == L"screenshots") return true;
    return first == L"data" && path.size() >= 5 && asciiLower(path.substr(path.size() - 5)) == L".data";
}

}  // namespace

platform::Path clientFolderOf(const std::wstring& baseDir) { return platform::Path(baseDir) / platform::Path(L"element"); }

FileDestination resolveDestination(const platform::Path& clientFolder, const std::wstring& virtualPath) {
    FileDestination d;
    d.localPath = toLocalPath(clientFolder, virtualPath);
    const std::wstring path = normalizeVirtualPath(virtualPath);
    const std::size_t slash = path.find(L'\\');
    if (slash == std::wstring::npos) return d;
    const std::wstring first = asciiLower(path.substr(0, slash));
    if (alwaysLoose(first, path)) return d;

    const platform::Path archive = clientFolder / platform::Path(first + L".pck");
    const platform::PathKind kind = platform::pathKindOrThrow(platform::widePath(archive), "status");
    if (kind != platform::PathKind::File) return d;
    d.inArchive = true;
    d.archivePath = archive;
    d.archiveKey = asciiLower(platform::widePath(archive));
    return d;
}

std::wstring sameFileKey(std::wstring key) {
    for (wchar_t& c : key) {
        // Capitals U+0410 to U+042F lie 0x20 below their small letters, as in Latin, while U+0400
        // to U+040F lie 0x50 below: U+0401 becomes U+0451.
        if ((c >= L'A' && c <= L'Z') || (c >= 0x410 && c <= 0x42F))
            c = static_cast<wchar_t>(c + 0x20);
        else if (c >= 0x400 && c <= 0x40F)
            c = static_cast<wchar_t>(c + 0x50);
    }
    return key;
}
