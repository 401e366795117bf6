/*
 * Turns the counts and transfers of a run into the text of one console progress line. runFraction,
 * activityOf and secondsLeft reduce a RunProgress to a few values; the caller puts these into a
 * ProgressDrawing, and progressLineText lays them out within a given number of columns. Widths are
 * counted in terminal columns and not in code units, so measuring and cutting share the same
 * character tables. Nothing is remembered between calls: a fraction that must not step back is the
 * caller's concern.
 */
#include "cli/progress_text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/text.h"

namespace {

// Both ends belong to the range, so a single character is written twice, as with 0xFEFF.
struct Range {
    char32_t first, last;
};

// Enough of Unicode's East Asian Width (W and F) and of its zero-width
// characters for what a terminal line may hold; everything else is one column.
constexpr Range kZeroWidth[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F},
    {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2060, 0x2064}, {0x20D0, 0x20FF}, {0xFE00, 0xFE0F},
    {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xE0100, 0xE01EF},
};
constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x2E80, 0x303E}, {0x3041, 0x33FF},
    {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xA960, 0xA97F}, {0xAC00, 0xD7A3},
    {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},   {0xFF00, 0xFF60}, {0xFFE0, 0xFFE6},
    {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

// N is deduced from the table, so a range can be added without changing a count. The search is
// linear, so the order of the ranges does not matter.
template <std::size_t N>
bool inRanges(char32_t c, const Range (&ranges)[N]) {
    return std::any_of(std::begin(ranges), std::end(ranges), [c](const Range& r) { return c >= r.first && c <= r.last; });
}

// Control characters, DEL included, take no column here. U+0301, a combining accent, gives 0, "a"
// gives 1 and U+4E2D gives 2.
int columnsOf(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return 0;
    if (inRanges(c, kZeroWidth)) return 0;
    return inRanges(c, kWide) ? 2 : 1;
}

// The character at `i` and how many code units it takes.
std::pair<char32_t, std::size_t> characterAt(std::wstring_view text, std::size_t i) {
    const auto unit = static_cast<char32_t>(text[i]);
    // With a 16-bit wchar_t, as on Windows, a character above U+FFFF is a surrogate pair. D83D
    // DE00 becomes 0x10000 + 0xF400 + 0x200 = 0x1F600, which kWide counts as two columns.
    if constexpr (sizeof(wchar_t) == 2) {
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size()) {
            const auto low = static_cast<char32_t>(text[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) return {0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00), 2};
        }
    }
    // A lone surrogate also comes back as one unit, so a loop that advances by the count always
    // moves on.
    return {unit, 1};
}

// The format must take exactly one double, and its result must fit 48 characters with the
// terminator.
std::wstring formatted(const wchar_t* format, double a) {
    wchar_t text[48];
    std::swprintf(text, 48, format, a);
    return text;
}

// " 82.1/200.0 МБ" in the unit of the larger figure, the bytes so far as
// wide as the length; or "82.1 МБ" alone.
std::wstring bytesText(std::uint64_t now, std::optional<std::uint64_t> expected) {
    // One unit serves both figures, chosen by the larger: 50,000,000 of 1,500,000,000 bytes gives
    // "0.05/1.50 ГБ". The units are powers of 1000, not of 1024.
    const double largest = static_cast<double>(std::max(now, expected.value_or(0)));
    double unit = 1e3;
    const wchar_t* format = L"%.0f";
    const wchar_t* name = L" КБ";
    if (largest >= 1e9) {
        unit = 1e9;
        format = L"%.2f";
        name = L" ГБ";
    } else if (largest >= 1e6) {
        unit = 1e6;
        format = L"%.1f";
        name = L" МБ";
    }
    std::wstring text = formatted(format, static_cast<double>(now) / unit);
    if (!expected) return text + name;
    const std::wstring whole = formatted(format, static_cast<double>(*expected) / unit);
    // The min keeps the unsigned subtraction from wrapping when more has come than was expected
    // and the first figure is the longer one.
    text.insert(0, std::wstring(whole.size() - std::min(whole.size(), text.size()), L' '));
    return text + L"/" + whole + name;
}

