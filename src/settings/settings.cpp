/*
 * Turns launcher.ini into a LauncherSettings and back. A load runs from raw bytes through decoded
 * text to a lower-case section and key map, and settingsFromMap lays that map over the built-in
 * defaults, so missing or bad values fall back one by one. In WriteBack mode the result is saved
 * at once, after a copy of the bytes has been kept if nothing in them was recognised. A save
 * formats the whole structure, writes it to a temporary file and moves that over the old one.
 * Since only the formatted keys are written, unknown keys and comment lines disappear at the first
 * save.
 */
#include "settings/settings.h"

#include <algorithm>
#include <atomic>
#include <limits>

#include "community.h"
#include "core/atomic_file.h"
#include "core/error.h"
#include "core/text.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"

namespace {

// Bounds both the numbers isServerKey accepts and the loop in settingsFromMap, so the two agree on
// which server keys count.
constexpr std::int32_t kMaxServers = 64;
constexpr std::size_t kWritePiece = 1048576;

// Part of the temporary file name in saveSettings; atomic, so two threads saving at once draw
// different numbers.
std::atomic<std::uint64_t> saveCounter{0};

// Raises `text` with the file or folder it concerns and the failed call's code.
[[noreturn]] void failedOn(const char* text, const std::wstring& where, std::uint32_t code) {
    throw LauncherError(text, ErrorDetail{errorKindOfCode(code), text, code, 0, where});
}

// `section` carries the current header from one line to the next, so lines must arrive in file
// order. Malformed lines are dropped without an error.
void parseLine(std::wstring_view raw, std::wstring& section, SettingsMap& map) {
    std::wstring line = trimWide(raw);
    // A byte order mark left in front of the text would hide the '[' of a first header, and every
    // key below it would be lost. The second trim removes blanks that stood behind the mark.
    if (!line.empty() && line[0] == 0xFEFF) line = trimWide(std::wstring_view(line).substr(1));
    if (line.size() >= 2 && line.front() == L'[' && line.back() == L']') {
        // Stored in lower case because findSetting lowers its arguments before it looks. "[]"
        // gives an empty section, which makes the lines after it ignored until the next header.
        section = asciiLower(trimWide(std::wstring_view(line).substr(1, line.size() - 2)));
        return;
    }
    // Comment signs count only at the start of a line, so "Key1=a;b" keeps the value "a;b".
    if (section.empty() || line.empty() || line[0] == L';' || line[0] == L'#') return;
    // The first '=' divides the line, so an address may contain more of them: "ListUrl=a?b=c"
    // gives the value "a?b=c".
    const std::size_t eq = line.find(L'=');
    if (eq == std::wstring::npos) return;
    const std::wstring key = asciiLower(trimWide(std::wstring_view(line).substr(0, eq)));
    if (key.empty()) return;
    // A repeated key overwrites the earlier one, and a repeated section adds to the first. An
    // empty value is stored too, which settingText tells apart from a missing key.
    map[section][key] = trimWide(std::wstring_view(line).substr(eq + 1));
}

SettingsMap parseSettingsText(const std::wstring& text) {
    SettingsMap map;
    std::wstring section;
    forEachLine(text, [&](std::wstring_view line) { parseLine(line, section, map); });
    return map;
}

// The pointer leads into `map`, so it must not outlive the map or the entry. Null means the
// section or the key is absent.
const std::wstring* findSetting(const SettingsMap& map, std::wstring_view section, std::wstring_view key) {
    const auto s = map.find(asciiLower(section));
    if (s == map.end()) return nullptr;
    const auto k = s->second.find(asciiLower(key));
    return k == s->second.end() ? nullptr : &k->second;
}

// An empty file, or one holding only the byte order mark, succeeds with empty text.
bool decodeSettings(const Bytes& bytes, std::wstring& text) {
    std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (raw.size() >= 3 && raw.substr(0, 3) == "\xEF\xBB\xBF") raw.remove_prefix(3);
    text.clear();
    // UTF-8 has to be tried first: its multi-byte letters would also pass through the ANSI code
    // page, but come out as wrong characters.
    return raw.empty() || platform::utf8ToWide(raw, text, true) || platform::ansiToWide(raw, text);
}

Bytes readSettingsBytes(const std::wstring& path) {
    // Sharing for reading and writing lets the open succeed while another program has the file
    // open for writing.
    platform::File file = platform::openFile(path, {platform::FileAccess::Read,
                                                    platform::kShareRead | platform::kShareWrite,
                                                    platform::FileCreate::OpenExisting, platform::kHintSequential});
    std::uint64_t size = 0;
    // The size limit is checked before the cast below, so a huge file cannot wrap to a small
    // buffer size where size_t has 32 bits.
    if (!file.isOpen() || !platform::fileSize(file, &size) || size > std::numeric_limits<std::size_t>::max() / 2)
        failedOn("cannot read launcher.ini", path, platform::lastError());
    Bytes bytes(static_cast<std::size_t>(size));
    std::size_t got = 0;
    if (!platform::readAt(file, 0, bytes.data(), bytes.size(), &got))
        failedOn("cannot read launcher.ini", path, platform::lastError());
    // The file may have shrunk after its size was taken; without this the missing tail would be
    // parsed as zero bytes.
    bytes.resize(got);
    return bytes;
}

// The keys the load reads, besides the server keys.
struct KnownKey {
    const wchar_t* section;
    const wchar_t* key;
};
// Keep this in step with settingsFromMap. A file whose only key is read there but absent here
// would count as unreadable and be reset to the defaults.
constexpr KnownKey kKnownKeys[] = {
    {L"Options", L"Version"},
    {L"Options", L"LauncherVer"},
    {L"Options", L"GuildIconVer"},
    {L"Options", L"Debug"},
    {L"Options", L"Key1"},
    {L"Options", L"Key2"},
    {L"GuildIcons", L"Enabled"},
    {L"GuildIcons", L"AutoUpdate"},
    {L"GuildIcons", L"VersionUrl"},
    {L"GuildIcons", L"ListUrl"},
    {L"GuildIcons", L"ImageUrl"},
    {L"UpdateServers", L"ServerCount"},
    {L"UpdateServers", L"CurrentServer"},
    {L"Links", L"SiteUrl"},
    {L"Links", L"CabinetUrl"},
    {L"Links", L"ForumUrl"},
    {L"Links", L"SupportUrl"},
};

// UpdateServerName_N or UpdateServerHost_N (lower case), N as the load spells it.
bool isServerKey(std::wstring_view key) {
    for (const std::wstring_view prefix :
         {std::wstring_view(L"updateservername_"), std::wstring_view(L"updateserverhost_")}) {
        if (key.substr(0, prefix.size()) != prefix) continue;
        const std::wstring_view digits = key.substr(prefix.size());
        std::int32_t n = 0;
        // Comparing with decimal(n) refuses other spellings of the number: "updateserverhost_01"
        // does not count, because the load looks up "UpdateServerHost_1" and would never find it.
        // 0 and 65 fall outside the range.
        return parseDecimalInt32(digits, n) && n >= 1 && n <= kMaxServers && digits == decimal(n);
    }
    return false;
}

// One recognised key anywhere is enough, whatever its value, for the file to pass as a real
// launcher.ini.
bool holdsKnownKey(const SettingsMap& map) {
    for (const KnownKey& known : kKnownKeys)
        if (findSetting(map, known.section, known.key) != nullptr) return true;
    const auto servers = map.find(L"updateservers");
    return servers != map.end() && std::any_of(servers->second.begin(), servers->second.end(),
                                               [](const auto& entry) { return isServerKey(entry.first); });
}

// What a load makes of the file's bytes.
struct Reading {
    SettingsMap map;
    bool unreadable = false;  // not one setting can be taken from it
};

Reading readingOf(const Bytes& bytes) {
    Reading reading;
    std::wstring text;
    if (!decodeSettings(bytes, text)) {
        // The map stays empty here, so the load goes on with the defaults.
        reading.unreadable = true;
        return reading;
    }
    reading.map = parseSettingsText(text);
    // Random bytes decode through the ANSI code page into lines of junk, so
    // decoding alone says nothing; a file with nothing but blanks has nothing
    // to lose.
    const bool hasText =
        std::any_of(text.begin(), text.end(), [](wchar_t c) { return c != 0xFEFF && !isWideSpace(c); });
    // A single value that does not convert only takes its default, as it
    // always has: the rest of the file is the player's and reads fine.
    reading.unreadable = hasText && !holdsKnownKey(reading.map);
    return reading;
}

// Pads with a zero for the backup name: 7 gives "07" and 45 gives "45". Only the last two digits
// of a value survive.
std::wstring twoDigits(int value) {
    return {static_cast<wchar_t>(L'0' + value / 10 % 10), static_cast<wchar_t>(L'0' + value % 10)};
}

// Returns only when all bytes are written and flushed, because the load then saves defaults over
// the original. On failure the partial copy is deleted, so it cannot pass for a full one; the file
// is closed first since it was opened without sharing.
void writeNewFile(const std::wstring& path, platform::File& file, const Bytes& bytes) {
    bool written = true;
    // Each round takes at most kWritePiece bytes: 2500000 bytes go out as 1048576, 1048576 and
    // 402848.
    for (std::size_t done = 0; written && done < bytes.size(); done += kWritePiece)
        written = platform::writeAll(file, bytes.data() + done, std::min(kWritePiece, bytes.size() - done));
    if (written && platform::flushFile(file)) return;
    file.close();
    platform::deleteFile(path);
    throw LauncherError("cannot back up launcher.ini");
}

// The bytes as read, under the first free launcher.ini.bad-<local time> name
// beside the file. Returns that name.
std::wstring keepUnreadableCopy(const std::wstring& iniPath, const Bytes& bytes) {
    // The plain name and the suffixes "-2" to "-100" are tried. For 3 February 2025, 09:05:07 the
    // first is launcher.ini.bad-2025-02-03-090507.
    constexpr int kNames = 100;
    const platform::LocalTime t = platform::localTime();
    const std::wstring stem = iniPath + L".bad-" + decimal(static_cast<std::int32_t>(t.year)) + L"-" +
                              twoDigits(t.month) + L"-" + twoDigits(t.day) + L"-" + twoDigits(t.hour) +
                              twoDigits(t.minute) + twoDigits(t.second);
    for (int n = 1; n <= kNames; ++n) {
        const std::wstring path = n == 1 ? stem : stem + L"-" + decimal(static_cast<std::int32_t>(n));
        // CreateNew tests for the name and claims it in one step, so an earlier copy is never
        // overwritten, even if another process picks the same name.
        platform::File file = platform::openFile(
            path, {platform::FileAccess::Write, platform::kShareNone, platform::FileCreate::CreateNew,
                   platform::kHintSequential});
        if (file.isOpen()) {
            writeNewFile(path, file, bytes);
            return path;
        }
        const std::uint32_t code = platform::lastError();
        // Only a taken name is worth another try; an error such as denied access would meet the
        // next name as well.
        if (code != platform::kErrorFileExists && code != platform::kErrorAlreadyExists) break;
    }
    // This leaves loadSettings before its save, which is what keeps the unreadable original in
    // place.
    throw LauncherError("cannot back up launcher.ini");
}

// An empty path means an InMemory load, so the text then says the file was not changed instead of
// naming a copy.
std::wstring noticeLine(const std::wstring& backupPath) {
    const std::wstring cause = L"launcher.ini не удалось прочитать";
    if (backupPath.empty()) return cause + L"; файл не изменён, используются настройки по умолчанию";
    return cause + L"; копия сохранена как " + platform::widePath(platform::Path(backupPath).filename()) +
           L", настройки сброшены";
}

}  // namespace

