// vornela-launcher: the launcher's engine without a window.

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "app/launcher_log.h"
#include "app/settings.h"
#include "core/text.h"
#include "update/launcher_service.h"
#include "platform/console.h"
#include "platform/files.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr const wchar_t* kUsage =
    L"usage: vornela-launcher [--dir DIR] [--server N] [--debug] COMMAND\n"
    L"commands:\n"
    L"  servers [--select N]   list the update servers, or make server N current\n"
    L"  check                  ask the selected server (--server N, default the current one)\n"
    L"                         for the client and launcher versions it offers\n"
    L"  play                   start the game (element\\x64\\elementclient_64.exe)\n";

struct Options {
    std::wstring dir = L".";
    std::optional<std::int32_t> server;
    bool debug = false;
    std::wstring command;
    std::vector<std::wstring> rest;
};

std::optional<std::int32_t> parseNumber(const std::wstring& text) {
    std::int32_t value = 0;
    if (text.empty() || !parseDecimalInt32(text, value)) return std::nullopt;
    return value;
}

int usage(const std::wstring& problem) {
    if (!problem.empty()) platform::writeErr(problem + L"\n");
    platform::writeErr(kUsage);
    return kExitUsage;
}

int failWith(const std::exception& e) {
    platform::writeErr(L"Ошибка: " + errorMessageText(e.what()) + L"\n");
    return kExitFailure;
}

// The configured server of that number; null, with a message, when none.
const UpdateServer* findServer(const LauncherSettings& settings, std::int32_t number) {
    for (const auto& server : settings.updateServers)
        if (server.number == number) return &server;
    platform::writeErr(L"Ошибка: нет сервера с номером " + decimal(number) + L"\n");
    return nullptr;
}

int runCheck(const Options& options) {
    if (!options.rest.empty()) return usage(L"unknown argument: " + options.rest[0]);
    LauncherSettings settings = loadSettings(options.dir);
    if (options.debug) settings.Debug = true;  // for this run only, never saved
    const UpdateServer* server = findServer(settings, options.server.value_or(settings.CurrentServer));
    if (server == nullptr) return kExitUsage;

    LauncherLog log(platform::widePath(platform::fsPath(settings.baseDir) / "launcher.log"), settings.Debug);
    LauncherService service(
        settings,
        [&](const std::wstring& text) {
            appendLog(log, text);
            platform::writeOut(text + L"\n");
        },
        nullptr, [&](const std::wstring& text) { appendLog(log, text); });
    const ServerManifest manifest = service.fetchVersion(*server, nullptr);
    platform::writeOut(L"client: local " + decimal(settings.Version) + L" server " + decimal(manifest.version) +
                       L"; launcher: local " + decimal(settings.LauncherVer) + L" server " +
                       decimal(manifest.launcherVersion) + L"\n");
    return kExitOk;
}

int runPlay(const Options& options) {
    if (!options.rest.empty()) return usage(L"unknown argument: " + options.rest[0]);
    LauncherSettings settings = loadSettings(options.dir);
    LauncherService service(settings, [](const std::wstring&) {}, nullptr, nullptr);
    try {
        service.launchGame();
    } catch (const std::exception& e) {
        platform::writeErr(L"Не удалось запустить игру.\n" + errorMessageText(e.what()) + L"\n");
        return kExitFailure;
    }
    platform::writeOut(L"Игра запущена\n");
    return kExitOk;
}

int runServers(const Options& options) {
    std::optional<std::int32_t> select;
    for (std::size_t i = 0; i < options.rest.size(); ++i) {
        if (options.rest[i] == L"--select" && i + 1 < options.rest.size()) {
            select = parseNumber(options.rest[++i]);
            if (!select) return usage(L"--select needs a server number");
        } else {
            return usage(L"unknown argument: " + options.rest[i]);
        }
    }
    LauncherSettings settings = loadSettings(options.dir);
    if (select) {
        if (findServer(settings, *select) == nullptr) return kExitUsage;
        settings.CurrentServer = *select;
        saveSettings(settings);
    }
    for (const auto& server : settings.updateServers) {
        platform::writeOut((server.number == settings.CurrentServer ? L"* " : L"  ") + decimal(server.number) +
                           L"\t" + server.name + L"\t" + server.baseUrl + L"\n");
    }
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::wstring> args = platform::commandLineArguments(argc, argv);
    Options options;
    std::size_t i = 0;
    for (; i < args.size() && options.command.empty(); ++i) {
        const std::wstring& arg = args[i];
        if (arg == L"--dir" && i + 1 < args.size()) {
            options.dir = args[++i];
        } else if (arg == L"--server" && i + 1 < args.size()) {
            options.server = parseNumber(args[++i]);
            if (!options.server) return usage(L"--server needs a server number");
        } else if (arg == L"--debug") {
            options.debug = true;
        } else if (arg == L"--help" || arg == L"-h") {
            platform::writeOut(kUsage);
            return kExitOk;
        } else if (!arg.empty() && arg[0] == L'-') {
            return usage(L"unknown option: " + arg);
        } else {
            options.command = arg;
        }
    }
    options.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    if (options.command.empty()) return usage(L"");
    try {
        if (options.command == L"servers") return runServers(options);
        if (options.command == L"check") return runCheck(options);
        if (options.command == L"play") return runPlay(options);
        return usage(L"unknown command: " + options.command);
    } catch (const std::exception& e) {
        return failWith(e);
    }
}
