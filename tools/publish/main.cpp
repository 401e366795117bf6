// vornela-publish: builds an update server's tree from a client folder.

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "core/text.h"
#include "guild_set.h"
#include "pck/pck_archive.h"
#include "platform/console.h"
#include "platform/image.h"
#include "publish.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr const wchar_t* kUsage =
    L"usage: vornela-publish --client DIR --mirror OUT --version N\n"
    L"                       [--launcher FILE --launcher-version V] [--raw PATTERN]...\n"
    L"                       [--key1 K --key2 K]\n"
    L"       vornela-publish --guild-icons OUT --list FILE --png FILE --version N\n"
    L"  --client DIR        the client folder, laid out like a player's element folder: every\n"
    L"                      loose file and every member of its .pck archives is published\n"
    L"  --mirror OUT        the update server's folder; created when missing\n"
    L"  --version N         the new client version: the Version of OUT/version.ini plus one\n"
    L"                      (1 for an empty OUT)\n"
    L"  --launcher FILE     also offer this launcher executable, copied to OUT, as version V;\n"
    L"                      it must be a 64-bit x64 Windows program, as the launcher checks\n"
    L"  --launcher-version V\n"
    L"  --raw PATTERN       keep the payloads of matching paths uncompressed; repeatable.\n"
    L"                      PATTERN is matched against the whole path below element:\n"
    L"                      * any characters (\"/\" and \"\\\" included), ? one character,\n"
    L"                      letter case ignored, \"/\" and \"\\\" alike; e.g. \"*.mp4\", \"video/*\"\n"
    L"  --key1 K, --key2 K  the archives' keys when they differ from the game's defaults\n"
    L"Writes OUT/element/ (one payload per file), OUT/update<N>.list (files new or changed\n"
    L"since the previous version), OUT/md5files.list (every file) and OUT/version.ini last.\n"
    L"With --guild-icons OUT it publishes a guild icon set for the community's web site instead:\n"
    L"OUT/iconlist_guild.txt (the list FILE as it is), OUT/iconlist_guild.png (the PNG FILE) and\n"
    L"OUT/version.txt (N, written last). N must be above the version OUT already holds; an empty\n"
    L"list or a picture the launcher cannot convert is refused.\n"
    L"Exit status: 0 done, 1 failed (nothing is announced), 2 usage error.\n";

int usage(const std::wstring& problem) {
    if (!problem.empty()) platform::writeErr(L"vornela-publish: " + problem + L"\n");
    platform::writeErr(kUsage);
    return kExitUsage;
}

std::optional<std::int32_t> parseNonNegative(const std::wstring& text) {
    std::int32_t value = 0;
    if (!parseDecimalInt32(text, value) || value < 0) return std::nullopt;
    return value;
}

int publishGuildIcons(GuildSetOptions& guild, const std::optional<std::int32_t>& version,
                      const std::vector<std::wstring>& seen) {
    for (const std::wstring& option : seen) {
        if (option != L"--guild-icons" && option != L"--list" && option != L"--png" && option != L"--version")
            return usage(option + L" does not go with --guild-icons");
    }
    if (guild.listFile.empty() || guild.pngFile.empty() || !version)
        return usage(L"--guild-icons needs --list, --png and --version");
    guild.version = *version;
    const platform::GraphicsStartup graphics;  // the picture is checked through GDI+ on Windows
    try {
        publishGuildSet(guild);
        platform::writeOut(L"guild icons version " + decimal(guild.version) + L" published\n");
        return kExitOk;
    } catch (const std::exception& e) {
        platform::writeErr(L"vornela-publish: " + wideFromErrorText(e.what()) + L"\n");
        return kExitFailure;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::wstring> args = platform::commandLineArguments(argc, argv);
    PublishOptions options;
    std::optional<std::int32_t> version, launcherVersion;
    std::wstring key1 = L"3141592653", key2 = L"1732050807";
    std::vector<std::wstring> seen;
    GuildSetOptions guild;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::wstring& arg = args[i];
        if (arg == L"--help" || arg == L"-h") {
            platform::writeOut(kUsage);
            return kExitOk;
        }
        if (arg.rfind(L"--", 0) != 0) return usage(L"unexpected argument: " + arg);
        if (i + 1 >= args.size()) return usage(arg + L" needs a value");
        const std::wstring& value = args[++i];
        if (arg != L"--raw") {
            if (std::find(seen.begin(), seen.end(), arg) != seen.end()) return usage(arg + L" given twice");
            seen.push_back(arg);
        }
        if (arg == L"--client") {
            options.clientDir = value;
        } else if (arg == L"--mirror") {
            options.mirrorDir = value;
        } else if (arg == L"--version") {
            version = parseNonNegative(value);
            if (!version || *version < 1) return usage(L"--version needs a number of 1 or more");
        } else if (arg == L"--launcher") {
            options.launcherFile = value;
        } else if (arg == L"--launcher-version") {
            launcherVersion = parseNonNegative(value);
            if (!launcherVersion) return usage(L"--launcher-version needs a number of 0 or more");
        } else if (arg == L"--raw") {
            if (trimWide(value).empty()) return usage(L"--raw needs a pattern");
            options.rawPatterns.push_back(value);
        } else if (arg == L"--key1") {
            key1 = value;
        } else if (arg == L"--key2") {
            key2 = value;
        } else if (arg == L"--guild-icons") {
            guild.outDir = value;
        } else if (arg == L"--list") {
            guild.listFile = value;
        } else if (arg == L"--png") {
            guild.pngFile = value;
        } else {
            return usage(L"unknown option: " + arg);
        }
    }
    if (!guild.outDir.empty()) {
        if (!options.rawPatterns.empty()) return usage(L"--raw does not go with --guild-icons");
        return publishGuildIcons(guild, version, seen);
    }
    if (!guild.listFile.empty() || !guild.pngFile.empty()) return usage(L"--list and --png go with --guild-icons");
    if (options.clientDir.empty() || options.mirrorDir.empty() || !version)
        return usage(L"--client, --mirror and --version are required");
    if (options.launcherFile.empty() != !launcherVersion)
        return usage(L"--launcher and --launcher-version go together");
    options.version = *version;
    options.launcherVersion = launcherVersion.value_or(0);
    try {
        options.key1 = static_cast<std::int32_t>(parsePckKey(key1));
        options.key2 = parsePckKey(key2);
    } catch (const std::exception&) {
        return usage(L"--key1 and --key2 take a decimal or 0x-hexadecimal number");
    }

    try {
        const PublishSummary summary = publishClient(
            options, [](const std::wstring& line) { platform::writeErr(L"vornela-publish: " + line + L"\n"); });
        platform::writeOut(L"version " + decimal(options.version) + L": " + decimal(std::uint64_t{summary.entries}) +
                           L" files in md5files.list, " + decimal(std::uint64_t{summary.changed}) + L" in update" +
                           decimal(options.version) + L".list, " + decimal(std::uint64_t{summary.payloadsWritten}) +
                           L" payloads written\n");
        return kExitOk;
    } catch (const std::exception& e) {
        platform::writeErr(L"vornela-publish: " + wideFromErrorText(e.what()) + L"\n");
        return kExitFailure;
    }
}