LauncherSettings defaultSettings() {
    LauncherSettings s;
    // No key is read for this, so the value set here is the one each load returns.
    s.gameExecutable = L"x64\\elementclient_64.exe";
    // A fresh folder starts from the version this launcher was built as, so
    // that it does not fetch itself again when the mirror announces it.
    s.LauncherVer = community::kLauncherVersion;
    s.SiteUrl = community::kSiteUrl;
    s.CabinetUrl = community::kCabinetUrl;
    s.ForumUrl = community::kForumUrl;
    s.SupportUrl = community::kSiteUrl;
    s.Key1 = L"3141592653";
    s.Key2 = L"1732050807";
    s.VersionUrl = community::kGuildVersionUrl;
    s.ListUrl = community::kGuildListUrl;
    s.ImageUrl = community::kGuildImageUrl;
    // The list must not be empty and must hold number 1: settingsFromMap falls back to it with
    // CurrentServer set to 1, and selectedServer takes its first entry.
    s.updateServers = {{1, L"Vornela", community::kUpdateServer1}, {2, L"Vornela2", community::kUpdateServer2}};
    return s;
}

// The fallback serves a missing key only. "SupportUrl=" with nothing behind it gives an empty
// text, not the default address.
std::wstring settingText(const SettingsMap& map, std::wstring_view section, std::wstring_view key,
                         const std::wstring& fallback) {
    const std::wstring* value = findSetting(map, section, key);
    return value ? *value : fallback;
}

