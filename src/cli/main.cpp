// vornela-launcher: the launcher's engine without a window.

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "app/error_explanation.h"
#include "app/launcher_log.h"
#include "app/operations.h"
#include "cli/console_session.h"
#include "core/text.h"
#include "game/game_launch.h"
#include "guild/guild_icons.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/image.h"
#include "recovery/archive_recovery.h"
#include "settings/settings.h"

namespace {

// The numbers are what a calling script sees, and kUsage lists them again as text, so a change
// here needs the same change there. kExitUsage also covers a server number that the settings do
// not have.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitCancelled = 3;
constexpr int kExitGameRunning = 4;

// Two steps are needed because # does not expand its argument. If VORNELA_CONNECTIONS is defined
// as 8, VORNELA_WIDE_VALUE expands it first and yields L"8"; VORNELA_WIDE_TEXT alone would yield
// the macro's name. The result must be a literal, since kUsage joins it to its neighbours at
// compile time.
#define VORNELA_WIDE_TEXT(x) L## #x
#define VORNELA_WIDE_VALUE(x) VORNELA_WIDE_TEXT(x)

constexpr const wchar_t* kUsage =
    L"usage: vornela-launcher [--dir DIR] [--server N] [--connections N] [--debug] COMMAND\n"
    L"commands:\n"
    L"  servers [--select N]   list the update servers, or make server N current\n"
    L"  check                  ask the selected server (--server N, default the current one)\n"
    L"                         for the client and launcher versions it offers\n"
    L"  update                 bring the client to the selected server's version\n"
    L"  verify                 check every client file against the server's list and repair it\n"
    L"  icons                  install the guild icons the [GuildIcons] URLs of launcher.ini offer\n"
    L"                         into element\\surfaces.pck when they are newer or missing\n"
    L"  recover                repair a damaged configs.pck or surfaces.pck from the built-in bundle\n"
    L"  play                   start the game (element\\x64\\elementclient_64.exe)\n"
    L"--connections N: downloads at a time in update and verify (1 to 16, default "
    VORNELA_WIDE_VALUE(VORNELA_CONNECTIONS) L")\n"
    L"exit codes: 0 done, 1 failed, 2 usage, 3 stopped (Ctrl-C), 4 the game is running (update)\n";

// Filled by main from the words before the command. An empty server means the CurrentServer of the
// settings, which are not loaded yet while the arguments are read. rest holds the words after the
// command unparsed; each command accepts or refuses them itself.
struct Options {
    std::wstring dir = L".";
    std::optional<std::int32_t> server;
    unsigned connections = kDefaultConnections;
    bool debug = false;
    std::wstring command;
    std::vector<std::wstring> rest;
};

// Empty text and text the parser refuses give the same nullopt, so a caller needs one test before
// it prints its own message.
std::optional<std::int32_t> parseNumber(const std::wstring& text) {
    std::int32_t value = 0;
    if (text.empty() || !parseDecimalInt32(text, value)) return std::nullopt;
    return value;
}

// Returns the exit code so that a caller can end with "return usage(...)". An empty problem, as
// when no command was given, prints the usage text alone.
int usage(const std::wstring& problem) {
    if (!problem.empty()) platform::writeErr(problem + L"\n");
    platform::writeErr(kUsage);
    return kExitUsage;
}

// After a failure's own line: what it means and what to try, in plain words,
// when the error said what it concerned.
void explain(const std::wstring& sentence) {
    if (!sentence.empty()) platform::writeErr(sentence + L"\n");
}

// Reached from main's catch, after the command's locals are gone: a ConsoleSession has then
// already erased its bar, so the error starts on a line of its own.
int failWith(const std::exception& e) {
    platform::writeErr(L"Ошибка: " + errorMessageText(e.what()) + L"\n");
    explain(explainError(e));
    return kExitFailure;
}

// The configured server of that number; null, with a message, when none.
const UpdateServer* findServer(const LauncherSettings& settings, std::int32_t number) {
    // The first match wins. The pointer leads into settings.updateServers, so it holds only while
    // that settings object lives and its list is not changed.
    for (const auto& server : settings.updateServers)
        if (server.number == number) return &server;
    platform::writeErr(L"Ошибка: нет сервера с номером " + decimal(number) + L"\n");
    return nullptr;
}

// Asks one server for its manifest and prints local and offered versions side by side. It compares
// nothing: the exit code is 0 whether or not the versions differ.
int runCheck(const Options& options) {
    if (!options.rest.empty()) return usage(L"unknown argument: " + options.rest[0]);
    ConsoleSession session(options.dir, options.debug, SettingsLoad::InMemory);
    const UpdateServer* server = findServer(session.settings, options.server.value_or(session.settings.CurrentServer));
    if (server == nullptr) return kExitUsage;
    ServerManifest manifest;
    try {
        // The test in the handler below relies on the service's status line having the same
        // "Ошибка: " prefix and message text as failWith would print. With any other wording the
        // error would appear twice.
        manifest = session.service.fetchVersion(*server, nullptr);
    } catch (const std::exception& e) {
        // A refused release was already said on stdout, as a status line.
        if (session.lastLine == L"Ошибка: " + errorMessageText(e.what())) return kExitFailure;
        throw;
    }
    session.print(L"client: local " + decimal(session.settings.Version) + L" server " + decimal(manifest.version) +
                  L"; launcher: local " + decimal(session.settings.LauncherVer) + L" server " +
                  decimal(manifest.launcherVersion));
    return kExitOk;
}

// The flag Ctrl-C sets from now on; it lives as long as the signal handler.
CancelFlag& interruptFlag() {
    // Static, so the address given to the signal handler stays valid after the command returns.
    // The flag is not reset here: a second call would return it as it stands, set or not.
    static CancelFlag flag{false};
    platform::cancelOnInterrupt(&flag);
    return flag;
}

// A run that stopped before it changed the recorded version; the user asked
// for a stop and is told so.
int stopped(ConsoleSession& session) {
    // The bar goes first, so that the closing line is the last on the terminal. The operation may
    // already have posted this same text as a status, and lastLine keeps it from being printed
    // again.
    session.bar.finish();
    if (session.lastLine != L"Операция остановлена") session.print(L"Операция остановлена");
    return kExitCancelled;
}

// update and verify: the operation on the selected server, stoppable with
// Ctrl-C; its raised errors end it with "Ошибка: ..." as in the window.
int runEngineCommand(const Options& options, bool update) {
    // Every check that can refuse the command comes before interruptFlag() and the first status
    // line, so a refused run starts no operation. The command's own arguments are judged first,
    // before any settings are loaded.
    if (!options.rest.empty()) return usage(L"unknown argument: " + options.rest[0]);
    ConsoleSession session(options.dir, options.debug, SettingsLoad::WriteBack, options.connections);
    const UpdateServer* server = findServer(session.settings, options.server.value_or(session.settings.CurrentServer));
    if (server == nullptr) return kExitUsage;
    // Only update is refused while the game runs; verify passes this point without asking.
    if (update && gameIsRunning(session.settings)) {
        // The window asks to close the game and retry; a console says so and ends.
        session.print(L"Закройте игру перед обновлением");
        return kExitGameRunning;
    }
    CancelFlag& cancel = interruptFlag();
    std::optional<ErrorDetail> cause;
    // The lambda holds cause by reference, so it may be called only while this function runs. If
    // it is called more than once, the last detail is the one explained.
    session.frontEnd.failedBecause = [&cause](const ErrorDetail& detail) { cause = detail; };
    session.frontEnd.postStatus(update ? kCheckingForUpdatesText : kCheckingFilesText);
    const OperationResult result = runOperation(
        [&] {
            // Both operations get the same flag and front end, so everything after this call
            // treats update and verify alike.
            return update ? updateClientWork(session.service, *server, std::nullopt, &cancel, session.frontEnd)
                          : fullCheckWork(session.service, *server, &cancel, session.frontEnd);
        },
        session.frontEnd);
    // The operation's result says what the run left: one that went on to
    // its end after a late Ctrl-C finished, and says so.
    if (result == OperationResult::Cancelled) return stopped(session);
    // Erased before explain writes, because the bar and the explanation both go to stderr and
    // would otherwise share a line.
    session.bar.finish();
    if (result == OperationResult::Ok) return kExitOk;
    if (cause) explain(explainError(*cause));
    return kExitFailure;
}

// Works on an Outcome with three ends: stopped, ok or failed. stopped() is asked first, so that a
// Ctrl-C gives exit code 3 and not an error.
int runRecover(const Options& options) {
    if (!options.rest.empty()) return usage(L"unknown argument: " + options.rest[0]);
    ConsoleSession session(options.dir, options.debug);
    CancelFlag& cancel = interruptFlag();
    const Outcome outcome = recoverArchivesIfNeeded(session.service, &cancel, isProcessRunning);
    if (outcome.stopped()) return stopped(session);
    session.bar.finish();
    if (outcome.ok()) return kExitOk;
    platform::writeErr(L"Ошибка: " + outcome.error + L"\n");
    if (outcome.cause) explain(explainError(*outcome.cause));
    return kExitFailure;
}

int runIcons(const Options& options) {
    if (!options.rest.empty()) return usage(L"unknown argument: " + options.rest[0]);
    // Declared before the session and therefore destroyed after it, so it spans the whole icon
    // update.
    const platform::GraphicsStartup graphics;  // the PNG is decoded through GDI+ on Windows
    ConsoleSession session(options.dir, options.debug);
    CancelFlag& cancel = interruptFlag();
    const Outcome outcome = updateGuildIcons(session.service, &cancel);
    if (outcome.stopped()) return stopped(session);
    session.bar.finish();
    if (outcome.ok()) return kExitOk;
    if (outcome.cause) explain(explainError(*outcome.cause));
    return kExitFailure;
}

// Needs neither service nor bar, so it loads the settings without a ConsoleSession and writes to
// the console directly.
int runPlay(const Options& options) {
    if (!options.rest.empty()) return usage(L"unknown argument: " + options.rest[0]);
    LauncherSettings settings = loadConsoleSettings(options.dir, options.debug, SettingsLoad::InMemory);
    try {
        launchGame(settings);
    } catch (const std::exception& e) {
        // Caught here rather than in main, so that the message says that the start of the game
        // failed. An error while loading the settings is outside this try and still ends in
        // failWith.
        platform::writeErr(L"Не удалось запустить игру.\n" + errorMessageText(e.what()) + L"\n");
        explain(explainError(e));
        return kExitFailure;
    }
    platform::writeOut(L"Игра запущена\n");
    return kExitOk;
}

int runServers(const Options& options) {
    std::optional<std::int32_t> select;
    for (std::size_t i = 0; i < options.rest.size(); ++i) {
        // A --select with nothing after it fails this test and is reported as an unknown argument.
        // When it is given twice, the last number counts.
        if (options.rest[i] == L"--select" && i + 1 < options.rest.size()) {
            select = parseNumber(options.rest[++i]);
            if (!select) return usage(L"--select needs a server number");
        } else {
            return usage(L"unknown argument: " + options.rest[i]);
        }
    }
    // Only a selection is saved; a listing leaves the file as it is.
    LauncherSettings settings =
        loadConsoleSettings(options.dir, options.debug, select ? SettingsLoad::WriteBack : SettingsLoad::InMemory);
    if (select) {
        // Checked before CurrentServer is touched, so a number that is not in the list is never
        // stored as the current one.
        if (findServer(settings, *select) == nullptr) return kExitUsage;
        settings.CurrentServer = *select;
        saveSettings(settings);
    }
    // Runs after a selection too, so the star already stands at the new server. The fields are
    // separated by tabs.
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
    // The loop ends once a command is set, but ++i still runs first, so i is then the index after
    // the command. For "--debug update x" the command is at 1, i ends at 2 and rest becomes {x}.
    for (; i < args.size() && options.command.empty(); ++i) {
        const std::wstring& arg = args[i];
        // An option that takes a value matches only when another argument follows. As the last
        // word it falls through to the '-' branch and is called an unknown option.
        if (arg == L"--dir" && i + 1 < args.size()) {
            options.dir = args[++i];
        } else if (arg == L"--server" && i + 1 < args.size()) {
            options.server = parseNumber(args[++i]);
            if (!options.server) return usage(L"--server needs a server number");
        } else if (arg == L"--connections" && i + 1 < args.size()) {
            const std::optional<std::int32_t> count = parseNumber(args[++i]);
            // The range check also makes the cast to unsigned below exact, since no negative
            // number gets past it.
            if (!count || *count < 1 || *count > 16) return usage(L"--connections needs a number from 1 to 16");
            options.connections = static_cast<unsigned>(*count);
        } else if (arg == L"--debug") {
            options.debug = true;
        } else if (arg == L"--help" || arg == L"-h") {
            // Help that was asked for goes to stdout with exit code 0; usage() writes the same
            // text to stderr and returns 2.
            platform::writeOut(kUsage);
            return kExitOk;
        } else if (!arg.empty() && arg[0] == L'-') {
            return usage(L"unknown option: " + arg);
        } else {
            // An empty argument lands here as well and leaves command empty, so the loop simply
            // goes on to the next word.
            options.command = arg;
        }
    }
    // Options are read only before the command: in "update --debug" the second word goes into rest
    // and the command refuses it.
    options.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    if (options.command.empty()) return usage(L"");
    try {
        if (options.command == L"servers") return runServers(options);
        if (options.command == L"check") return runCheck(options);
        if (options.command == L"update") return runEngineCommand(options, true);
        if (options.command == L"verify") return runEngineCommand(options, false);
        if (options.command == L"recover") return runRecover(options);
        if (options.command == L"icons") return runIcons(options);
        if (options.command == L"play") return runPlay(options);
        return usage(L"unknown command: " + options.command);
    } catch (const std::exception& e) {
        return failWith(e);
    }
}
