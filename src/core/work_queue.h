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
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "core/cancel.h"
#include "platform/mutex.h"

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

    // How a worker thread is started; raises std::system_error when it
    // cannot (a test's seam: the default starts a std::thread).
    using ThreadStart = std::function<std::thread(std::function<void()> body)>;

    // Up to `threads` workers (at least one), started as work comes;
    // `waiting` jobs may queue behind busy workers before the queue is full.
    WorkQueue(unsigned threads, std::size_t waiting, ThreadStart start = {});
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
    // Owner thread. Waits for `ticket`'s job and claims its result. A
    // ticket this queue did not give, or one already claimed, would wait
    // forever: it raises std::logic_error instead.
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
        Ticket ticket = 0;
        Job job;
    };
    void work(unsigned worker) EXCLUDES(mutex_);
    void startWorkerLocked() REQUIRES(mutex_);
    void checkOwner() const;
    // Owner thread: forgets a claimed ticket, which must have been unclaimed.
    void claim(Ticket ticket);

    const unsigned maxThreads_;
    const std::size_t waiting_;
    const ThreadStart start_;
    const std::thread::id owner_;
    CancelFlag stop_{false};
    // Owner thread only.
    Ticket nextTicket_ = 0;
    std::set<Ticket> unclaimed_;  // scheduled, their results not yet claimed

    mutable platform::Mutex mutex_;
    platform::CondVar wake_;      // workers: a job queued, or closing
    platform::CondVar finished_;  // owner: a job finished
    std::deque<Queued> queued_ GUARDED_BY(mutex_);
    std::deque<Done> done_ GUARDED_BY(mutex_);  // in the order jobs finished
    std::size_t running_ GUARDED_BY(mutex_) = 0;
    std::size_t idle_ GUARDED_BY(mutex_) = 0;  // workers waiting for a job
    bool closing_ GUARDED_BY(mutex_) = false;
    std::vector<std::thread> threads_ GUARDED_BY(mutex_);  // joined by the destructor
};
