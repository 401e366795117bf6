#include "support/client_fixture.h"

#include <stdexcept>

#include "core/md5.h"
#include "core/text.h"
#include "core/zlib.h"
#include "pck/pck_archive.h"
#include "platform/files.h"

Bytes listFileBytes(const std::vector<ListEntry>& entries) {
    std::wstring text = L"\uFEFF";
    for (const auto& e : entries) text += e.path + L"=" + e.md5 + L"\r\n";
    return deflateZlib(toUtf16LeBytes(text));
}

void publishFiles(const TestHttpServer& server, const std::string& name, const std::vector<ClientFile>& files) {
    std::vector<ListEntry> entries;
    for (const auto& f : files) {
        entries.push_back({f.path, LegacyFormat::md5Hex(f.content)});
        server.put(payloadPath(f.path), deflateZlib(f.content));
    }
    server.put("/" + name, listFileBytes(entries));
}

LauncherSettings settingsWithServers(const std::filesystem::path& folder, const std::vector<UpdateServer>& servers,
                                     std::int32_t version) {
    LauncherSettings settings = loadSettings(platform::widePath(folder));
    settings.updateServers = servers;
    settings.CurrentServer = servers.front().number;
    settings.Version = version;
    settings.Debug = true;
    saveSettings(settings);
    return settings;
}

void makeArchive(const std::filesystem::path& file, const std::vector<ClientFile>& members) {
    std::filesystem::create_directories(file.parent_path());
    const LauncherSettings defaults = defaultSettings();
    createPckArchive(platform::widePath(file), 2, static_cast<std::int32_t>(parsePckKey(defaults.Key1)),
                     parsePckKey(defaults.Key2));
    auto archive = openPckArchive(platform::widePath(file), defaults.Key1, defaults.Key2, true);
    for (const auto& m : members) archive->putEntry(m.path, m.content);
    archive->saveFileTable(true);
}

Bytes archiveMember(const std::filesystem::path& file, const std::wstring& path) {
    const LauncherSettings defaults = defaultSettings();
    auto archive = openPckArchive(platform::widePath(file), defaults.Key1, defaults.Key2, false);
    const PckEntry* entry = archive->find(path);
    if (entry == nullptr) throw std::runtime_error("no member " + toUtf8(path));
    return archive->readEntry(*entry);
}
