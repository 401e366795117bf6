// vornela-publish: builds an update server's tree from a client folder.

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "core/text.h"
#include "pck/pck_archive.h"
#include "platform/console.h"
#include "publish.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr const wchar_t* kUsage =
    L"usage: vornela-publish --client DIR --mirror OUT --version N\n"
    L"                       [--launcher FILE --launcher-version V] [--raw PATTERN]...\n"
    L"                       [--key1 K --key2 K]\n"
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

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::wstring> args = platform::commandLineArguments(argc, argv);
    PublishOptions options;
    std::optional<std::int32_t> version, launcherVersion;
    std::wstring key1 = L"3141592653", key2 = L"1732050807";
    std::vector<std::wstring> seen;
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
        } else {
            return usage(L"unknown option: " + arg);
        }
    }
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
