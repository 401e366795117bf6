/*
 * Checks the numbers and the text of a one-line download progress display. Counts of files and
 * bytes go through runFraction, activityOf and secondsLeft, which are tested with hand-worked
 * figures; the drawing tests fill a ProgressDrawing themselves, so the two halves are not run
 * together. A drawing and a column count give one line, whose parts are dropped as the width
 * shrinks. The tests share helpers and a constant but no changing state, so their order does not
 * matter.
 */
#include "cli/progress_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr std::uint64_t kMB = 1000000;

// expected must not be 0, as it is the divisor; 50 of 200 MB gives a share of 0.25. The share is
// kept beside the byte sums because several transfers add up their shares, not their bytes.
HttpTransfers oneSized(std::uint64_t expected, std::uint64_t received) {
    HttpTransfers t;
    t.running = 1;
    t.sized = 1;
    t.sizedBytes = expected;
    t.sizedReceived = received;
    t.sizedShare = static_cast<double>(received) / static_cast<double>(expected);
    return t;
}

RunProgress runOf(std::int32_t done, std::int32_t total, std::int32_t waiting = 0, HttpTransfers t = {}) {
    RunProgress run;
    run.done = done;
    run.total = total;
    run.waiting = waiting;
    run.transfers = t;
    return run;
}

// filled must not exceed width: the difference is cast to an unsigned size and would wrap. The
// brackets are extra, so bar(16, 40) takes 42 columns.
std::wstring bar(int filled, int width) {
    return L"[" + std::wstring(static_cast<std::size_t>(filled), L'#') +
           std::wstring(static_cast<std::size_t>(width - filled), L'-') + L"]";
}

}  // namespace

