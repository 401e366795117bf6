#pragma once
// Digests of the entries a run comes to next, computed on the work queue
// while the run's own thread reports the earlier ones in order. Only the
// hashing moves: whoever submits a job must make sure nothing writes what
// it reads until its result is taken. Run's thread only.

#include <cstddef>
#include <functional>
#include <optional>
#include <unordered_map>

#include "core/cancel.h"
#include "core/md5.h"
#include "core/work_queue.h"
#include "update/current_check.h"

class HashAhead {
public:
    // A digest, or nothing for what could not be read. Raises only when
    // stopped (its stop test said so).
    using Job = std::function<std::optional<Md5Digest>(const HashStopTest& stopped)>;
    struct Result {
        bool stopped = false;  // cancelled, or the pool is closing: the digest means nothing
        std::optional<Md5Digest> md5;
    };

    // Up to `workers` threads. Jobs stop between pieces once `cancel` is set.
    HashAhead(unsigned workers, const CancelFlag* cancel);
    // Stops the running jobs at their next piece and joins the threads.
    ~HashAhead() = default;
    HashAhead(const HashAhead&) = delete;
    HashAhead& operator=(const HashAhead&) = delete;

    // Queues `job` under `position` (unique among the unclaimed ones).
    void submit(std::size_t position, Job job);
    // Waits until the job of `position` has run and hands over its result,
    // once. A job no worker could run is run here.
    Result take(std::size_t position);
    // Runs `job` on the calling thread, under the same stop rule.
    Result runHere(const Job& job) const;

    // How many workers a run gets when it asks for `wanted` (0: one per core).
    static unsigned workersFor(unsigned wanted) { return WorkQueue::workersFor(wanted); }

private:
    struct Submitted {
        WorkQueue::Ticket ticket = 0;
        Job job;
        std::shared_ptr<Result> result;  // written by the job, read once its ticket is back
    };
    bool stopAsked(const CancelFlag* queueStop) const;

    const CancelFlag* cancel_;
    std::unordered_map<std::size_t, Submitted> submitted_;
    WorkQueue queue_;  // last: stopped and joined first
};
