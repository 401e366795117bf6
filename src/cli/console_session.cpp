#include "cli/console_session.h"

#include <algorithm>
#include <cstdio>

#include "core/http.h"
#include "core/text.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/files.h"

namespace {

LauncherSettings loadForRun(const std::wstring& folder, bool debug) {
    LauncherSettings settings = loadSettings(folder);
    settings.debugForRun = debug;  // never saved: the stored setting stays
    return settings;
}

std::wstring speedText(double bytesPerSecond) {
    wchar_t text[32];
    if (bytesPerSecond >= 1e6) {
        std::swprintf(text, 32, L"%.1f МБ/с", bytesPerSecond / 1e6);
    } else {
        std::swprintf(text, 32, L"%.0f КБ/с", bytesPerSecond / 1e3);
    }
    return text;
}

}  // namespace

void ProgressLine::update(std::int32_t done, std::int32_t total) {
    done_ = done;
    total_ = total;
    const std::uint64_t now = platform::monotonicMs();
    const std::uint64_t bytes = httpBytesReceived();
    if (sampleMs_ == 0) {
        sampleMs_ = now;
        sampleBytes_ = bytes;
    } else if (now - sampleMs_ >= 500) {
        bytesPerSecond_ = static_cast<double>(bytes - sampleBytes_) * 1000.0 / static_cast<double>(now - sampleMs_);
        sampleMs_ = now;
        sampleBytes_ = bytes;
    }
    redraw();
}

void ProgressLine::redraw() {
    if (!enabled_ || total_ <= 0) return;
    constexpr int kWidth = 30;
    const double fraction = std::min(1.0, static_cast<double>(done_) / static_cast<double>(total_));
    const int filled = static_cast<int>(fraction * kWidth);
    std::wstring line = L"\r[" + std::wstring(static_cast<std::size_t>(filled), L'#') +
                        std::wstring(static_cast<std::size_t>(kWidth - filled), L'-') + L"] ";
    line += decimal(static_cast<std::int32_t>(fraction * 100)) + L"%  " + decimal(done_) + L"/" + decimal(total_) +
            L"  " + speedText(bytesPerSecond_) + L"\x1b[K";
    platform::writeErr(line);
    shown_ = true;
}

void ProgressLine::clear() {
    if (shown_) platform::writeErr(L"\r\x1b[K");
    shown_ = false;
}

void ProgressLine::finish() {
    if (shown_) platform::writeErr(L"\n");
    shown_ = false;
}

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
    frontEnd.postStatus = [this](const std::wstring& text) {
        if (text != lastLine) print(text);
    };
    frontEnd.postVersionInfo = [](const VersionInfo&) {};
    frontEnd.appendLog = [this](const std::wstring& text) { appendLog(log, text); };
}

void ConsoleSession::print(const std::wstring& text) {
    bar.clear();
    platform::writeOut(text + L"\n");
    lastLine = text;
    bar.redraw();
}
