#pragma once
// What the console's progress line makes of a run's files and the engine's
// downloads at one moment, and how it words that in the terminal's width.
// Pure functions: ProgressLine gathers the figures, these turn them into
// text, so every rule is tested without a terminal or a clock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/http.h"

// Where a run's files are, as the line tells them. `done` and `total` come
// from the run; `waiting` counts files whose body came whole but which the
// run has not yet counted done (being checked or written); `transfers` is the
// engine's downloads now.
struct RunProgress {
    std::int32_t done = 0, total = 0;
    std::int32_t waiting = 0;
    HttpTransfers transfers;
};

// The share of the run done, 0 to 1: the files done, plus those waiting
// (their bytes are all in), plus for each download under way that declared
// its length the share of its bytes come so far, over all the run's files.
// A download without a length adds nothing until its file is counted. The
// update lists give no sizes, so a file not yet begun weighs one file,
// whatever its size.
double runFraction(const RunProgress& run);

enum class Activity {
    Receiving,  // a download is under way: the speed is what there is to tell
    Checking,   // no download, the last body came whole: files are hashed, read back
    Writing,    // every file is in and the run goes on: archives written and read back
};

// Checking and Writing only when no request is under way and the last one
// brought its whole body, or none ever did (nothing fetched: a recovery from
// the built-in bundle); after a failed one (a server to try again later, a
// wait) the line keeps showing the speed, which then honestly falls.
Activity activityOf(const RunProgress& run);

// Seconds the run still needs, or nothing when there is no basis: the bytes
// the sized downloads still lack at `bytesPerSecond`, plus each file not yet
// begun (or begun without a length) at the pace of the files done so far
// over `elapsedSeconds`, or before the first, at the mean declared length of
// the downloads under way. Nothing once every file is in (an archive write
// has no measure) or while bytes are owed and none arrive.
std::optional<double> secondsLeft(const RunProgress& run, double bytesPerSecond, double elapsedSeconds);

// One drawing of the line.
struct ProgressDrawing {
    double fraction = 0;
    std::int32_t done = 0, total = 0;
    // The bytes of the files coming now (from byte 0 of a resumed one), and
    // their whole length when every one of them declared it; nothing while
    // no download is under way.
    std::optional<std::uint64_t> bytesNow;
    std::optional<std::uint64_t> bytesExpected;
    Activity activity = Activity::Receiving;
    double bytesPerSecond = 0;
    std::optional<double> secondsLeft;
};

// The drawing as text of at most `columns` display columns, for instance
//   [##########---------------]  41%  0/1  82.1/200.0 МБ  8.2 МБ/с  осталось 0:14
// A narrow terminal first loses the bytes, then the files, then the bar; the
// rest is cut at the width. The bar is 10 to 40 marks wide, its width set by
// the figures at their common widest, so that it keeps still through a run.
std::wstring progressLineText(const ProgressDrawing& drawing, int columns);

// Columns a text takes on a terminal: most characters one, East Asian wide
// and emoji two, combining marks and zero-width characters none. UTF-16
// surrogate pairs (wchar_t on Windows) are one character.
int displayColumns(std::wstring_view text);
// The longest head of `text` that fits in `columns`, never splitting a
// character (a surrogate pair, or a mark from its base).
std::wstring cutToColumns(std::wstring_view text, int columns);

// "1:05" or "2:03:07"; a dash for nothing, or for more than 99 hours.
std::wstring durationText(std::optional<double> seconds);
std::wstring speedText(double bytesPerSecond);