// Unlike settingText, an empty value also takes the fallback, as does one that does not parse as a
// 32-bit number. The range is left to the caller: "-5" comes back as -5.
std::int32_t settingInt(const SettingsMap& map, std::wstring_view section, std::wstring_view key,
                        std::int32_t fallback) {
    const std::wstring* value = findSetting(map, section, key);
    std::int32_t parsed = 0;
    if (value == nullptr || value->empty() || !parseDecimalInt32(*value, parsed)) return fallback;
    return parsed;
}

// Raises only when decoding fails. Text without a single known key gives a map without complaint;
// that test belongs to readingOf.
SettingsMap parseSettingsBytes(const Bytes& bytes) {
    std::wstring text;
    if (!decodeSettings(bytes, text)) throw LauncherError("cannot decode launcher.ini");
    return parseSettingsText(text);
}

SettingsMap readSettingsFile(const std::wstring& path) { return parseSettingsBytes(readSettingsBytes(path)); }

// Must write the keys settingsFromMap reads, under the same sections; a key left out here returns
// to its default after the next save.
std::wstring formatSettings(const LauncherSettings& s) {
    // A gap in the numbers (servers 1 and 3) must survive the next load, so
    // the count is the highest number rather than the number of entries.
    std::int32_t serverCount = 0;
    for (const auto& server : s.updateServers) serverCount = std::max(serverCount, server.number);
    const auto flag = [](bool b) { return std::wstring(b ? L"1" : L"0"); };
    std::wstring t;
    const auto line = [&t](const std::wstring& text) { t += text + L"\r\n"; };
    line(L"[Options]");
    line(L"Version=" + decimal(s.Version));
    line(L"LauncherVer=" + decimal(s.LauncherVer));
    line(L"GuildIconVer=" + decimal(s.GuildIconVer));
    line(L"Debug=" + flag(s.Debug));
    line(L"Key1=" + s.Key1);
    line(L"Key2=" + s.Key2);
    line(L"");
    line(L"[GuildIcons]");
    line(L"Enabled=" + flag(s.Enabled));
    line(L"AutoUpdate=" + flag(s.AutoUpdate));
    line(L"VersionUrl=" + s.VersionUrl);
    line(L"ListUrl=" + s.ListUrl);
    line(L"ImageUrl=" + s.ImageUrl);
    line(L"");
    line(L"[UpdateServers]");
    line(L"ServerCount=" + decimal(serverCount));
    line(L"CurrentServer=" + decimal(s.CurrentServer));
    for (const auto& server : s.updateServers) {
        line(L"UpdateServerName_" + decimal(server.number) + L"=" + server.name);
        line(L"UpdateServerHost_" + decimal(server.number) + L"=" + server.baseUrl);
    }
    line(L"");
    line(L"[Links]");
    line(L"SiteUrl=" + s.SiteUrl);
    line(L"CabinetUrl=" + s.CabinetUrl);
    line(L"ForumUrl=" + s.ForumUrl);
    line(L"SupportUrl=" + s.SupportUrl);
    return t;
}

