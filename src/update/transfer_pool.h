#pragma once
// The downloads of one run, several at a time. Each transfer thread has its
// own LauncherService (its own kept-alive HTTP session); a transfer's log
// lines are gathered and handed over when it finishes, so that they reach
// the run's log as one unbroken block; its status lines go out as they come.
// Everything else, and the handling of finished transfers, stays on the
// run's thread.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/cancel.h"
#include "update/launcher_service.h"

class TransferPool {
public:
    // `work` runs on a transfer thread with that thread's service and the
    // pool's stop flag; it raises on failure.
    using Work = std::function<void(LauncherService& worker, const CancelFlag* stop)>;
    using Log = std::vector<std::wstring>;
    // On the run's thread, in the order transfers finish: `error` is null
    // when `work` returned; `log` is the transfer's lines, not yet written
    // (writeLog or record writes them, now or later).
    using Done = std::function<void(std::size_t id, std::exception_ptr error, Log log)>;

    // While the pool lives, the service's status and log sinks are called
    // under one lock, from whichever thread reports. Raises the session
    // error when a transfer thread's session cannot be opened.
    TransferPool(LauncherService& service, unsigned connections, const CancelFlag* cancel, Done done);
    ~TransferPool();  // stops the transfers still running and waits for them
    TransferPool(const TransferPool&) = delete;
    TransferPool& operator=(const TransferPool&) = delete;

    // Starts `work` as transfer `id`, or queues it behind the busy threads;
    // while the queue is full, waits, handing finished transfers to `done`.
    // With one connection it waits for this one, so that the run reports
    // everything in list order.
    void submit(std::size_t id, Work work);
    // Waits for every transfer started, handing each to `done`.
    void drain();
    // Called on the run's thread every 50 ms while it waits for a transfer.
    void onIdle(std::function<void()> idle) { idle_ = std::move(idle); }
    // Writes lines to the run's log as one block.
    void writeLog(const Log& lines);
    // Runs `body` on the run's thread with the service's log lines gathered
    // behind `head` and its status lines held back, then writes the whole as
    // one block and the status lines after it.
    void record(Log head, const std::function<void()>& body);
    // Stops the transfers in flight (they end with "operation cancelled");
    // drain still hands them over.
    void stop() { stopFlag_ = true; }
    bool stopped() const { return stopFlag_.load(); }

private:
    struct Transfer {
        std::size_t id = 0;
        std::vector<std::wstring> log;
        Work work;
        std::exception_ptr error;
    };

    void run(std::size_t slot);
    void finishOne(std::unique_lock<std::mutex>& lock);

    LauncherService& service_;
    const CancelFlag* cancel_;
    Done done_;
    std::function<void()> idle_;
    StatusSink ownStatus_;
    LogSink ownLog_;
    std::shared_ptr<std::mutex> sinkLock_;
    CancelFlag stopFlag_{false};

    std::mutex mutex_;
    std::condition_variable wake_;  // transfer threads: work or the end
    std::condition_variable finished_;  // the run's thread: a transfer finished
    std::deque<Transfer> queued_, finished_list_;
    std::size_t inFlight_ = 0;
    bool closing_ = false;
    std::vector<std::unique_ptr<LauncherService>> workers_;
    std::vector<Transfer*> current_;  // each thread's transfer, for its log lines
    std::vector<std::thread> threads_;
};