TEST(ProgressText, FractionIsFilesDonePlusTheByteShareOfTheFilesComing) {
    HttpTransfers two = oneSized(100 * kMB, 50 * kMB);
    two.running = 3;  // a third without a length adds nothing
    two.sized = 2;
    // Two files coming, one half and one a quarter in. With one done and one waiting of four this
    // gives (1 + 1 + 0.75) / 4 = 0.6875. In the row after it 3 + 2 + 0.7 exceeds the total of 4,
    // and the result is held at 1.
    two.sizedShare = 0.5 + 0.25;
    const struct {
        const char* what;
        RunProgress run;
        double fraction;
    } cases[] = {
        {"one file, nothing come yet", runOf(0, 1), 0.0},
        {"one large file a quarter in", runOf(0, 1, 0, oneSized(200 * kMB, 50 * kMB)), 0.25},
        {"a file whose bytes are in, waiting for its check", runOf(0, 1, 1), 1.0},
        {"done, waiting and two coming", runOf(1, 4, 1, two), (1 + 1 + 0.75) / 4},
        {"never past the files still open", runOf(3, 4, 2, oneSized(10, 7)), 1.0},
        {"no files", runOf(0, 0), 0.0},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(runFraction(c.run), c.fraction) << c.what;
}

TEST(ProgressText, ActivityTellsCheckingAndWritingFromAWaitForBytes) {
    HttpTransfers idleAfterWhole;
    idleAfterWhole.lastEndedWhole = true;
    // Whole bodies came earlier but the last request did not end whole; the count keeps this apart
    // from nothingFetched, which has neither.
    HttpTransfers idleAfterFailure;
    idleAfterFailure.wholeBodies = 3;
    HttpTransfers nothingFetched;
    HttpTransfers answeredNotYet;
    answeredNotYet.running = 1;
    answeredNotYet.lastEndedWhole = true;
    EXPECT_EQ(activityOf(runOf(0, 2, 0, answeredNotYet)), Activity::Receiving);
    EXPECT_EQ(activityOf(runOf(0, 2, 1, idleAfterWhole)), Activity::Checking);
    EXPECT_EQ(activityOf(runOf(2, 2, 0, idleAfterWhole)), Activity::Writing);
    // A request that failed (an overloaded server, a cut body) leads to a
    // wait or another try, not to a check.
    EXPECT_EQ(activityOf(runOf(0, 2, 0, idleAfterFailure)), Activity::Receiving);
    // Nothing fetched at all: the work is the run's own (a recovery from the bundle).
    EXPECT_EQ(activityOf(runOf(55, 100, 0, nothingFetched)), Activity::Checking);
}

TEST(ProgressText, TimeLeftComesFromTheByteRateWhenSizesAreKnown) {
    // 80 of 100 MB are lacking: 8 s at 10 MB/s. The two files not begun count as 100 MB each, the
    // mean of the lengths known, for 10 s more apiece. The row with 4 of 10 files done in 8 s
    // takes 2 s a file, 12 s for 6.
    HttpTransfers first = oneSized(100 * kMB, 20 * kMB);
    const struct {
        const char* what;
        RunProgress run;
        double rate, elapsed;
        std::optional<double> left;
    } cases[] = {
        {"one file: the bytes it lacks at the rate", runOf(0, 1, 0, oneSized(200 * kMB, 50 * kMB)), 10e6, 5, 15.0},
        {"bytes owed and none arriving", runOf(0, 1, 0, oneSized(200 * kMB, 50 * kMB)), 0, 5, std::nullopt},
        {"files not begun at the pace of those done", runOf(4, 10), 0, 8, 12.0},
        {"before the first file, at the mean declared length", runOf(0, 3, 0, first), 10e6, 1, 8.0 + 2 * 10.0},
        {"nothing known yet", runOf(0, 3), 10e6, 1, std::nullopt},
        {"only a check left: nothing measures it", runOf(0, 1, 1), 10e6, 9, std::nullopt},
        {"every file in", runOf(5, 5), 10e6, 9, std::nullopt},
    };
    for (const auto& c : cases) {
        const std::optional<double> left = secondsLeft(c.run, c.rate, c.elapsed);
        ASSERT_EQ(left.has_value(), c.left.has_value()) << c.what;
        if (left) {
            EXPECT_NEAR(*left, *c.left, 1e-9) << c.what;
        }
    }
}

TEST(ProgressText, LineFitsTheWidthDroppingBytesThenFilesThenTheBar) {
    ProgressDrawing d;
    // The filled part is rounded down: 0.41 of 40 cells is 16.4 and gives 16, of 11 cells 4.51 and
    // gives 4.
    d.fraction = 0.41;
    d.done = 0;
    d.total = 1;
    d.bytesNow = 82100000;
    d.bytesExpected = 200 * kMB;
    d.bytesPerSecond = 8.2e6;
    d.secondsLeft = 14.2;
    // Wide: the bar at its longest.
    EXPECT_EQ(progressLineText(d, 119), bar(16, 40) + L"  41%  0/1   82.1/200.0 МБ  8.2 МБ/с  осталось 0:14");
    // 79 columns: the bar takes what the figures at their widest leave.
    EXPECT_EQ(progressLineText(d, 79), bar(10, 25) + L"  41%  0/1   82.1/200.0 МБ  8.2 МБ/с  осталось 0:14");
    // 49 (a terminal of 50): the bytes go first.
    EXPECT_EQ(progressLineText(d, 49), bar(4, 11) + L"  41%  0/1  8.2 МБ/с  осталось 0:14");
    // Then the files, then the bar; at last the figures are cut.
    EXPECT_EQ(progressLineText(d, 42), bar(4, 10) + L"  41%  8.2 МБ/с  осталось 0:14");
    // The shortest bar above has 10 cells, and its line needs all 42 columns: 12 for the bar, then
    // 5, 10 and 15 for the figures. With one column less the bar goes entirely, and with it the
    // padding before the percentage.
    EXPECT_EQ(progressLineText(d, 41), L"41%  8.2 МБ/с  осталось 0:14");
    EXPECT_EQ(progressLineText(d, 12), L"41%  8.2 МБ/");
    EXPECT_EQ(progressLineText(d, 0), L"");

    for (int columns = 0; columns <= 130; ++columns) {
        for (Activity activity : {Activity::Receiving, Activity::Checking, Activity::Writing}) {
            d.activity = activity;
            EXPECT_LE(displayColumns(progressLineText(d, columns)), columns) << columns;
        }
    }
}

TEST(ProgressText, BarKeepsItsWidthWhileTheFiguresChange) {
    ProgressDrawing d;
    d.fraction = 7.0 / 120;
    d.done = 7;
    d.total = 120;
    d.bytesNow = 1700000;
    d.bytesExpected = 40 * kMB;
    const auto barOf = [](const std::wstring& line) { return line.substr(0, line.find(L']') + 1); };
    std::wstring first;
    for (double speed : {0.0, 950e3, 12.5e6}) {
        d.bytesPerSecond = speed;
        // At speed 0 the time, the bytes and the speed change form at once: no time left, no byte
        // count, and the checking text in place of the speed.
        d.secondsLeft = speed > 0 ? std::optional<double>(40e6 / speed) : std::nullopt;
        d.activity = speed > 0 ? Activity::Receiving : Activity::Checking;
        d.bytesNow = speed > 0 ? std::optional<std::uint64_t>(17 * kMB) : std::nullopt;
        const std::wstring line = progressLineText(d, 79);
        if (first.empty()) first = line;
        EXPECT_EQ(barOf(line).size(), barOf(first).size()) << line.size();
    }
    d.activity = Activity::Receiving;
    d.bytesPerSecond = 2e6;
    d.secondsLeft = 20;
    // The files done as wide as their total, the bytes so far as their length.
    EXPECT_EQ(progressLineText(d, 79).substr(barOf(first).size()), L"   5%    7/120  17.0/40.0 МБ  2.0 МБ/с  осталось 0:20");
}

TEST(ProgressText, CheckingAndWritingStandInPlaceOfTheSpeed) {
    ProgressDrawing d;
    d.fraction = 1.0;
    d.done = 1;
    d.total = 2;
    d.bytesPerSecond = 3e3;
    d.activity = Activity::Checking;
    // Its bytes are in, but until the file is counted the run is not through.
    EXPECT_EQ(progressLineText(d, 60), bar(21, 22) + L"  99%  1/2  проверка…  осталось —");
    d.done = 2;
    d.activity = Activity::Writing;
    EXPECT_EQ(progressLineText(d, 50), bar(12, 12) + L" 100%  2/2  запись…  осталось —");
    d.fraction = 0.009;
    d.done = 0;
    d.activity = Activity::Receiving;
    d.secondsLeft = 3725;
    // The files take 5 columns. At 47 they no longer fit beside a 10-cell bar, and the bar takes
    // up what they leave: 47 less 31 for the figures is 16, brackets included, so 14 cells.
    EXPECT_EQ(progressLineText(d, 48), bar(0, 10) + L"   0%  0/2  3 КБ/с  осталось 1:02:05");
    EXPECT_EQ(progressLineText(d, 47), bar(0, 14) + L"   0%  3 КБ/с  осталось 1:02:05");
}

TEST(ProgressText, ColumnsCountCharactersNotBytes) {
    const struct {
        std::wstring text;
        int columns;
    } widths[] = {
        {L"проверка…", 9},       // 21 bytes in UTF-8
        {L"осталось —", 10},
        {L"漢字", 4},             // East Asian wide
        {L"е\u0301", 1},          // a combining accent takes no column
        {L"\U0001F600 ok", 5},    // a surrogate pair on Windows, one wide character
        {L"a\u200Bb", 2},
    };
    for (const auto& w : widths) EXPECT_EQ(displayColumns(w.text), w.columns);

    EXPECT_EQ(cutToColumns(L"проверка…", 4), L"пров");
    EXPECT_EQ(cutToColumns(L"漢字", 3), L"漢");
    EXPECT_EQ(cutToColumns(L"е\u0301ж", 1), L"е\u0301");
    // A wide character is kept or dropped whole: one column cannot hold it, so nothing is left.
    // The combining accent in the case before stays, since it adds no column to its letter.
    EXPECT_EQ(cutToColumns(L"\U0001F600", 1), L"");
    EXPECT_EQ(cutToColumns(L"\U0001F600x", 3), L"\U0001F600x");
    EXPECT_EQ(cutToColumns(L"abc", -1), L"");
}

TEST(ProgressText, DurationsAndSpeeds) {
    EXPECT_EQ(durationText(59.4), L"0:59");
    EXPECT_EQ(durationText(3725), L"1:02:05");
    EXPECT_EQ(durationText(std::nullopt), L"—");
    EXPECT_EQ(durationText(400000), L"—");
    EXPECT_EQ(durationText(-1), L"—");
    EXPECT_EQ(speedText(8.24e6), L"8.2 МБ/с");
    // Kilobytes are rounded to whole ones, 15.6 to 16, while megabytes keep one decimal.
    EXPECT_EQ(speedText(15600), L"16 КБ/с");
    EXPECT_EQ(speedText(-5), L"0 КБ/с");
}