// Encoding comes first, so a text that cannot be encoded fails before any file is created. From
// then on each failure path removes the temporary file and raises.
void saveSettings(const LauncherSettings& settings) {
    std::string bytes;
    if (!platform::wideToUtf8(formatSettings(settings), bytes)) throw LauncherError("cannot encode launcher.ini");
    // The process id separates two launchers, the counter two saves within the same millisecond.
    // The file lies beside launcher.ini, so the final move stays within one folder.
    const std::wstring temp = settings.iniPath + L".tmp_" + decimal(platform::currentProcessId()) + L"_" +
                              decimal(platform::monotonicMs()) + L"_" + decimal(saveCounter.fetch_add(1));
    platform::File file = platform::openFile(
        temp, {platform::FileAccess::Write, platform::kShareNone, platform::FileCreate::CreateNew,
               platform::kHintSequential | platform::kHintTemporary});
    if (!file.isOpen()) {
        const std::uint32_t code = platform::lastError();
        failedOn("cannot create launcher.ini temporary file", platform::widePath(platform::Path(temp).parent_path()),
                 code);
    }
    const auto discard = [&] {
        // Taken before the close and the delete, which may change the last error. failedOn throws,
        // so the callers below do not continue after discard.
        const std::uint32_t code = platform::lastError();
        file.close();
        platform::deleteFile(temp);
        failedOn("cannot replace launcher.ini", settings.iniPath, code);
    };
    for (std::size_t done = 0; done < bytes.size();) {
        const std::size_t piece = std::min(kWritePiece, bytes.size() - done);
        if (!platform::writeAll(file, bytes.data() + done, piece)) discard();
        done += piece;
    }
    // Flushed before the move, so that launcher.ini does not become a name for data that has not
    // reached the disk.
    if (!platform::flushFile(file)) discard();
    // The file was opened without sharing, so the handle must be gone before the file can be
    // moved.
    file.close();
    if (!replaceRetryingHeld(&platform::moveReplace, temp, settings.iniPath)) {
        const std::uint32_t code = platform::lastError();
        platform::deleteFile(temp);
        failedOn("cannot replace launcher.ini", settings.iniPath, code);
    }
}

