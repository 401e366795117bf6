/*
 * Passes status, progress and log lines to sinks in a block that copies of a reporter share,
 * holding that block's lock while a sink runs. A copy made by into diverts log lines, and on
 * request status lines, to a caller's record without locking. Later, write replays that record
 * under one hold of the lock, so no other report lands inside it.
 */
#include "core/reporter.h"

#include <utility>

Reporter::Reporter() : Reporter(nullptr, nullptr, nullptr, nullptr) {}

Reporter::Reporter(StatusSink status, ProgressSink progress, LogSink log, std::function<bool()> diagnostics)
    : shared_(new Shared{{}, std::move(status), std::move(progress), std::move(log), std::move(diagnostics)}) {}

void Reporter::status(const std::wstring& text) const {
    if (record_ != nullptr && holdStatus_) {
        record_->heldStatus.push_back(text);
        return;
    }
    if (!shared_->status) return;
    const platform::MutexLock hold(shared_->lock);
    shared_->status(text);
}

void Reporter::progress(std::int32_t done, std::int32_t total) const {
    if (!shared_->progress) return;
    const platform::MutexLock hold(shared_->lock);
    shared_->progress(done, total);
}

void Reporter::logLine(const std::wstring& text) const {
    // The diagnostics callback runs before the lock is taken, so several threads may be inside it
    // at once.
    if (!shared_->log || !shared_->diagnostics || !shared_->diagnostics()) return;
    if (record_ != nullptr) {
        record_->lines.push_back(text);
        return;
    }
    const platform::MutexLock hold(shared_->lock);
    shared_->log(text);
}

Reporter Reporter::into(LogRecord& record, bool holdStatus) const {
    Reporter gathering = *this;
    // Only the address is kept: the record must outlive the returned reporter and its copies.
    gathering.record_ = &record;
    gathering.holdStatus_ = holdStatus;
    return gathering;
}

void Reporter::write(LogRecord& record) const {
    {
        const platform::MutexLock hold(shared_->lock);
        if (shared_->log)
            for (const std::wstring& line : record.lines) shared_->log(line);
        if (shared_->status)
            for (const std::wstring& line : record.heldStatus) shared_->status(line);
    }
    record.lines.clear();
    record.heldStatus.clear();
}