// Bar widths in cells, without the brackets. With less room than kBarMin a field is dropped, or in
// the end the bar itself; a wide terminal does not stretch it beyond kBarMax.
constexpr int kBarMin = 10;
constexpr int kBarMax = 40;

}  // namespace

// Adds waiting files and the share of running downloads to the counted ones: 4 done, 1 waiting and
// a share of 0.5 out of 10 give 0.55. What is added is capped at the files still open, so with 9
// of 10 done the same extra counts as 1, not 1.5.
double runFraction(const RunProgress& run) {
    if (run.total <= 0) return 0;
    const double done = std::clamp(static_cast<double>(run.done), 0.0, static_cast<double>(run.total));
    const double open = static_cast<double>(run.total) - done;
    const double coming = std::max(0.0, static_cast<double>(run.waiting)) + run.transfers.sizedShare;
    return std::clamp((done + std::min(open, coming)) / static_cast<double>(run.total), 0.0, 1.0);
}

Activity activityOf(const RunProgress& run) {
    const HttpTransfers& t = run.transfers;
    // With nothing running, a last transfer that did not end whole still counts as receiving,
    // provided some body has come whole before. The speed then stays on the line instead of
    // changing to "проверка…" for the gap.
    if (t.running > 0 || (!t.lastEndedWhole && t.wholeBodies > 0)) return Activity::Receiving;
    return run.done < run.total ? Activity::Checking : Activity::Writing;
}

// Adds the time for bytes still owed by downloads of known length to the time for files nothing is
// known about yet. nullopt means no basis for an estimate, and durationText shows it as a dash.
std::optional<double> secondsLeft(const RunProgress& run, double bytesPerSecond, double elapsedSeconds) {
    if (run.total <= 0 || run.done >= run.total) return std::nullopt;
    const HttpTransfers& t = run.transfers;
    // The min keeps the unsigned difference at 0 when more bytes have come than were announced.
    const std::uint64_t owed = t.sizedBytes - std::min(t.sizedReceived, t.sizedBytes);
    const bool rate = bytesPerSecond > 0 && std::isfinite(bytesPerSecond);
    double left = 0;
    if (owed > 0) {
        if (!rate) return std::nullopt;
        left += static_cast<double>(owed) / bytesPerSecond;
    }
    // Files not counted, not waiting and not in a download of known length. With 100 in total, 40
    // done, 2 waiting and 4 sized, 54 remain; after 80 seconds a file takes 2 on average, so they
    // add 108 seconds. The result can be negative, hence the signed type.
    const std::int64_t unmeasured = static_cast<std::int64_t>(run.total) - run.done - std::max(0, run.waiting) -
                                    static_cast<std::int64_t>(t.sized);
    if (unmeasured > 0) {
        double perFile = 0;
        if (run.done > 0 && elapsedSeconds > 0) {
            perFile = elapsedSeconds / run.done;
        } else if (t.sized > 0 && rate) {
            // Before the first file is counted there is no average, so the mean length of the
            // current downloads stands in: 4 of them with 200 MB together at 10 MB/s give 5
            // seconds a file.
            perFile = static_cast<double>(t.sizedBytes) / t.sized / bytesPerSecond;
        } else {
            return std::nullopt;
        }
        left += static_cast<double>(unmeasured) * perFile;
    }
    // Only files being checked are left: how long that takes nothing measures.
    if (left <= 0) return std::nullopt;
    return left;
}

std::wstring durationText(std::optional<double> seconds) {
    // The negated comparison also catches NaN. 359999 seconds is 99:59:59, the longest time shown.
    if (!seconds || !(*seconds >= 0) || *seconds > 359999) return L"—";
    // Rounded before it is split into fields, so 59.6 seconds becomes "1:00" and never "0:60".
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

std::wstring speedText(double bytesPerSecond) {
    // Negative, NaN and infinite rates are all shown as 0 КБ/с.
    if (!(bytesPerSecond >= 0) || !std::isfinite(bytesPerSecond)) bytesPerSecond = 0;
    return bytesPerSecond >= 1e6 ? formatted(L"%.1f МБ/с", bytesPerSecond / 1e6)
                                 : formatted(L"%.0f КБ/с", bytesPerSecond / 1e3);
}

int displayColumns(std::wstring_view text) {
    int columns = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto [c, units] = characterAt(text, i);
        columns += columnsOf(c);
        i += units;
    }
    return columns;
}

