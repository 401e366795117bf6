#pragma once
// The console's progress bar: one line on a terminal's stderr, cut to the
// terminal's width (asked on every drawing, so a resized window is followed)
// so that it never wraps. A file can take minutes, so while a run goes a
// ticker (the one job of a work queue of its own) redraws it a few times a
// second, not only when a file completes. All output to the terminal goes
// through here, under one lock, so a status line and a redraw never share a
// line or tear.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "core/http.h"
#include "core/work_queue.h"
#include "platform/mutex.h"

class ProgressLine {
public:
    // Not `enabled` (stderr is no terminal): nothing is ever drawn.
    explicit ProgressLine(bool enabled) : enabled_(enabled) {}
    // Erases the bar, as finish() does: a command ended by an exception
    // leaves no bar below its error.
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // done of total files completed; a call with done 0, or another total,
    // starts a run (and the ticker, if it is not running). Any thread.
    void update(std::int32_t done, std::int32_t total) EXCLUDES(mutex_);
    // A status line on stdout, with the bar taken away and drawn again
    // below it (once every file is in, only if the run still goes on a
    // second later). Any thread.
    void print(const std::wstring& line) EXCLUDES(mutex_);
    // The run is over: the ticker stops and the bar is erased, so that the
    // line printed next is the last on the terminal. Not on the ticker.
    void finish() EXCLUDES(mutex_);

private:
    struct Sample {
        std::uint64_t ms, bytes;
    };
    void tick() EXCLUDES(mutex_);
    void sampleLocked(std::uint64_t now) REQUIRES(mutex_);
    // Bytes a second between the newest sample and the newest one at least
    // `windowMs` before it (the oldest, when none is that old).
    double rateLocked(std::uint64_t windowMs) const REQUIRES(mutex_);
    // Bodies that came whole since the last look wait for their files' count.
    void countBodiesLocked(const HttpTransfers& now) REQUIRES(mutex_);
    void drawLocked(std::uint64_t now) REQUIRES(mutex_);
    void stopTicker() EXCLUDES(mutex_);

    const bool enabled_;
    mutable platform::Mutex mutex_;  // held for every terminal write and every field below
    platform::CondVar wake_;
    bool stopping_ GUARDED_BY(mutex_) = false;
    std::unique_ptr<WorkQueue> ticker_ GUARDED_BY(mutex_);  // its one job redraws until stopping_
    bool shown_ GUARDED_BY(mutex_) = false;  // a bar stands on the terminal's last line
    // Not 0: the bar was taken away for a status line after the run's last
    // file and is drawn again from then on (monotonic ms).
    std::uint64_t returnAtMs_ GUARDED_BY(mutex_) = 0;
    std::int32_t done_ GUARDED_BY(mutex_) = 0;
    std::int32_t total_ GUARDED_BY(mutex_) = 0;
    std::uint64_t runStartMs_ GUARDED_BY(mutex_) = 0;  // 0: no run yet, the next update starts one
    std::uint64_t bodiesSeen_ GUARDED_BY(mutex_) = 0;  // HttpTransfers::wholeBodies at the last look
    std::int32_t waiting_ GUARDED_BY(mutex_) = 0;      // see RunProgress::waiting
    double shownFraction_ GUARDED_BY(mutex_) = 0;      // the largest fraction drawn in this run
    std::deque<Sample> samples_ GUARDED_BY(mutex_);    // httpBytesReceived() over the last few seconds
};
