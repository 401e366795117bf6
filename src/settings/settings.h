#pragma once
// launcher.ini: the launcher's persistent configuration. Read once at start,
// normalised and written back at once, and rewritten whenever a stored value
// changes. Every save replaces the whole file atomically.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/update_server.h"

struct LauncherSettings {
    std::wstring baseDir;  // absolute folder of the launcher
    std::wstring iniPath;

    std::int32_t Version = 0;
    std::int32_t LauncherVer = 1;
    std::int32_t GuildIconVer = 0;
    std::int32_t CurrentServer = 1;

    std::wstring gameExecutable;  // below `element`; never stored
    std::wstring gameArguments;   // never stored

    std::wstring SiteUrl, CabinetUrl, ForumUrl, SupportUrl;
    std::wstring Key1, Key2;  // archive keys as text; parsed by the archive reader
    bool Debug = false;
    // Diagnostics for this run only (vornela-launcher --debug): never stored,
    // so no save of the run writes it into Debug.
    bool debugForRun = false;

    bool Enabled = true;
    bool AutoUpdate = true;
    std::wstring VersionUrl, ListUrl, ImageUrl;

    std::vector<UpdateServer> updateServers;
};

// section (lower case) -> key (lower case) -> value (case kept)
using SettingsMap = std::map<std::wstring, std::map<std::wstring, std::wstring>>;

// The built-in defaults: community addresses, two built-in servers.
LauncherSettings defaultSettings();

// How a load treats launcher.ini on disk.
enum class SettingsLoad {
    // Creates a missing file and writes the normalised one back.
    WriteBack,
    // For commands that change nothing: normalised in memory, the file (or
    // its absence) left as it is.
    InMemory,
};

// A launcher.ini that cannot be read as it stands, as opposed to one that
// only needs normalising (a value clamped or not a number, a CurrentServer
// not in the list, an unknown key dropped): it fails to decode, or it has
// lines but not one key the load reads. Its bytes
// are kept as launcher.ini.bad-YYYY-MM-DD-hhmmss (local time; "-2", "-3" ...
// after a name already taken, never over one) before a WriteBack load saves
// the defaults over them; when that copy fails the load raises "cannot back
// up launcher.ini" and leaves the file alone.
struct SettingsNotice {
    std::wstring line;        // the status line saying so; empty when the file was read
    std::wstring backupPath;  // the copy kept; empty when none (InMemory)
};

// Reads or creates launcher.ini in `folder` and normalises it; WriteBack
// always writes it back. `notice`, when given, receives what the load says
// about a file it could not read. Raises LauncherError, or filesystem_error
// "exists".
LauncherSettings loadSettings(const std::wstring& folder, SettingsLoad mode = SettingsLoad::WriteBack,
                              SettingsNotice* notice = nullptr);
void saveSettings(const LauncherSettings& settings);
// Set, save, and on failure put the old value back before rethrowing.
void saveClientVersion(LauncherSettings& settings, std::int32_t version);
void saveGuildIconVersion(LauncherSettings& settings, std::int32_t version);

SettingsMap readSettingsFile(const std::wstring& path);
// The decoding and parsing half of readSettingsFile.
SettingsMap parseSettingsBytes(const Bytes& bytes);
// Fields from a parsed file, normalised as a load does (baseDir and iniPath
// stay empty).
LauncherSettings settingsFromMap(const SettingsMap& map);
// The exact text saveSettings writes.
std::wstring formatSettings(const LauncherSettings& settings);

std::wstring settingText(const SettingsMap& map, std::wstring_view section, std::wstring_view key,
                         const std::wstring& fallback);
std::int32_t settingInt(const SettingsMap& map, std::wstring_view section, std::wstring_view key,
                        std::int32_t fallback);

// Diagnostic logging is on: the stored Debug setting, or this run's.
inline bool diagnosticsOn(const LauncherSettings& settings) { return settings.Debug || settings.debugForRun; }

// The server with CurrentServer's number, or null.
const UpdateServer* currentServer(const LauncherSettings& settings);
