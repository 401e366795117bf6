/*
 * Keeps the client's guild icon list and texture at the version the server announces.
 * updateGuildIcons checks the settings and turns whatever installIcons raises into an Outcome;
 * installIcons fetches the version, compares it with the local one and the files on disk, and if
 * needed downloads both files, converts the picture and writes the set into the archive or a loose
 * folder. The new version is saved last, so an install that raises midway leaves the old number
 * and the next run tries again. Jobs on a WorkQueue carry the two downloads.
 */
#include "guild/guild_icons.h"

#include <chrono>
#include <exception>
#include <memory>

#include "core/atomic_file.h"
#include "core/error.h"
#include "core/http.h"
#include "core/ini_text.h"
#include "core/text.h"
#include "core/work_queue.h"
#include "guild/png_to_dds.h"
#include "pck/pck_archive.h"
#include "platform/files.h"
#include "platform/text.h"
#include "settings/settings.h"

namespace {


using Clock = std::chrono::steady_clock;

std::wstring msSince(Clock::time_point start) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    return decimal(static_cast<std::int64_t>(ns / 1000000)) + L" ms";
}

// Raises when the status cannot be read, so an unreadable file is not taken for a missing one and
// does not set off a reinstall.
bool present(const platform::Path& path) {
    return platform::pathKindOrThrow(platform::widePath(path), "exists") != platform::PathKind::Missing;
}

// One download on a session of its own, so the two run side by side.
Bytes download(const std::wstring& url, const CancelFlag* cancel) {
    platform::HttpSession session = openHttpSession();
    return getUrlNoCache(session, url, cancel);
}

// Where the set lives in the client, and two leftover files beside the
// launcher: while either is there, the set is installed afresh.
struct IconPaths {
    explicit IconPaths(const std::wstring& baseDir)
        : base(platform::Path(baseDir)),
          client(base / platform::Path(L"element")),
          archive(client / platform::Path(L"surfaces.pck")),
          looseFolder(client / platform::Path(L"surfaces") / platform::Path(L"iconset")),
          looseList(looseFolder / platform::Path(L"iconlist_guild.txt")),
          looseTexture(looseFolder / platform::Path(L"iconlist_guild.dds")),
          leftoverList(base / platform::Path(L"iconlist_guild.txt")),
          leftoverPicture(base / platform::Path(L"iconlist_guild.png")) {}

    // Members are initialised in this order, and several are built from earlier ones (base, then
    // client, then looseFolder), so reordering them would read paths not yet constructed.
    platform::Path base, client, archive, looseFolder, looseList, looseTexture, leftoverList, leftoverPicture;
};

// The list and the picture, side by side, each job with copies of its URL;
// the queue joins them on every way out, also when the first one raises.
void downloadSet(const LauncherService& service, const CancelFlag* cancel, Bytes& list, Bytes& picture) {
    const LauncherSettings& settings = service.settings;
    // One worker for each download, none waiting. The jobs write straight into the caller's `list`
    // and `picture`, which may be read only once both tickets have been taken.
    WorkQueue downloads(2, 0);
    const WorkQueue::Ticket listJob = downloads.schedule(
        [&list, url = settings.ListUrl, cancel](unsigned, const CancelFlag*) { list = download(url, cancel); });
    const WorkQueue::Ticket pictureJob = downloads.schedule(
        [&picture, url = settings.ImageUrl, cancel](unsigned, const CancelFlag*) { picture = download(url, cancel); });
    const Clock::time_point t2 = Clock::now();
    // Claimed in this order, so when both downloads fail it is the list's error that is raised,
    // whichever failed first.
    for (const WorkQueue::Ticket job : {listJob, pictureJob})
        if (const std::exception_ptr error = downloads.take(job)) std::rethrow_exception(error);
    service.logLine(L"[GUILD PERF] parallel downloads wait: " + msSince(t2));
}