// Starts from the defaults and replaces what the map supplies, so an empty map gives a complete,
// usable result.
LauncherSettings settingsFromMap(const SettingsMap& map) {
    LauncherSettings s = defaultSettings();
    // A negative number becomes 0; LauncherVer below is held at 1 or more, and takes the built-in
    // version when missing.
    s.Version = std::max(settingInt(map, L"Options", L"Version", 0), 0);
    s.LauncherVer = std::max(settingInt(map, L"Options", L"LauncherVer", s.LauncherVer), 1);
    s.GuildIconVer = std::max(settingInt(map, L"Options", L"GuildIconVer", 0), 0);
    // Every number but 0 switches it on. A word such as "true" is not a number and takes the
    // fallback: off here, on for Enabled and AutoUpdate.
    s.Debug = settingInt(map, L"Options", L"Debug", 0) != 0;
    s.Key1 = settingText(map, L"Options", L"Key1", s.Key1);
    s.Key2 = settingText(map, L"Options", L"Key2", s.Key2);
    s.Enabled = settingInt(map, L"GuildIcons", L"Enabled", 1) != 0;
    s.AutoUpdate = settingInt(map, L"GuildIcons", L"AutoUpdate", 1) != 0;
    s.VersionUrl = settingText(map, L"GuildIcons", L"VersionUrl", s.VersionUrl);
    s.ListUrl = settingText(map, L"GuildIcons", L"ListUrl", s.ListUrl);
    s.ImageUrl = settingText(map, L"GuildIcons", L"ImageUrl", s.ImageUrl);
    s.SiteUrl = settingText(map, L"Links", L"SiteUrl", s.SiteUrl);
    s.CabinetUrl = settingText(map, L"Links", L"CabinetUrl", s.CabinetUrl);
    s.ForumUrl = settingText(map, L"Links", L"ForumUrl", s.ForumUrl);
    s.SupportUrl = settingText(map, L"Links", L"SupportUrl", s.SupportUrl);
    s.CurrentServer = settingInt(map, L"UpdateServers", L"CurrentServer", 1);

    // "ServerCount=1000" is cut to 64. A missing or negative count gives 0, which leads to the
    // built-in list.
    const std::int32_t count = std::clamp(settingInt(map, L"UpdateServers", L"ServerCount", 0), 0, kMaxServers);
    std::vector<UpdateServer> servers;
    for (std::int32_t n = 1; n <= count; ++n) {
        const std::wstring host = settingText(map, L"UpdateServers", L"UpdateServerHost_" + decimal(n), L"");
        // The host decides whether a server exists. With a count of 3 and hosts 1 and 3, the
        // result is two entries that keep the numbers 1 and 3; a missing name for the last becomes
        // "Patch_3".
        if (host.empty()) continue;
        servers.push_back(
            {n, settingText(map, L"UpdateServers", L"UpdateServerName_" + decimal(n), L"Patch_" + decimal(n)), host});
    }
    if (servers.empty()) {
        // The stored number referred to a list that is not there, so it must not select among the
        // built-in servers.
        s.CurrentServer = 1;  // the built-in list stays
    } else {
        s.updateServers = std::move(servers);
    }
    // Afterwards CurrentServer names an entry in the list: a stored 2 with servers 1 and 3 becomes
    // 1. Both branches above leave at least one entry for front().
    if (currentServer(s) == nullptr) s.CurrentServer = s.updateServers.front().number;

    return s;
}

