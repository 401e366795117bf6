#include "cli/console_session.h"

#include "platform/console.h"
#include "platform/files.h"

namespace {

LauncherSettings loadForRun(const std::wstring& folder, bool debug) {
    LauncherSettings settings = loadSettings(folder);
    settings.debugForRun = debug;  // never saved: the stored setting stays
    return settings;
}

}  // namespace

ConsoleSession::ConsoleSession(const std::wstring& folder, bool debug)
    : settings(loadForRun(folder, debug)),
      log(platform::widePath(platform::fsPath(settings.baseDir) / "launcher.log"), diagnosticsOn(settings)),
      bar(platform::stderrIsTerminal()),
      service(
          settings,
          [this](const std::wstring& text) {
              appendLog(log, text);
              print(text);
          },
          [this](std::int32_t done, std::int32_t total) { bar.update(done, total); },
          [this](const std::wstring& text) { appendLog(log, text); }) {
    // The window would show the operation's final line in place of the
    // service's last one; a console need not print the same line twice.
    // An operation's own lines come before its run or after it: the bar is
    // erased first, so that its final line is the last on the terminal.
    frontEnd.postStatus = [this](const std::wstring& text) {
        bar.finish();
        if (text != lastLine) print(text);
    };
    frontEnd.postVersionInfo = [](const VersionInfo&) {};
    frontEnd.appendLog = [this](const std::wstring& text) { appendLog(log, text); };
}

void ConsoleSession::print(const std::wstring& text) {
    bar.print(text);
    lastLine = text;
}
