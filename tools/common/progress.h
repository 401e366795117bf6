#pragma once
// Progress of a long step on the admin's terminal: one line, "LABEL 37%
// ITEM", redrawn in place with a carriage return and cleared when the step
// ends. Where standard error is no terminal (a log, a pipe, a test) nothing
// is written, so what the tools print there stays as it was.

#include <cstdint>
#include <string>

class TerminalProgress {
public:
    explicit TerminalProgress(std::wstring label);
    ~TerminalProgress() { clear(); }
    TerminalProgress(const TerminalProgress&) = delete;
    TerminalProgress& operator=(const TerminalProgress&) = delete;

    // `done` of `total` bytes are finished and `item`, of `size` bytes,
    // begins. Drawn at most ten times a second, but always before an item
    // large enough to take a while, so that the line names what the tool is
    // busy with.
    void update(std::uint64_t done, std::uint64_t total, const std::wstring& item, std::uint64_t size);
    // A line of its own on standard error (a report), the progress line
    // cleared before it and drawn again after it.
    void line(const std::wstring& text);
    // Takes the progress line off the screen; the next update draws it again.
    void clear();

private:
    void draw();

    bool active_;
    std::wstring label_;
    std::uint64_t total_ = 0;
    std::uint64_t done_ = 0;
    std::wstring item_;
    std::size_t drawnWidth_ = 0;  // columns the line on screen takes; 0: none
    std::uint64_t drawnAt_ = 0;
};

// "1.5 MB", "200 MB", "3.2 GB": sizes as an admin reads them at a glance.
std::wstring shortSize(std::uint64_t bytes);
