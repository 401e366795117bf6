#include "cli/progress_line.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "cli/progress_text.h"
#include "platform/clock.h"
#include "platform/console.h"

namespace {

constexpr std::uint64_t kTickMs = 250;
// The speed shown is taken over about the last second; the estimate of the
// time left over a few, so that it does not jump with every burst.
constexpr std::uint64_t kSpeedWindowMs = 1000;
constexpr std::uint64_t kEstimateWindowMs = 5000;
// Files completing in a burst add no sample each: the windows need no more.
constexpr std::uint64_t kSampleSpacingMs = 50;
// A status line once every file is in is most likely the run's last, and the
// operation's final line follows at once: the bar comes back below it only
// when the run still goes on this much later (an archive being written).
constexpr std::uint64_t kReturnAfterLastLinesMs = 1000;

}  // namespace

ProgressLine::~ProgressLine() {
    try {
        finish();
    } catch (...) {
    }
}

void ProgressLine::update(std::int32_t done, std::int32_t total) {
    if (!enabled_) return;
    const platform::MutexLock lock(mutex_);
    const std::uint64_t now = platform::monotonicMs();
    const HttpTransfers transfers = httpTransfers();
    if (runStartMs_ == 0 || done == 0 || total != total_) {
        // A run reports 0 of its files first; what came before is not its own.
        runStartMs_ = std::max<std::uint64_t>(now, 1);
        bodiesSeen_ = transfers.wholeBodies;
        waiting_ = 0;
        shownFraction_ = 0;
        samples_.clear();
    } else {
        // The body of a file comes whole before the run counts the file:
        // counting the bodies first keeps a file from counting twice.
        countBodiesLocked(transfers);
        waiting_ = std::max(0, waiting_ - std::max(0, done - done_));
    }
    done_ = done;
    total_ = total;
    sampleLocked(now);
    drawLocked(now);
    if (!ticker_ && !stopping_) {
        // Without a thread (its job then ends unstarted) the bar is still
        // drawn as each file completes.
        ticker_ = std::make_unique<WorkQueue>(1, 0);
        ticker_->schedule([this](unsigned, const CancelFlag*) { tick(); });
    }
}

void ProgressLine::tick() {
    const platform::MutexLock lock(mutex_);
    for (;;) {
        const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTickMs);
        for (auto now = std::chrono::steady_clock::now(); !stopping_ && now < due; now = std::chrono::steady_clock::now())
            wake_.waitFor(mutex_, std::chrono::duration_cast<std::chrono::milliseconds>(due - now) + std::chrono::milliseconds(1));
        if (stopping_) return;
        const std::uint64_t now = platform::monotonicMs();
        sampleLocked(now);
        if (shown_ || (returnAtMs_ != 0 && now >= returnAtMs_)) drawLocked(now);
    }
}

void ProgressLine::sampleLocked(std::uint64_t now) {
    if (!samples_.empty() && now - samples_.back().ms < kSampleSpacingMs) return;
    samples_.push_back({now, httpBytesReceived()});
    // Keep one sample at least the longer window old, so the rates span it.
    while (samples_.size() > 2 && now - samples_[1].ms >= kEstimateWindowMs) samples_.pop_front();
}

double ProgressLine::rateLocked(std::uint64_t windowMs) const {
    if (samples_.size() < 2) return 0;
    const Sample& last = samples_.back();
    const Sample* first = &samples_.front();
    for (const Sample& sample : samples_) {
        if (last.ms - sample.ms < windowMs) break;
        first = &sample;
    }
    if (last.ms - first->ms < kTickMs / 2) return 0;
    return static_cast<double>(last.bytes - first->bytes) * 1000.0 / static_cast<double>(last.ms - first->ms);
}

void ProgressLine::countBodiesLocked(const HttpTransfers& now) {
    if (now.wholeBodies > bodiesSeen_) {
        const std::uint64_t more = now.wholeBodies - bodiesSeen_;
        waiting_ = static_cast<std::int32_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(waiting_) + more, INT32_MAX));
    }
    bodiesSeen_ = now.wholeBodies;
    // A body that failed its MD5 and came again from another server is one file.
    waiting_ = std::min(waiting_, std::max(0, total_ - done_));
}

void ProgressLine::drawLocked(std::uint64_t now) {
    if (total_ <= 0) return;
    RunProgress run;
    run.done = done_;
    run.total = total_;
    run.transfers = httpTransfers();
    countBodiesLocked(run.transfers);
    run.waiting = waiting_;
    // Never drawn backwards within a run: a file begun again from byte 0 on
    // another server, or a current file counted while a downloaded one waits
    // for its commit, would otherwise step it back.
    shownFraction_ = std::max(shownFraction_, runFraction(run));

    ProgressDrawing drawing;
    drawing.fraction = shownFraction_;
    drawing.done = done_;
    drawing.total = total_;
    const HttpTransfers& t = run.transfers;
    if (t.running > 0) {
        drawing.bytesNow = t.sizedReceived + t.unsizedReceived;
        if (t.sized == t.running) drawing.bytesExpected = t.sizedBytes;
    }
    drawing.activity = activityOf(run);
    drawing.bytesPerSecond = rateLocked(kSpeedWindowMs);
    drawing.secondsLeft =
        secondsLeft(run, rateLocked(kEstimateWindowMs), static_cast<double>(now - runStartMs_) / 1000.0);
    // One column short of the width: a character in the last column leaves
    // many terminals about to wrap, and the next "\r" would then not return.
    const int columns = platform::terminalColumns() - 1;
    platform::writeErr(L"\r" + progressLineText(drawing, columns) + L"\x1b[K");
    shown_ = true;
    returnAtMs_ = 0;
}

void ProgressLine::print(const std::wstring& text) {
    const platform::MutexLock lock(mutex_);
    if (!shown_) {
        platform::writeOut(text + L"\n");
        return;
    }
    platform::writeErr(L"\r\x1b[K");
    platform::writeOut(text + L"\n");
    const std::uint64_t now = platform::monotonicMs();
    if (done_ < total_) {
        drawLocked(now);
    } else {
        shown_ = false;
        returnAtMs_ = now + kReturnAfterLastLinesMs;
    }
}

void ProgressLine::stopTicker() {
    std::unique_ptr<WorkQueue> ticker;
    {
        const platform::MutexLock lock(mutex_);
        stopping_ = true;
        ticker = std::move(ticker_);
    }
    wake_.notifyAll();
    ticker.reset();  // joins the ticker, which has seen stopping_
}

void ProgressLine::finish() {
    stopTicker();
    const platform::MutexLock lock(mutex_);
    if (shown_) platform::writeErr(L"\r\x1b[K");
    shown_ = false;
    returnAtMs_ = 0;
    stopping_ = false;
    runStartMs_ = 0;
}