// The set into surfaces.pck, or loose beside it when the client has none.
void writeSet(const LauncherService& service, const IconPaths& paths, bool archivePresent, const Bytes& list,
              const Bytes& texture) {
    const LauncherSettings& settings = service.settings;
    if (!archivePresent) {
        // The list goes first; if it cannot be written, the texture is not attempted.
        if (!writeAtomicFile(platform::widePath(paths.looseList), list) ||
            !writeAtomicFile(platform::widePath(paths.looseTexture), texture))
            throw LauncherError("cannot write loose guild icon files");
        service.status(L"surfaces.pck не найден — иконки кланов записаны в element\\surfaces\\iconset");
    } else {
        const Clock::time_point t4 = Clock::now();
        std::unique_ptr<PckArchive> archive =
            openPckArchive(platform::widePath(paths.archive), settings.Key1, settings.Key2, true);
        service.logLine(L"[GUILD PERF] PCK open/index: " + msSince(t4));

        const Clock::time_point t5 = Clock::now();
        archive->putEntry(kGuildListMember, list);
        archive->putEntry(kGuildTextureMember, texture);
        // Both entries are looked up before the file table is saved, so a missing one raises
        // without reaching saveFileTable.
        if (archive->find(kGuildListMember) == nullptr || archive->find(kGuildTextureMember) == nullptr)
            throw LauncherError("guild icon files are missing after PCK write");
        archive->saveFileTable(false);
        service.logLine(L"[GUILD PERF] PCK write/save: " + msSince(t5));
        service.status(L"Иконки кланов записаны в surfaces.pck: surfaces\\iconset\\iconlist_guild.txt/.dds");
        archive.reset();
    }
}

// False means a problem already told through service.status; other failures are raised. True also
// covers the runs that install nothing: the set is current, or AutoUpdate is off.
bool installIcons(LauncherService& service, const CancelFlag* cancel, Clock::time_point t0) {
    LauncherSettings& settings = service.settings;
    const IconPaths paths(settings.baseDir);

    const Clock::time_point t1 = Clock::now();
    Bytes versionBody;
    {
        platform::HttpSession session = openHttpSession();
        versionBody = getUrlNoCache(session, settings.VersionUrl, cancel);
    }
    const std::wstring versionText = iconVersionText(versionBody);
    service.logLine(L"[GUILD PERF] version request: " + msSince(t1));

    const std::int32_t v = parseIconVersion(versionText);
    if (v < 0) {
        service.status(L"Не удалось разобрать версию иконок кланов из " + settings.VersionUrl);
        return false;
    }
    service.status(L"Версия иконок кланов: локальная " + decimal(settings.GuildIconVer) + L", серверная " +
                   decimal(v));

    const bool leftover = present(paths.leftoverList) || present(paths.leftoverPicture);
    const bool archivePresent = present(paths.archive);
    // Loose files count only when there is no archive, and then both must exist. With an archive
    // present its entries are not looked up, so `missing` depends on the leftovers alone.
    const bool loosePresent = !archivePresent && present(paths.looseList) && present(paths.looseTexture);
    const bool missing = leftover || (!archivePresent && !loosePresent);

    // With local version 7 and the set in place, a server version of 7 or 6 stops here. If the set
    // is missing, both go on and install what the server has.
    if (v <= settings.GuildIconVer && !missing) {
        service.logLine(L"[GUILD] fast path: version is current; surfaces.pck scan skipped");
        return true;
    }
    if (!settings.AutoUpdate) {
        service.status(settings.GuildIconVer < v ? L"Доступна новая версия иконок кланов, но AutoUpdate=0"
                                                 : L"Файлы иконок кланов отсутствуют, но AutoUpdate=0");
        return true;
    }
    if (settings.ListUrl.empty() || settings.ImageUrl.empty()) {
        service.status(L"ListUrl или ImageUrl для иконок кланов не указаны");
        return false;
    }
    if (missing && v <= settings.GuildIconVer) {
        service.status(L"Иконки кланов имеют актуальную версию, но отсутствуют в клиенте — восстанавливаю...");
    } else {
        service.status(L"Загружаю иконки кланов версии " + decimal(v) + L"...");
    }

    Bytes list, picture;
    downloadSet(service, cancel, list, picture);
    // The last look at `cancel`: from here on the conversion and the writes run to their end, so a
    // stop does not leave a half-written set.
    throwIfCancelled(cancel);
    if (list.empty()) throw LauncherError("guild icon list is empty");

    const Clock::time_point t3 = Clock::now();
    const Bytes texture = pngToDds(picture);
    service.logLine(L"[GUILD PERF] PNG->DDS: " + msSince(t3));

    writeSet(service, paths, archivePresent, list, texture);

    // Removed only after the set is written. While either exists, `missing` is true, so leaving
    // them would bring a full download on every run with AutoUpdate on.
    platform::deleteFile(platform::widePath(paths.leftoverList));
    platform::deleteFile(platform::widePath(paths.leftoverPicture));

    saveGuildIconVersion(settings, v);
    service.status(L"Иконки кланов обновлены до версии " + decimal(settings.GuildIconVer));
    service.logLine(L"[GUILD PERF] total: " + msSince(t0));
    return true;
}


}  // namespace

