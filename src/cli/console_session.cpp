#include "cli/console_session.h"

#include "platform/console.h"
#include "platform/files.h"

LauncherSettings loadConsoleSettings(const std::wstring& folder, bool debug, SettingsLoad mode) {
    SettingsNotice notice;
    LauncherSettings settings = loadSettings(folder, mode, &notice);
    settings.debugForRun = debug;  // never saved: the stored setting stays
    if (!notice.line.empty()) {
        platform::writeErr(notice.line + L"\n");
        LauncherLog log(platform::widePath(platform::Path(settings.baseDir) / platform::Path(L"launcher.log")),
                        diagnosticsOn(settings));
        appendLog(log, notice.line);
    }
    return settings;
}

ConsoleSession::ConsoleSession(const std::wstring& folder, bool debug, SettingsLoad mode, unsigned connections)
    : settings(loadConsoleSettings(folder, debug, mode)),
      log(platform::widePath(platform::Path(settings.baseDir) / platform::Path(L"launcher.log")), diagnosticsOn(settings)),
      bar(platform::stderrIsTerminal()),
      service(
          settings,
          [this](const std::wstring& text) {
              appendLog(log, text);
              print(text);
          },
          [this](std::int32_t done, std::int32_t total) { bar.update(done, total); },
          [this](const std::wstring& text) { appendLog(log, text); }, connections) {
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
