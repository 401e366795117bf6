// version.ini bodies from the network: parsing never fails, the fields keep
// their promises, the server list equals the plain loop over 1..count, and a
// relative launcher path never leaves the base URL.
// Run with -dict=fuzz/manifest.dict to reach the keys quickly.

#include <cstdint>
#include <cstdlib>

#include "core/error.h"
#include "core/manifest.h"
#include "core/text.h"

namespace {

// The servers as the plain loop over every number finds them; only for
// counts small enough to walk.
std::vector<UpdateServer> serversByLoop(const IniMap& map) {
    std::vector<UpdateServer> servers;
    const std::int32_t count = iniInt(map, L"UpdateServersCount");
    for (std::int32_t n = 1; n <= count; ++n) {
        const auto host = map.find(L"UpdateServerHost_" + decimal(n));
        if (host == map.end() || host->second.empty()) continue;
        const auto name = map.find(L"UpdateServerName_" + decimal(n));
        servers.push_back({n, name == map.end() ? L"Patch_" + decimal(n) : name->second, host->second});
    }
    return servers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Bytes body(data, data + size);
    const IniMap map = parseIniText(decodeManifestText(body));
    const ServerManifest m = manifestFromIni(map);
    if (asciiUpper(m.launcherMd5) != m.launcherMd5) std::abort();

    if (iniInt(map, L"UpdateServersCount") <= 100000) {
        const std::vector<UpdateServer> expected = serversByLoop(map);
        if (expected.size() != m.servers.size()) std::abort();
        for (std::size_t i = 0; i < expected.size(); ++i)
            if (expected[i].number != m.servers[i].number || expected[i].name != m.servers[i].name ||
                expected[i].baseUrl != m.servers[i].baseUrl)
                std::abort();
    }

    const std::wstring base = L"http://h/pw/";
    std::wstring url;
    try {
        url = launcherFileUrl(base, m.launcherFile);
    } catch (const LauncherError&) {
        return 0;
    }
    const std::wstring& file = m.launcherFile;
    if (file.starts_with(L"https://") || file.starts_with(L"http://")) {
        if (url != file) std::abort();
    } else {
        if (!url.starts_with(base)) std::abort();
        const std::wstring path = url.substr(base.size());
        if (path.empty() || path.front() == L'/' || path.find(L"..") != std::wstring::npos ||
            path.find(L':') != std::wstring::npos || path.find(L'\\') != std::wstring::npos)
            std::abort();
    }
    return 0;
}