Outcome updateGuildIcons(LauncherService& service, const CancelFlag* cancel) {
    const LauncherSettings& settings = service.settings;
    if (!settings.Enabled) {
        service.status(L"Иконки кланов отключены в launcher.ini");
        // Icons switched off give the same Outcome as a finished install, while a missing
        // VersionUrl below is a failure.
        return {};
    }
    if (settings.VersionUrl.empty()) {
        const Outcome failed = Outcome::failed(L"VersionUrl для иконок кланов не указан");
        service.status(failed.error);
        return failed;
    }
    const Clock::time_point t0 = Clock::now();
    try {
        service.status(L"Проверяю обновление иконок кланов...");
        if (installIcons(service, cancel, t0)) return {};
        // No error text here, since installIcons has already shown the reason as a status line.
        return Outcome::failed({});
    } catch (const std::exception& e) {
        // A stop is no failure to report.
        if (isStop(e)) return Outcome::cancelled();
        Outcome failed = Outcome::failed(errorTextToWide(e.what()), errorDetailOf(e));
        // Only a failed request goes to the fetch log, with its target; a conversion or archive
        // error is reported by the status line alone.
        if (failed.cause && isRequestFailure(*failed.cause)) service.logFailedFetch(L"guild", failed.cause->target, e);
        service.status(L"Не удалось обновить иконки кланов: " + failed.error);
        return failed;
    } catch (...) {
        const Outcome failed = Outcome::failed(L"неизвестная ошибка");
        service.status(L"Не удалось обновить иконки кланов: " + failed.error);
        return failed;
    }
}

std::wstring iconVersionText(const Bytes& body) {
    // The bytes FF FE mark UTF-16LE and are skipped: FF FE 37 00 gives "7". Other bodies are tried
    // as UTF-8, then in the ANSI code page; an empty result means neither gave any text.
    if (body.size() >= 2 && body[0] == 0xFF && body[1] == 0xFE) return fromUtf16LeBytes(body.data() + 2, body.size() - 2);
    const std::string_view bytes(reinterpret_cast<const char*>(body.data()), body.size());
    std::wstring text;
    if (platform::utf8ToWide(bytes, text, false) && !text.empty()) return text;
    if (platform::ansiToWide(bytes, text) && !text.empty()) return text;
    return {};
}

// Tries the loosest reading last: a number at the start, then a known INI key, then the first run
// of digits anywhere. "Version=12" is read through its key, and "build 42 of 7" falls through to
// 42. The result is -1 when nothing fits, and installIcons rejects any negative value.
std::int32_t parseIconVersion(std::wstring_view input) {
    std::wstring text = trimWide(input);
    // Trimmed again because white space after the byte order mark was out of reach of the first
    // trim.
    if (!text.empty() && text.front() == L'\xFEFF') text = trimWide(std::wstring_view(text).substr(1));

    std::int32_t value = 0;
    if (parseLeadingInt32(text, value)) return value;

    const IniMap ini = parseIniText(text);
    // Tried in this order; a key that is there but holds no number does not end the search.
    for (const wchar_t* key : {L"Version", L"GuildIconVer", L"GuildIconsVersion", L"IconVersion"}) {
        const auto found = ini.find(key);
        if (found != ini.end() && parseLeadingInt32(found->second, value)) return value;
    }

    std::size_t start = 0;
    while (start < text.size() && (text[start] < L'0' || text[start] > L'9')) ++start;
    std::size_t end = start;
    while (end < text.size() && text[end] >= L'0' && text[end] <= L'9') ++end;
    // Only the first run of digits is tried; if it does not parse, later ones are not looked at.
    if (end > start && parseDecimalInt32(std::wstring_view(text).substr(start, end - start), value)) return value;
    return -1;
}
