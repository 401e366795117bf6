// Plays Launcher.exe in the self-update tests. Its entry does first what the
// launcher's entry does: parseCommandLine, returning at once when told to
// (updater mode, a bad updater command line). Started normally, it appends
// one line to stand-in-starts.txt in its working folder: its arguments after
// the program name joined by " | ", then " skip=" and skipSelfUpdateOnce.
// Message boxes are appended to stand-in-boxes.txt there instead of shown:
// "error|warning|information", caption and text joined by " | ", line feeds
// written as "\n".
//
// Test options, read after a normal start:
//   --stand-in-until-removed FILE   live until FILE is gone (60 s at most),
//                                   then append "ended" to the starts
//   --stand-in-hold FILE STOP       hold FILE open with read sharing only
//                                   until STOP is gone (60 s at most); FILE
//                                   + ".held" appears once it is held
//   --stand-in-start-updater NEW V  start the updater for NEW and version V
//                                   as the self-update does, then end: exit
//                                   0 when started, else 1 with the reason in
//                                   stand-in-status.txt
//   --stand-in-self-update          run the self-update with launcher.ini
//                                   beside the executable and its current
//                                   server; status lines to
//                                   stand-in-status.txt; exit 0 when the
//                                   updater was started, else 1
// After --cleanup-updater it lives until the copy is gone (20 s at most), as
// the launcher's window would keep the process alive meanwhile.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "platform/std_filesystem.h"
#include "settings/settings.h"
#include "core/text.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/message_box.h"
#include "platform/process.h"
#include "selfupdate/self_update.h"
#include "update/launcher_service.h"

namespace {

namespace fs = std::filesystem;

void appendLine(const fs::path& file, const std::wstring& text) {
    std::ofstream out(file, std::ios::binary | std::ios::app);
    const std::string line = toUtf8(text) + "\n";
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
}

std::wstring oneLine(std::wstring text) {
    for (std::size_t at = text.find(L'\n'); at != std::wstring::npos; at = text.find(L'\n', at + 2))
        text.replace(at, 1, L"\\n");
    return text;
}

void recordBox(const std::wstring& text, const std::wstring& caption, platform::MessageIcon icon) {
    const wchar_t* kind = icon == platform::MessageIcon::Error     ? L"error"
                          : icon == platform::MessageIcon::Warning ? L"warning"
                                                                   : L"information";
    appendLine("stand-in-boxes.txt", std::wstring(kind) + L" | " + caption + L" | " + oneLine(text));
}

bool exists(const std::wstring& path) {
    std::error_code ec;
    return platform::pathKind(path, ec) != platform::PathKind::Missing || ec;
}

void liveWhile(const std::wstring& path, std::uint32_t limitMs) {
    const std::uint64_t end = platform::monotonicMs() + limitMs;
    while (exists(path) && platform::monotonicMs() < end) platform::sleepMs(20);
}

int selfUpdateAsTheLauncherDoes() {
    const std::wstring folder = platform::widePath(platform::fsPath(platform::currentExecutablePath()).parent_path());
    LauncherSettings settings = loadSettings(folder);
    LauncherService service(
        settings, [](const std::wstring& line) { appendLine("stand-in-status.txt", line); }, nullptr, nullptr);
    const UpdateServer* server = currentServer(settings);
    const ServerManifest manifest = service.fetchVersion(*server, nullptr);
    return selfUpdate(service, *server, manifest, nullptr).ok() ? 0 : 1;
}

}  // namespace

int main() {
    platform::setMessageBoxHook(recordBox);
    const CommandLineResult result = parseCommandLine();
    if (result.stopNow) return result.exitCode;

    std::vector<std::wstring> args;
    platform::processArguments(args);
    std::wstring line;
    for (std::size_t i = 1; i < args.size(); ++i) line += (i > 1 ? L" | " : L"") + args[i];
    appendLine("stand-in-starts.txt", line + L" skip=" + (skipSelfUpdateOnce ? L"1" : L"0"));

    int code = 0;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::wstring& option = args[i];
        const bool hasOne = i + 1 < args.size(), hasTwo = i + 2 < args.size();
        if (option == L"--stand-in-until-removed" && hasOne) {
            liveWhile(args[i + 1], 60000);
            appendLine("stand-in-starts.txt", L"ended");
        } else if (option == L"--stand-in-hold" && hasTwo) {
            platform::File held = platform::openFile(
                args[i + 1], {platform::FileAccess::Read, platform::kShareRead, platform::FileCreate::OpenExisting});
            if (!held.isOpen()) return 1;
            appendLine(platform::fsPath(args[i + 1] + L".held"), L"held");
            liveWhile(args[i + 2], 60000);
        } else if (option == L"--stand-in-start-updater" && hasTwo) {
            std::int32_t version = 0;
            parseDecimalInt32(args[i + 2], version);
            std::wstring reason;
            if (!startUpdater(args[i + 1], version, reason)) {
                appendLine("stand-in-status.txt", reason);
                code = 1;
            }
        } else if (option == L"--stand-in-self-update") {
            try {
                code = selfUpdateAsTheLauncherDoes();
            } catch (const std::exception& e) {
                appendLine("stand-in-status.txt", L"raised: " + fromUtf8(e.what()));
                code = 1;
            }
        } else if (asciiLower(option) == L"--cleanup-updater" && hasOne && isUpdaterCopyName(args[i + 1])) {
            liveWhile(args[i + 1], 20000);
        }
    }
    return code;
}
