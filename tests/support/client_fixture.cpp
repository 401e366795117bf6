/*
 * Builds both sides of an update for tests: what a server offers and what a player has.
 * publishFiles turns files into zlib payloads plus a list made by listFileBytes, while
 * settingsWithServers saves the player's settings with the first server selected. makeArchive and
 * archiveMember write and read archives with the default keys, so the two must be used together.
 */
#include "support/client_fixture.h"

#include <stdexcept>

#include "core/md5.h"
#include "core/text.h"
#include "core/zlib.h"
#include "pck/pck_archive.h"
#include "platform/files.h"
#include "platform/std_filesystem.h"

Bytes listFileBytes(const std::vector<ListEntry>& entries) {
    std::wstring text = L"\uFEFF";
    for (const auto& e : entries) text += e.path + L"=" + e.md5 + L"\r\n";
    return deflateZlib(toUtf16LeBytes(text));
}

void publishFiles(const TestHttpServer& server, const std::string& name, const std::vector<ClientFile>& files) {
    std::vector<ListEntry> entries;
    for (const auto& f : files) {
        // The MD5 is that of the plain content, while the payload served is the compressed form.
        entries.push_back({f.path, LegacyFormat::md5Hex(f.data)});
        server.put(payloadPath(f.path), deflateZlib(f.data));
    }
    server.put("/" + name, listFileBytes(entries));
}

LauncherSettings settingsWithServers(const std::filesystem::path& folder, const std::vector<UpdateServer>& servers,
                                     std::int32_t version) {
    LauncherSettings settings = loadSettings(platform::widePath(folder));
    settings.updateServers = servers;
    // front() needs at least one server in the list.
    settings.CurrentServer = servers.front().number;
    settings.Version = version;
    settings.Debug = true;
    saveSettings(settings);
    return settings;
}

void makeArchive(const std::filesystem::path& file, const std::vector<ClientFile>& members) {
    writeLayeredArchive(file, 2, {members}, nullptr);
}

Bytes archiveMember(const std::filesystem::path& file, const std::wstring& path) {
    const LauncherSettings defaults = defaultSettings();
    auto archive = openPckArchive(platform::widePath(file), defaults.Key1, defaults.Key2, false);
    const PckEntry* entry = archive->find(path);
    if (entry == nullptr) throw std::runtime_error("no member " + toUtf8(path));
    return archive->readEntry(*entry);
}
