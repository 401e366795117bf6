#pragma once
// The downloads of one run, several at a time, on a work queue. Each
// transfer thread opens its own HTTP session (kept alive for the run) and
// reports through a view of the run's service whose log lines gather in the
// file's record; the record reaches the run's thread with the result, to be
// written as one unbroken block. Status lines go out as they come. Finished
// transfers are handled on the run's thread only.

#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "core/cancel.h"
#include "core/reporter.h"
#include "core/work_queue.h"
#include "update/launcher_service.h"

class TransferPool {
public:
    // `work` runs on a transfer thread with that thread's view of the run
    // and the pool's stop flag; it raises on failure.
    using Work = std::function<void(LauncherService& worker, const CancelFlag* stop)>;
    // On the run's thread, in the order transfers finish: `error` is null
    // when `work` returned; `record` holds the transfer's log lines, not yet
    // written.
    using Done = std::function<void(std::size_t id, std::exception_ptr error, LogRecord record)>;

    TransferPool(LauncherService& run, const CancelFlag* cancel, Done done);
    // Stops the transfers still running and waits for them; their results
    // are dropped.
    ~TransferPool() = default;
    TransferPool(const TransferPool&) = delete;
    TransferPool& operator=(const TransferPool&) = delete;

    // Starts `work` as transfer `id`, or queues it behind the busy threads;
    // while the queue is full, waits, handing finished transfers to `done`.
    // With one connection it waits for this one, so that the run reports
    // everything in list order.
    void submit(std::size_t id, Work work);
    // Waits for every transfer started, handing each to `done`.
    void drain();
    // No transfer is under way or unclaimed: nothing of the pool writes anywhere.
    bool idle() const { return inFlight_.empty(); }
    // Called on the run's thread every 50 ms while it waits for a transfer.
    void onIdle(std::function<void()> idle) { idle_ = std::move(idle); }
    // Stops the transfers in flight (they end with "operation cancelled");
    // drain still hands them over.
    void stop() { queue_.stop(); }
    bool stopped() const { return queue_.stopped(); }

private:
    struct InFlight {
        std::size_t id = 0;
        std::unique_ptr<LogRecord> record;  // written by the transfer's thread until it finishes
    };
    void finishOne();

    LauncherService& run_;
    const CancelFlag* cancel_;
    Done done_;
    std::function<void()> idle_;
    const unsigned threads_;
    // One session per transfer thread, each touched only by its thread;
    // sized before the first transfer starts.
    std::vector<std::optional<platform::HttpSession>> sessions_;
    std::map<WorkQueue::Ticket, InFlight> inFlight_;  // run's thread only
    // Last, so that its destructor stops and joins the transfers before
    // anything they use goes.
    WorkQueue queue_;
};
