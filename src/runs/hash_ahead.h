#pragma once
// Digests of the entries a run comes to next, computed on worker threads
// while the run's own thread reports the earlier ones in order. Only the
// hashing moves: whoever submits a job must make sure nothing writes what
// it reads until its result is taken.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/cancel.h"
#include "core/md5.h"
#include "update/current_check.h"

struct HashAhead {
    // A digest, or nothing for what could not be read. Raises only when
    // stopped (its stop test said so).
    using Job = std::function<std::optional<Md5Digest>(const HashStopTest& stopped)>;
    struct Result {
        bool stopped = false;  // cancelled, or the pool is closing: the digest means nothing
        std::optional<Md5Digest> md5;
    };

    // `workers` threads (at least one; when the system gives none, submit
    // runs each job itself). Jobs stop between pieces once `cancel` is set.
    HashAhead(unsigned workers, const CancelFlag* cancel);
    // Stops the running jobs at their next piece and joins the threads.
    ~HashAhead();
    HashAhead(const HashAhead&) = delete;
    HashAhead& operator=(const HashAhead&) = delete;

    // Queues `job` under `ticket` (unique among the unclaimed ones); queued
    // jobs start in ticket order.
    void submit(std::size_t ticket, Job job);
    // Blocks until the job of `ticket` has run and hands over its result,
    // once.
    Result take(std::size_t ticket);
    // Runs `job` on the calling thread, under the same stop rule.
    Result runHere(const Job& job) const;

    // How many workers a run gets when it asks for `wanted` (0: one per core).
    static unsigned workersFor(unsigned wanted);

private:
    void work();
    bool stopAsked() const;

    const CancelFlag* cancel;
    std::mutex lock;
    std::condition_variable changed;
    std::map<std::size_t, Job> queued;
    std::unordered_map<std::size_t, Result> finished;
    std::atomic<bool> closing{false};
    std::vector<std::thread> threads;
};
