/*
 * Turns the bytes of a version.ini into a ServerManifest and fetches the files it leads to. The
 * bytes are decoded to text, parsed into an IniMap, and then read field by field, with defaults
 * where a key is missing. The launcher's file name passes through launcherFilePath, which tells an
 * absolute URL from a path below the mirror, so the URL builder and the download apply the same
 * rules. Both fetch functions hand the optional signed release on to getMirrorFile, which does the
 * checking.
 */
#include "core/manifest.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "core/error.h"
#include "core/http.h"
#include "core/text.h"
#include "core/url.h"

namespace {

// The value of the first key present, or null.
const std::wstring* firstPresent(const IniMap& map, std::initializer_list<const wchar_t*> keys) {
    // The order of `keys` is the order of preference: a later spelling counts only when the
    // earlier ones are missing.
    for (const wchar_t* key : keys) {
        const auto it = map.find(key);
        if (it != map.end()) return &it->second;
    }
    return nullptr;
}

std::wstring valueOr(const IniMap& map, const std::wstring& key, std::wstring fallback) {
    const auto it = map.find(key);
    return it == map.end() ? std::move(fallback) : it->second;
}

// Servers numbered 1..count whose host is set, in number order. The count
// comes from the server and may be two billion, so rather than trying every
// number we visit the host keys that exist and keep those spelled exactly as
// "UpdateServerHost_" + N would be.
std::vector<UpdateServer> serversFromIni(const IniMap& map) {
    const std::int32_t count = iniInt(map, L"UpdateServersCount");
    static const std::wstring kHostPrefix = L"UpdateServerHost_";
    std::vector<UpdateServer> servers;
    // The map is sorted, so the keys with this prefix stand together: start at the first one and
    // stop at the first key without it. The work depends on the keys present, not on `count`.
    for (auto it = map.lower_bound(kHostPrefix); it != map.end() && it->first.starts_with(kHostPrefix); ++it) {
        const std::wstring_view suffix = std::wstring_view(it->first).substr(kHostPrefix.size());
        std::int32_t n = 0;
        // Comparing the number's own spelling with the suffix refuses variants such as "01": it
        // would stand for 1, but "1" is not "01". So no two entries can share a number.
        if (!parseDecimalInt32(suffix, n) || n < 1 || n > count || decimal(n) != suffix) continue;
        if (it->second.empty()) continue;
        const std::wstring number = decimal(n);
        servers.push_back({n, valueOr(map, L"UpdateServerName_" + number, L"Patch_" + number), it->second});
    }
    // The map's order is that of text, where "10" comes before "2"; callers get the order of the
    // numbers.
    std::sort(servers.begin(), servers.end(),
              [](const UpdateServer& a, const UpdateServer& b) { return a.number < b.number; });
    return servers;
}

}  // namespace

std::wstring decodeManifestText(const Bytes& body) {
    if (body.size() >= 2 && body[0] == 0xFF && body[1] == 0xFE)
        return fromUtf16LeBytes(body.data() + 2, body.size() - 2);
    return fromUtf8(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

ServerManifest manifestFromIni(const IniMap& map) {
    ServerManifest m;
    m.version = iniInt(map, L"Version");
    m.launcherVersion = iniInt(map, L"LauncherVer");
    if (const std::wstring* file = firstPresent(map, {L"LauncherFile", L"LauncherUpdate", L"LauncherUrl"}))
        m.launcherFile = *file;
    if (const std::wstring* md5 = firstPresent(map, {L"LauncherMD5", L"LauncherMd5", L"LauncherHash"}))
        m.launcherMd5 = asciiUpper(*md5);
    m.protectKey = valueOr(map, L"ProtectKey", L"");
    m.oldProtectKey = valueOr(map, L"OldProtectKey", L"");
    m.servers = serversFromIni(map);
    return m;
}

ServerManifest parseServerManifest(const Bytes& body) { return manifestFromIni(parseIniText(decodeManifestText(body))); }

std::optional<std::wstring> launcherFilePath(const std::wstring& launcherFile) {
    if (launcherFile.empty()) throw LauncherError("LauncherFile is empty");
    // Case-sensitive on purpose: "HTTP://" is taken as a relative path and its
    // ":" refuses it.
    if (launcherFile.starts_with(L"https://") || launcherFile.starts_with(L"http://")) return std::nullopt;
    std::wstring path = launcherFile;
    std::replace(path.begin(), path.end(), L'\\', L'/');
    // Leading slashes go, so "\\bin\a.exe" becomes "bin/a.exe"; a name of slashes alone becomes
    // empty and is refused below.
    path.erase(0, std::min(path.find_first_not_of(L'/'), path.size()));
    // ".." is refused anywhere, also inside a name such as "a..b", and ":" keeps out drive letters
    // and other URL schemes.
    if (path.empty() || path.find(L"..") != std::wstring::npos || path.find(L':') != std::wstring::npos)
        throw LauncherError("unsafe LauncherFile path");
    return path;
}

std::wstring launcherFileUrl(const std::wstring& baseUrl, const std::wstring& launcherFile) {
    const std::optional<std::wstring> path = launcherFilePath(launcherFile);
    return path ? joinUrl(baseUrl, *path) : launcherFile;
}

ServerManifest fetchServerManifest(platform::HttpSession& session, const UpdateServer& server,
                                   const CancelFlag* cancel, const SignedRelease* release) {
    return parseServerManifest(getMirrorFile(session, server.baseUrl, L"version.ini", cancel, release, true));
}

Bytes fetchLauncherFile(platform::HttpSession& session, const UpdateServer& server, const std::wstring& launcherFile,
                        const CancelFlag* cancel, const SignedRelease* release) {
    const std::optional<std::wstring> path = launcherFilePath(launcherFile);
    if (!path) {
        // An absolute URL has no entry to be checked against, so with a release it is refused
        // before any request is made.
        if (release != nullptr) throw LauncherError(toUtf8(launcherFile) + " is not listed in the signed release");
        return getUrlNoCache(session, launcherFile, cancel);
    }
    return getMirrorFile(session, server.baseUrl, *path, cancel, release, true);
}
