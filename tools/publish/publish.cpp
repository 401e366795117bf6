#include "publish.h"


#include <algorithm>
#include <climits>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <system_error>

#include "core/error.h"
#include "core/manifest.h"
#include "core/md5.h"
#include "core/text.h"
#include "core/update_list.h"
#include "core/virtual_path.h"
#include "output_file.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/std_filesystem.h"
#include "launcher_version.h"
#include "selfupdate/self_update.h"

namespace fs = std::filesystem;

namespace {

// The launcher inflates a payload into at most this many bytes; a larger file
// can only reach it raw.
constexpr std::uint64_t kLauncherInflateLimit = 0x80000000ull;

using Lines = std::vector<std::pair<std::wstring, std::wstring>>;

std::string utf8(const fs::path& path) { return toUtf8(platform::widePath(path)); }

std::optional<Bytes> readIfPresent(const fs::path& path) {
    const platform::PathKind kind = platform::pathKindOrThrow(platform::widePath(path), "status");
    if (kind == platform::PathKind::Missing) return std::nullopt;
    return readWholeFile(platform::widePath(path));
}

// True when it wrote: an identical file stays untouched, so its time stamp
// does not make mirror synchronisation copy it again.
bool writeIfChanged(const fs::path& target, const Bytes& content) {
    const std::wstring path = platform::widePath(target);
    if (platform::nodeKindOrThrow(path, "status") == platform::NodeKind::File &&
        platform::fileSizeOrThrow(path) == content.size() && readWholeFile(path) == content)
        return false;
    writeOutputFile(path, content);
    return true;
}

// Inner lies at or below outer.
bool isWithin(const fs::path& inner, const fs::path& outer) {
    const auto [outerEnd, innerAt] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return outerEnd == outer.end();
}

void checkFolders(const PublishOptions& options) {
    const fs::path client = platform::fsPath(options.clientDir);
    if (!fs::is_directory(client)) throw LauncherError("the client folder " + utf8(client) + " is not a folder");
    // The game folder given for its element folder: every path would be
    // published one level too deep, and players would get element/element/...
    for (const fs::directory_entry& item : fs::directory_iterator(client)) {
        if (asciiLower(platform::widePath(item.path().filename())) != L"element" || !item.is_directory()) continue;
        throw LauncherError("the client folder " + utf8(client) +
                            " holds an element folder, so it is the game folder above the client: give --client " +
                            utf8(item.path()) + " (from here players would get element\\" +
                            toUtf8(platform::widePath(item.path().filename())) + "\\...)");
    }
    const platform::PathKind mirror = platform::pathKindOrThrow(options.mirrorDir, "status");
    if (mirror != platform::PathKind::Missing && mirror != platform::PathKind::Directory)
        throw LauncherError("the mirror folder " + toUtf8(options.mirrorDir) + " is not a folder");
    const fs::path a = fs::weakly_canonical(client);
    const fs::path b = fs::weakly_canonical(platform::fsPath(options.mirrorDir));
    if (isWithin(a, b) || isWithin(b, a))
        throw LauncherError("the mirror folder and the client folder must lie outside each other");
}

// The name version.ini gives the launcher: the launcher refuses ".." and ":"
// in it and joins it to the server's URL unescaped, so only characters that
// need no escaping pass, and none of the mirror's own names.
std::wstring launcherFileName(const std::wstring& file) {
    const std::wstring name = platform::widePath(platform::fsPath(file).filename());
    const std::wstring lower = asciiLower(name);
    bool plain = !name.empty() && name.find(L"..") == std::wstring::npos;
    for (const wchar_t c : name)
        plain = plain && ((c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') ||
                          c == L'-' || c == L'.' || c == L'_' || c == L'~');
    bool reserved = lower == L"version.ini" || lower == L"md5files.list" || lower == L"element";
    if (lower.size() > 11 && lower.compare(0, 6, L"update") == 0 && lower.compare(lower.size() - 5, 5, L".list") == 0)
        reserved = reserved ||
                   std::all_of(lower.begin() + 6, lower.end() - 5, [](wchar_t c) { return c >= L'0' && c <= L'9'; });
    if (plain && !reserved) {
        try {
            validateVirtualPath(name);
        } catch (const LauncherError&) {
            plain = false;
        }
    }
    if (!plain || reserved)
        throw LauncherError("the launcher file name " + toUtf8(name) +
                            " cannot be offered: use letters, digits, \"-\", \"_\", \"~\" and single dots, "
                            "and no name the mirror uses itself");
    return name;
}

// Distinct payload names that differ only in letter case would overwrite
// each other on a mirror kept on Windows.
void checkPayloadNames(const ClientTree& tree, const ReportSink& report) {
    std::map<std::wstring, const ClientEntry*> seen;
    std::size_t clashes = 0;
    for (const ClientEntry& entry : tree.entries) {
        const auto [at, inserted] = seen.try_emplace(asciiLower(payloadFileName(entry.path)), &entry);
        if (inserted) continue;
        report(L"cannot publish " + entry.path + L": its payload name differs from that of " + at->second->path +
               L" only in letter case");
        ++clashes;
    }
    if (clashes > 0)
        throw LauncherError(std::to_string(clashes) +
                            " payload name(s) would collide on a case-insensitive file system");
}

}  // namespace

bool matchesRawPattern(std::wstring_view pattern, std::wstring_view virtualPath) {
    const std::wstring p = asciiLower(normalizeVirtualPath(pattern));
    const std::wstring s = asciiLower(normalizeVirtualPath(virtualPath));
    std::size_t pi = 0, si = 0;
    std::size_t star = std::wstring::npos, resume = 0;
    while (si < s.size()) {
        if (pi < p.size() && p[pi] == L'*') {
            star = pi++;
            resume = si;
        } else if (pi < p.size() && (p[pi] == L'?' || p[pi] == s[si])) {
            ++pi;
            ++si;
        } else if (star != std::wstring::npos) {
            pi = star + 1;
            si = ++resume;  // let the last star take one more character
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == L'*') ++pi;
    return pi == p.size();
}

Bytes encodeUpdateList(const Lines& lines) {
    std::wstring text = L"\uFEFF";
    for (const auto& [path, md5] : lines) text += path + L"=" + md5 + L"\r\n";
    return compressZlib(toUtf16LeBytes(text));
}

std::string updateVersionIni(std::wstring_view previous, const Lines& values,
                             const std::vector<std::wstring>& dropKeys) {
    std::vector<std::wstring> out;
    std::set<std::wstring> written;
    bool first = true;
    forEachLine(previous, [&](std::wstring_view line) {
        std::wstring text(line);
        if (first && !text.empty() && text[0] == L'\uFEFF') text.erase(0, 1);
        first = false;
        const std::wstring trimmed = trimWide(text);
        const std::size_t eq = trimmed.find(L'=');
        if (!trimmed.empty() && trimmed[0] != L';' && trimmed[0] != L'#' && trimmed[0] != L'[' &&
            eq != std::wstring::npos) {
            const std::wstring key = trimWide(std::wstring_view(trimmed).substr(0, eq));
            if (std::find(dropKeys.begin(), dropKeys.end(), key) != dropKeys.end()) return;
            const auto value =
                std::find_if(values.begin(), values.end(), [&](const auto& v) { return v.first == key; });
            if (value != values.end()) {
                // A later duplicate would win over the new value: drop it.
                if (written.insert(key).second) out.push_back(key + L"=" + value->second);
                return;
            }
        }
        out.push_back(text);
    });
    // No blank lines piling up at the end from one publication to the next.
    while (!out.empty() && trimWide(out.back()).empty()) out.pop_back();
    for (const auto& [key, value] : values)
        if (!written.count(key)) out.push_back(key + L"=" + value);
    std::string bytes;
    for (const std::wstring& line : out) bytes += toUtf8(line) + "\r\n";
    return bytes;
}

PublishSummary publishClient(const PublishOptions& options, const ReportSink& report,
                             const FileProgressSink& progress) {
    if (options.version < 1) throw LauncherError("the version must be 1 or more");
    checkFolders(options);
    const fs::path mirror = platform::fsPath(options.mirrorDir);

    const std::optional<Bytes> previousIni = readIfPresent(mirror / "version.ini");
    const ServerManifest previous = previousIni ? parseServerManifest(*previousIni) : ServerManifest{};
    const std::int64_t expected = static_cast<std::int64_t>(previous.version) + 1;
    if (options.version != expected)
        throw LauncherError("version " + std::to_string(options.version) + " refused: the mirror is at version " +
                            std::to_string(previous.version) + ", so the next one is " + std::to_string(expected));

    // What the launchers of the previous version were told; an empty mirror
    // told them nothing, so every file is new to it.
    std::map<std::u16string, Md5Digest> known;
    if (previous.version >= 1) {
        const std::optional<Bytes> list = readIfPresent(mirror / "md5files.list");
        if (!list)
            throw LauncherError("the mirror is at version " + std::to_string(previous.version) +
                                " but has no md5files.list");
        try {
            for (const ListEntry& entry : parseUpdateList(*list)) known[clientSortKey(entry.path)] = entry.md5;
        } catch (const LauncherError& e) {
            throw LauncherError(std::string("the mirror's md5files.list: ") + e.what());
        }
    }

    std::wstring launcherName;
    Bytes launcher;
    if (!options.launcherFile.empty()) {
        launcherName = launcherFileName(options.launcherFile);
        launcher = readWholeFile(options.launcherFile);
        // Every player's launcher would download it and refuse it, at every start.
        std::wstring reason;
        if (!validateLauncherImage(launcher, &reason))
            throw LauncherError("the launcher file " + toUtf8(launcherName) +
                                " is not a 64-bit Windows executable the launcher accepts (" + toUtf8(reason) + ")");
        // Announced under another number, it would be fetched again by every
        // launcher that starts from the number it was built as.
        const std::optional<std::uint16_t> built = launcherBuildVersion(launcher);
        if (built && *built != options.launcherVersion)
            throw LauncherError("the launcher file " + toUtf8(launcherName) + " was built as version " +
                                std::to_string(*built) + ", not " + std::to_string(options.launcherVersion) +
                                ": announce --launcher-version " + std::to_string(*built) +
                                ", or build it with -DVORNELA_LAUNCHER_VERSION=" +
                                std::to_string(options.launcherVersion));
    }

    const ClientTree tree = scanClient(options.clientDir, options.key1, options.key2, report);
    checkPayloadNames(tree, report);

    std::vector<bool> raw;
    std::uint64_t totalBytes = 0;
    for (const ClientEntry& entry : tree.entries) {
        raw.push_back(std::any_of(options.rawPatterns.begin(), options.rawPatterns.end(),
                                  [&](const std::wstring& p) { return matchesRawPattern(p, entry.path); }));
        const std::uint64_t size = clientEntrySize(entry);
        if (!raw.back() && size > kLauncherInflateLimit)
            throw LauncherError(toUtf8(entry.path) +
                                " is larger than the launcher inflates (2 GiB): publish it with --raw");
        totalBytes += size;
    }

    // Every name is checked before the first is written: a link or a folder
    // where a file goes must not leave the mirror half-published.
    const auto payloadPath = [&](const ClientEntry& entry) {
        return mirror / "element" / platform::fsPath(payloadFileName(entry.path));
    };
    const fs::path stepList = mirror / platform::fsPath(L"update" + decimal(options.version) + L".list");
    std::vector<fs::path> targets = {stepList, mirror / "md5files.list", mirror / "version.ini"};
    if (!launcherName.empty()) targets.push_back(mirror / platform::fsPath(launcherName));
    for (const ClientEntry& entry : tree.entries) targets.push_back(payloadPath(entry));
    for (const fs::path& target : targets) checkOutputPath(platform::widePath(target));

    PublishSummary summary;
    Lines all, changed;
    std::uint64_t doneBytes = 0;
    for (std::size_t i = 0; i < tree.entries.size(); ++i) {
        const ClientEntry& entry = tree.entries[i];
        const std::uint64_t size = clientEntrySize(entry);
        if (progress) progress(doneBytes, totalBytes, entry.path, size);
        doneBytes += size;
        Bytes content = readClientEntry(entry);
        const Md5Digest md5 = LegacyFormat::md5Hex(content);
        all.emplace_back(entry.path, md5);
        const auto before = known.find(clientSortKey(entry.path));
        if (before == known.end() || !sameMd5(before->second, md5)) changed.emplace_back(entry.path, md5);
        std::optional<std::uint64_t> larger;  // the zlib stream's size, where it is the longer form
        Bytes payload;
        if (raw[i]) {
            payload = std::move(content);
        } else {
            payload = compressZlib(content);
            // The launcher takes a payload as it is when its bytes have the
            // listed MD5, so the shorter form is served.
            if (payload.size() > content.size()) {
                larger = payload.size();
                payload = std::move(content);
            }
        }
        if (!writeIfChanged(payloadPath(entry), payload)) continue;
        ++summary.payloadsWritten;
        if (larger)
            report(L"published raw: " + entry.path + L" (zlib would make its " +
                   decimal(static_cast<std::uint64_t>(payload.size())) + L" bytes " + decimal(*larger) + L")");
    }
    summary.entries = all.size();
    summary.changed = changed.size();

    // A list is a zlib stream whatever its size: the launcher reads no
    // other form. Only an empty one comes out larger (2 bytes, 10 as zlib).
    writeIfChanged(stepList, encodeUpdateList(changed));
    writeIfChanged(mirror / "md5files.list", encodeUpdateList(all));

    Lines values = {{L"Version", decimal(options.version)}};
    std::vector<std::wstring> dropKeys;
    if (!launcherName.empty()) {
        writeIfChanged(mirror / platform::fsPath(launcherName), launcher);
        values.emplace_back(L"LauncherFile", launcherName);
        values.emplace_back(L"LauncherVer", decimal(options.launcherVersion));
        values.emplace_back(L"LauncherMD5", LegacyFormat::md5Hex(launcher));
        // Older spellings that would otherwise stand beside the new keys.
        dropKeys = {L"LauncherUpdate", L"LauncherUrl", L"LauncherMd5", L"LauncherHash"};
    }
    const std::string ini =
        updateVersionIni(previousIni ? decodeManifestText(*previousIni) : std::wstring(), values, dropKeys);
    writeIfChanged(mirror / "version.ini", Bytes(ini.begin(), ini.end()));
    return summary;
}
