#include "update/transfer_pool.h"

#include <chrono>
#include <utility>

#include "core/http.h"

namespace {

// Transfers waiting for a free thread, so that the threads go on while the
// run's thread checks the next files or commits a batch.
constexpr std::size_t kQueued = 32;

}  // namespace

TransferPool::TransferPool(LauncherService& run, const CancelFlag* cancel, Done done)
    : run_(run),
      cancel_(cancel),
      done_(std::move(done)),
      threads_(run.connections == 0 ? 1 : run.connections),
      sessions_(threads_),
      queue_(threads_, kQueued) {}

void TransferPool::finishOne() {
    for (;;) {
        // The player's stop reaches the transfers through the pool's own flag.
        if (isCancelled(cancel_)) queue_.stop();
        std::optional<WorkQueue::Done> finished = queue_.next(std::chrono::milliseconds(50));
        if (finished) {
            auto found = inFlight_.find(finished->ticket);
            const std::size_t id = found->second.id;
            LogRecord record = std::move(*found->second.record);
            inFlight_.erase(found);
            done_(id, finished->error, std::move(record));
            return;
        }
        if (inFlight_.empty()) return;
        if (idle_) idle_();
    }
}

void TransferPool::submit(std::size_t id, Work work) {
    if (isCancelled(cancel_)) queue_.stop();
    while (queue_.full()) finishOne();
    auto record = std::make_unique<LogRecord>();
    LogRecord* lines = record.get();
    const WorkQueue::Ticket ticket =
        queue_.schedule([this, lines, work = std::move(work)](unsigned worker, const CancelFlag* stop) {
            std::optional<platform::HttpSession>& session = sessions_[worker];
            if (!session) session.emplace(openHttpSession());
            LauncherService view(run_, *session, run_.report.into(*lines));
            work(view, stop);
        });
    inFlight_.emplace(ticket, InFlight{id, std::move(record)});
    if (threads_ == 1) drain();
}

void TransferPool::drain() {
    while (!inFlight_.empty()) finishOne();
}
