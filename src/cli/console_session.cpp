#include "cli/console_session.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <system_error>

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

std::wstring sizeText(std::uint64_t bytes) {
    wchar_t text[32];
    const auto value = static_cast<double>(bytes);
    if (value >= 1e9) {
        std::swprintf(text, 32, L"%.2f ГБ", value / 1e9);
    } else if (value >= 1e6) {
        std::swprintf(text, 32, L"%.1f МБ", value / 1e6);
    } else {
        std::swprintf(text, 32, L"%.0f КБ", value / 1e3);
    }
    return text;
}

// "1:05" or "2:03:07"; a dash when there is no basis yet or the figure would
// mean nothing.
std::wstring durationText(std::optional<double> seconds) {
    if (!seconds || !(*seconds >= 0) || *seconds > 359999) return L"—";
    const auto whole = static_cast<std::uint64_t>(*seconds + 0.5);
    wchar_t text[32];
    if (whole >= 3600) {
        std::swprintf(text, 32, L"%u:%02u:%02u", static_cast<unsigned>(whole / 3600),
                      static_cast<unsigned>(whole / 60 % 60), static_cast<unsigned>(whole % 60));
    } else {
        std::swprintf(text, 32, L"%u:%02u", static_cast<unsigned>(whole / 60), static_cast<unsigned>(whole % 60));
    }
    return text;
}

constexpr std::uint64_t kTickMs = 250;
// The speed is taken over about this much of the recent past.
constexpr std::uint64_t kSpeedWindowMs = 1000;

}  // namespace

ProgressLine::~ProgressLine() {
    // A command that ends by an error still leaves the bar on a line of its own.
    try {
        finish();
    } catch (...) {
    }
}

void ProgressLine::update(std::int32_t done, std::int32_t total) {
    if (!enabled_) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    const std::uint64_t now = platform::monotonicMs();
    if (done == 0 || runStartMs_ == 0) runStartMs_ = now;  // a run reports 0 of its files first
    done_ = done;
    total_ = total;
    // Whatever arrives from now on belongs to the next file.
    fileStartBytes_ = httpBytesReceived();
    sampleLocked(now);
    drawLocked(now);
    if (!ticker_.joinable() && !stopping_) {
        try {
            ticker_ = std::thread([this] { tick(); });
        } catch (const std::system_error&) {
            // Without a thread the bar is still drawn as each file completes.
        }
    }
}

void ProgressLine::tick() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, std::chrono::milliseconds(kTickMs), [this] { return stopping_; })) {
        const std::uint64_t now = platform::monotonicMs();
        sampleLocked(now);
        if (shown_) drawLocked(now);
    }
}

void ProgressLine::sampleLocked(std::uint64_t now) {
    samples_.push_back({now, httpBytesReceived()});
    // Keep one sample at least a window old, so the speed spans the window.
    while (samples_.size() > 2 && now - samples_[1].ms >= kSpeedWindowMs) samples_.pop_front();
    const Sample& oldest = samples_.front();
    if (now - oldest.ms >= kTickMs / 2) {
        bytesPerSecond_ = static_cast<double>(samples_.back().bytes - oldest.bytes) * 1000.0 /
                          static_cast<double>(now - oldest.ms);
    }
}

void ProgressLine::drawLocked(std::uint64_t now) {
    if (total_ <= 0) return;
    constexpr int kWidth = 20;  // the whole line stays inside 80 columns
    const double fraction = std::min(1.0, static_cast<double>(done_) / static_cast<double>(total_));
    const int filled = static_cast<int>(fraction * kWidth);
    // Time left from the pace of the files done so far; none before the first.
    std::optional<double> left;
    if (done_ > 0) {
        left = static_cast<double>(now - runStartMs_) / 1000.0 / static_cast<double>(done_) *
               static_cast<double>(std::max(0, total_ - done_));
    }
    std::wstring line = L"\r[" + std::wstring(static_cast<std::size_t>(filled), L'#') +
                        std::wstring(static_cast<std::size_t>(kWidth - filled), L'-') + L"] ";
    line += decimal(static_cast<std::int32_t>(fraction * 100)) + L"%  " + decimal(done_) + L"/" + decimal(total_) +
            L"  " + sizeText(httpBytesReceived() - fileStartBytes_) + L"  " + speedText(bytesPerSecond_) +
            L"  осталось " + durationText(left) + L"\x1b[K";
    platform::writeErr(line);
    shown_ = true;
}

void ProgressLine::print(const std::wstring& text) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (shown_) platform::writeErr(L"\r\x1b[K");
    platform::writeOut(text + L"\n");
    if (shown_) drawLocked(platform::monotonicMs());
}

void ProgressLine::stopTicker() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (ticker_.joinable()) ticker_.join();
}

void ProgressLine::finish() {
    stopTicker();
    const std::lock_guard<std::mutex> lock(mutex_);
    if (shown_) platform::writeErr(L"\n");
    shown_ = false;
    stopping_ = false;
}

ConsoleSession::ConsoleSession(const std::wstring& folder, bool debug)
    : settings(loadForRun(folder, debug)),
      log(platform::widePath(platform::Path(settings.baseDir) / platform::Path(L"launcher.log")), diagnosticsOn(settings)),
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
    bar.print(text);
    lastLine = text;
}
