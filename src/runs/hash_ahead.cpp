#include "runs/hash_ahead.h"

#include <limits>
#include <memory>

HashAhead::HashAhead(unsigned workers, const CancelFlag* cancel)
    // The run's window bounds what waits, not the queue.
    : cancel_(cancel), queue_(workers, std::numeric_limits<std::size_t>::max() / 2) {}

bool HashAhead::stopAsked(const CancelFlag* queueStop) const {
    return isCancelled(queueStop) || isCancelled(cancel_);
}

HashAhead::Result HashAhead::runHere(const Job& job) const {
    const HashStopTest stopped = [this] { return stopAsked(nullptr); };
    Result result;
    if (stopAsked(nullptr)) {
        result.stopped = true;
        return result;
    }
    try {
        result.md5 = job(stopped);
    } catch (...) {
        // A job raises only when stopped; a digest nobody can trust is no
        // digest.
        result.md5.reset();
    }
    // A stop seen after a job that finished anyway still ends the run.
    result.stopped = stopAsked(nullptr);
    return result;
}

void HashAhead::submit(std::size_t position, Job job) {
    auto result = std::make_shared<Result>();
    const WorkQueue::Ticket ticket = queue_.schedule([this, job, result](unsigned, const CancelFlag* stop) {
        const HashStopTest stopped = [this, stop] { return stopAsked(stop); };
        // A job that starts after the stop reads nothing.
        if (stopped()) {
            result->stopped = true;
            return;
        }
        try {
            result->md5 = job(stopped);
        } catch (...) {
            result->md5.reset();
        }
        result->stopped = stopAsked(stop);
    });
    submitted_[position] = {ticket, std::move(job), std::move(result)};
}

HashAhead::Result HashAhead::take(std::size_t position) {
    const auto found = submitted_.find(position);
    Submitted mine = std::move(found->second);
    submitted_.erase(found);
    if (queue_.take(mine.ticket) != nullptr) {
        // Never started: no worker could be had, or the queue stopped
        // (which runHere sees as a stop too).
        return runHere(mine.job);
    }
    return *mine.result;
}