std::wstring cutToColumns(std::wstring_view text, int columns) {
    int used = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto [c, units] = characterAt(text, i);
        const int width = columnsOf(c);
        // A wide character that would only half fit is left out whole, so the result can be a
        // column short of the limit. Zero-width marks after the last kept character still pass
        // this test and stay with it.
        if (used + width > columns) break;
        used += width;
        i += units;
    }
    return std::wstring(text.substr(0, i));
}

std::wstring progressLineText(const ProgressDrawing& drawing, int columns) {
    // A NaN would pass through clamp unchanged, and its conversion to int below would be
    // undefined.
    double fraction = std::isfinite(drawing.fraction) ? std::clamp(drawing.fraction, 0.0, 1.0) : 0.0;
    // 100 % and a full bar only once every file is counted: a file whose
    // bytes are all in may still fail its check.
    const bool through = drawing.done >= drawing.total;
    std::wstring percent = decimal(std::min(through ? 100 : 99, static_cast<int>(std::floor(fraction * 100)))) + L"%";
    percent.insert(0, std::wstring(5 - std::min<std::size_t>(5, percent.size()), L' '));  // " 100%", "  41%"
    const std::wstring total = decimal(drawing.total);
    std::wstring files = decimal(drawing.done);
    files.insert(0, std::wstring(total.size() - std::min(total.size(), files.size()), L' '));
    files += L"/" + total;
    const std::wstring doing = drawing.activity == Activity::Checking  ? L"проверка…"
                               : drawing.activity == Activity::Writing ? L"запись…"
                                                                       : speedText(drawing.bytesPerSecond);
    struct Fields {
        std::wstring percent, files, bytes, doing, left;
    };
    const Fields actual{percent, files, drawing.bytesNow ? bytesText(*drawing.bytesNow, drawing.bytesExpected) : L"",
                        doing, L"осталось " + durationText(drawing.secondsLeft)};
    // Fields as wide as they commonly get: the bar keeps its width while the
    // figures change, and a terminal drops the same fields all through a run.
    const Fields widest{L" 100%", total + L"/" + total, L"999.9/999.9 МБ", L"99.9 МБ/с", L"осталось 9:59"};

    // The fields after the bar; the bytes go first, then the files.
    const auto tail = [](const Fields& f, int kept) {
        // The percentage is padded to five columns, so its leading blank separates it from the
        // bar. Percentage, activity and time left are in every layout.
        std::wstring text = f.percent;
        if (kept >= 1) text += L"  " + f.files;
        if (kept >= 2 && !f.bytes.empty()) text += L"  " + f.bytes;
        return text + L"  " + f.doing + L"  " + f.left;
    };
    // First the layout that fits the widest figures, then whatever fits now.
    for (int pass = 0; pass < 2; ++pass) {
        for (int kept = 2; kept >= 0; --kept) {
            const std::wstring rest = tail(actual, kept);
            int room = columns - displayColumns(rest) - 2;  // the brackets
            // With a total of 100 the widest tail takes 56 columns. In 79 columns that leaves a
            // bar of 21 cells; in 60 it leaves 2, so the bytes are dropped and the bar gets 18.
            // The second pass leaves this limit out, for terminals too narrow for the widest
            // figures.
            if (pass == 0) room = std::min(room, columns - displayColumns(tail(widest, kept)) - 2);
            if (room < kBarMin) continue;
            const int width = std::min(room, kBarMax);
            // Until every file is counted the last cell stays empty: at a fraction of 1.0 a bar of
            // 20 cells shows 19 filled.
            const int filled = std::min(through ? width : width - 1, static_cast<int>(fraction * width));
            return L"[" + std::wstring(static_cast<std::size_t>(filled), L'#') +
                   std::wstring(static_cast<std::size_t>(width - filled), L'-') + L"]" + rest;
        }
    }
    // No room for a bar: the figures alone, as far as they go.
    std::wstring text = tail(actual, 0);
    // Without a bar the padding before the percentage has no purpose, and dropping it leaves more
    // columns for the figures.
    const std::size_t start = text.find_first_not_of(L' ');
    return cutToColumns(std::wstring_view(text).substr(start == std::wstring::npos ? 0 : start), std::max(0, columns));
}
