#pragma once
// How a run reaches the user: status lines, progress, and diagnostic lines
// for the launcher log. A Reporter is a small value; its copies share the
// front end's sinks and one lock, so any thread may report through any copy
// and no two lines tear. The sinks are fixed when the first copy is made and
// never swapped while work runs.
//
// A file's log record is gathered in a LogRecord by whichever thread works on
// the file (a reporter made by `into`) and written as one unbroken block by
// `write`, so that records of files handled at the same time never mix.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/sinks.h"
#include "platform/mutex.h"

// Lines of one file's record, not yet written. Used by one thread at a time:
// whoever holds the file's work.
struct LogRecord {
    std::vector<std::wstring> lines;
    std::vector<std::wstring> heldStatus;  // status lines that wait for the block
};

class Reporter {
public:
    // Reports nothing.
    Reporter();
    // `diagnostics` says whether log lines are kept; it is asked per line.
    Reporter(StatusSink status, ProgressSink progress, LogSink log, std::function<bool()> diagnostics);

    // Any thread.
    void status(const std::wstring& text) const;
    void progress(std::int32_t done, std::int32_t total) const;
    // Structured engine lines reach the log only in diagnostic mode.
    void logLine(const std::wstring& text) const;

    // A reporter whose log lines go into `record` (its status lines too, held
    // until the block, when `holdStatus`); everything else as this one. Only
    // the thread that holds `record` may use it.
    Reporter into(LogRecord& record, bool holdStatus = false) const;
    // Writes the record's lines as one block, then its held status lines;
    // the record is left empty. Any thread.
    void write(LogRecord& record) const;

private:
    struct Shared {
        platform::Mutex lock;  // held while any sink runs: the sinks are not thread-safe
        const StatusSink status;
        const ProgressSink progress;
        const LogSink log;
        const std::function<bool()> diagnostics;
    };
    std::shared_ptr<Shared> shared_;
    LogRecord* record_ = nullptr;  // owned by the thread holding the file
    bool holdStatus_ = false;
};