LauncherSettings loadSettings(const std::wstring& folder, SettingsLoad mode, SettingsNotice* notice) {
    std::wstring absolute;
    if (!platform::absolutePath(folder, &absolute)) platform::throwFileSystemError("cannot make absolute path", folder);
    const platform::Path base(absolute);
    const std::wstring baseDir = platform::widePath(base),
                       iniPath = platform::widePath(base / platform::Path(L"launcher.ini"));

    // A path that cannot be examined raises here. Treating it as missing would let a WriteBack
    // load put defaults over an existing file.
    const platform::PathKind kind = platform::pathKindOrThrow(iniPath, "exists");
    Bytes bytes;
    Reading reading;
    if (kind != platform::PathKind::Missing) {
        bytes = readSettingsBytes(iniPath);
        reading = readingOf(bytes);
    }

    // For a missing or unreadable file the map holds no key that is looked up, so this yields the
    // defaults.
    LauncherSettings s = settingsFromMap(reading.map);
    s.baseDir = baseDir;
    s.iniPath = iniPath;
    SettingsNotice said;
    if (reading.unreadable) {
        // Kept before anything is written over it: the player's servers and
        // versions may be all that is left of them.
        if (mode == SettingsLoad::WriteBack) said.backupPath = keepUnreadableCopy(iniPath, bytes);
        said.line = noticeLine(said.backupPath);
    }
    // Runs even when nothing was corrected, and creates a missing file. It must stay behind the
    // backup above.
    if (mode == SettingsLoad::WriteBack) saveSettings(s);
    // Filled in last, so the caller's notice is left untouched when the save raises.
    if (notice != nullptr) *notice = std::move(said);
    return s;
}

namespace {
// The new value is set in `settings` before saving because saveSettings writes the whole
// structure.
template <typename Field>
void saveField(LauncherSettings& settings, Field LauncherSettings::*field, Field value) {
    const Field old = settings.*field;
    settings.*field = value;
    try {
        saveSettings(settings);
    } catch (...) {
        // Puts memory back in line with the last successful save; otherwise a later save of
        // another field would store the rejected value too.
        settings.*field = old;
        throw;
    }
}
}  // namespace

void saveClientVersion(LauncherSettings& settings, std::int32_t version) {
    saveField(settings, &LauncherSettings::Version, version);
}

void saveGuildIconVersion(LauncherSettings& settings, std::int32_t version) {
    saveField(settings, &LauncherSettings::GuildIconVer, version);
}

// The pointer leads into updateServers and is void once that list changes. With duplicate numbers
// the first entry wins.
const UpdateServer* currentServer(const LauncherSettings& settings) {
    for (const auto& server : settings.updateServers)
        if (server.number == settings.CurrentServer) return &server;
    return nullptr;
}
