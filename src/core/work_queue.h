#pragma once
// The one way background work runs: a bounded queue in front of a few worker
// threads (LevelDB's Schedule is the model). The thread that makes the queue
// owns it: only that thread schedules work and claims results, each by the
// ticket schedule gave. A job ends in its result, whatever happens to it:
// what it raises, a stop before it started ("operation cancelled"), or the
// error of a worker thread that could not be started. Nothing ends in
// std::terminate, and no wait outlives the jobs it waits for.
//
// Shutdown, written once: the destructor stops the queue (jobs see the stop
// flag between their steps), drops the jobs not started and joins the workers.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/cancel.h"

class WorkQueue {
public:
    using Ticket = std::uint64_t;
    // Runs on worker `worker` (0 .. threads-1; a worker runs one job at a
    // time, so per-worker state needs no lock) and polls `stop`.
    using Job = std::function<void(unsigned worker, const CancelFlag* stop)>;
    struct Done {
        Ticket ticket = 0;
        std::exception_ptr error;  // null when the job returned
    };

    // Up to `threads` workers (at least one), started as work comes;
    // `waiting` jobs may queue behind busy workers before the queue is full.
    WorkQueue(unsigned threads, std::size_t waiting);
    ~WorkQueue();
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    // Owner thread. Queues `job`; callers keep below full() (claim results
    // first), but scheduling past it only queues deeper.
    Ticket schedule(Job job);
    // Owner thread. Jobs scheduled and not yet claimed.
    std::size_t pending() const;
    bool full() const;
    // Owner thread. The job that finished first among the unclaimed ones,
    // waiting at most `wait` for one; nothing when none finished in time or
    // nothing is pending.
    std::optional<Done> next(std::chrono::milliseconds wait);
    // Owner thread. Waits for `ticket`'s job and claims its result.
    std::exception_ptr take(Ticket ticket);
    // Owner thread. The job of `ticket` has finished (and is unclaimed).
    bool finished(Ticket ticket) const;

    // Any thread. Running jobs see the flag; queued ones end unstarted.
    void stop() { stop_ = true; }
    bool stopped() const { return stop_.load(); }

    // How many workers a pool gets when it asks for `wanted` (0: one per core).
    static unsigned workersFor(unsigned wanted);

private:
    struct Queued {
        Ticket ticket;
        Job job;
    };
    void work(unsigned worker);
    void startWorkerLocked();
    void checkOwner() const;

    const unsigned maxThreads_;
    const std::size_t waiting_;
    const std::thread::id owner_;
    CancelFlag stop_{false};
    Ticket nextTicket_ = 0;  // owner thread only

    mutable std::mutex mutex_;
    std::condition_variable wake_;      // workers: a job queued, or closing
    std::condition_variable finished_;  // owner: a job finished
    std::deque<Queued> queued_;         // guarded by mutex_
    std::deque<Done> done_;             // guarded by mutex_; in the order jobs finished
    std::size_t running_ = 0;           // guarded by mutex_
    std::size_t idle_ = 0;              // guarded by mutex_; workers waiting for a job
    bool closing_ = false;              // guarded by mutex_
    std::vector<std::thread> threads_;  // guarded by mutex_; joined by the destructor
};
