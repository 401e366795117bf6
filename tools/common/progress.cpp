/*
 * Keeps one progress line on standard error current. update stores the state and decides whether a
 * redraw is due, draw paints it, and line and clear take it away. They share drawnWidth_, where
 * zero means nothing is on screen.
 */
#include "progress.h"

#include <utility>

#include "core/text.h"
#include "platform/clock.h"
#include "platform/console.h"

namespace {

// A wider line would wrap, and a carriage return then redraws only its
// last row.
constexpr std::size_t kWidth = 79;
constexpr std::uint64_t kRedrawMs = 100;
// An item this large takes long enough to be named before it starts.
constexpr std::uint64_t kLargeItem = 8u << 20;

}  // namespace

TerminalProgress::TerminalProgress(std::wstring label)
    : active_(platform::stderrIsTerminal()), label_(std::move(label)) {}

void TerminalProgress::update(std::uint64_t done, std::uint64_t total, const std::wstring& item, std::uint64_t size) {
    if (!active_) return;
    done_ = done;
    total_ = total;
    item_ = size >= (1u << 20) ? item + L", " + shortSize(size) : item;
    // After clear the width is zero, so the next update draws without waiting for the interval.
    if (size >= kLargeItem || drawnWidth_ == 0 || platform::monotonicMs() - drawnAt_ >= kRedrawMs) draw();
}

void TerminalProgress::line(const std::wstring& text) {
    const bool shown = drawnWidth_ > 0;
    clear();
    platform::writeErr(text + L"\n");
    if (shown) draw();
}

void TerminalProgress::clear() {
    if (drawnWidth_ == 0) return;
    // Blanks cover the old text, since a carriage return alone erases nothing.
    platform::writeErr(L"\r" + std::wstring(drawnWidth_, L' ') + L"\r");
    drawnWidth_ = 0;
}

void TerminalProgress::draw() {
    const std::uint64_t percent = total_ == 0 ? 0 : (done_ >= total_ ? 100 : done_ * 100 / total_);
    std::wstring text = label_ + L" " + decimal(percent) + L"% ";
    if (text.size() + item_.size() <= kWidth) {
        text += item_;
    } else if (text.size() + 2 < kWidth) {
        // Keeps the end of the item: with a 12-character prefix, the ellipsis and the last 66
        // characters fill exactly 79 columns.
        text += L"…" + item_.substr(item_.size() - (kWidth - text.size() - 1));
    }
    const std::size_t width = text.size();
    if (width < drawnWidth_) text += std::wstring(drawnWidth_ - width, L' ');  // what the longer line left
    platform::writeErr(L"\r" + text);
    drawnWidth_ = width > drawnWidth_ ? width : drawnWidth_;
    drawnAt_ = platform::monotonicMs();
}

std::wstring shortSize(std::uint64_t bytes) {
    const wchar_t* units[] = {L"bytes", L"KB", L"MB", L"GB", L"TB"};
    std::size_t unit = 0;
    std::uint64_t tenths = bytes * 10;
    // Works in tenths to avoid floating point: 1572864 bytes give 15728640, then 15360, then 15,
    // shown as "1.5 MB".
    while (tenths >= 10240 && unit + 1 < std::size(units)) {
        tenths /= 1024;
        ++unit;
    }
    if (unit == 0) return decimal(bytes) + L" bytes";
    // One decimal below 10, none above: "1.5 MB", "200 MB".
    if (tenths < 100) return decimal(tenths / 10) + L"." + decimal(tenths % 10) + L" " + units[unit];
    return decimal((tenths + 5) / 10) + L" " + units[unit];
}
