/*
 * Runs jobs on threads that are started only when a scheduled job finds too few idle workers.
 * schedule queues a job and wakes a worker, work runs it outside the lock and files the result in
 * done_, and next or take hands that result to the owner and retires its ticket. mutex_ guards the
 * queues and counts both sides share; nextTicket_ and unclaimed_ stay with the owner thread and
 * need no lock.
 */
#include "core/work_queue.h"

#include <algorithm>
#include <cassert>
#include <stdexcept>
#include <system_error>

WorkQueue::WorkQueue(unsigned threads, std::size_t waiting, ThreadStart start)
    : maxThreads_(std::max(1u, threads)),
      waiting_(waiting),
      start_(std::move(start)),
      owner_(std::this_thread::get_id()) {}

WorkQueue::~WorkQueue() {
    stop_ = true;
    std::vector<std::thread> threads;
    {
        const platform::MutexLock hold(mutex_);
        closing_ = true;
        queued_.clear();
        // Taken out so the joins run without the lock: a worker needs mutex_ to file its last
        // result and to see closing_, so joining under it would hang.
        threads.swap(threads_);
    }
    wake_.notifyAll();
    for (std::thread& thread : threads) thread.join();
}

unsigned WorkQueue::workersFor(unsigned wanted) {
    // hardware_concurrency may return 0 when it cannot tell; the max below turns that into one
    // worker.
    if (wanted == 0) wanted = std::thread::hardware_concurrency();
    return std::max(1u, wanted);
}

void WorkQueue::checkOwner() const {
    // Only the owner hands out work and claims results; a second thread
    // doing so would race the tickets.
    assert(std::this_thread::get_id() == owner_);
}

void WorkQueue::claim(Ticket ticket) {
    [[maybe_unused]] const std::size_t erased = unclaimed_.erase(ticket);
    assert(erased == 1);
}

void WorkQueue::startWorkerLocked() {
    // The size before the push is the new worker's number: 0 for the first, and no number repeats,
    // as threads_ only grows until the destructor.
    const auto worker = static_cast<unsigned>(threads_.size());
    std::function<void()> body = [this, worker] { work(worker); };
    threads_.push_back(start_ ? start_(std::move(body)) : std::thread(std::move(body)));
}

WorkQueue::Ticket WorkQueue::schedule(Job job) {
    checkOwner();
    const Ticket ticket = nextTicket_++;
    unclaimed_.insert(ticket);
    {
        const platform::MutexLock hold(mutex_);
        queued_.push_back({ticket, std::move(job)});
        // idle_ still counts a worker that was notified but has not woken yet, so it is compared
        // with the queue length, not with zero. With one idle worker and two jobs queued in quick
        // succession, the second finds 1 < 2 and starts another thread.
        if (idle_ < queued_.size() && threads_.size() < maxThreads_) {
            try {
                startWorkerLocked();
            } catch (const std::system_error&) {
                // Fewer workers than asked; with none at all the job ends
                // here with the reason.
                if (threads_.empty()) {
                    queued_.pop_back();
                    done_.push_back({ticket, std::current_exception()});
                    finished_.notifyAll();
                    return ticket;
                }
            }
        }
    }
    wake_.notifyOne();
    return ticket;
}

std::size_t WorkQueue::pending() const {
    checkOwner();
    const platform::MutexLock hold(mutex_);
    return queued_.size() + running_ + done_.size();
}

bool WorkQueue::full() const { return pending() >= maxThreads_ + waiting_; }

std::optional<WorkQueue::Done> WorkQueue::next(std::chrono::milliseconds wait) {
    checkOwner();
    const auto deadline = std::chrono::steady_clock::now() + wait;
    const platform::MutexLock hold(mutex_);
    if (done_.empty() && queued_.empty() && running_ == 0) return std::nullopt;
    while (done_.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The time left is cut to whole milliseconds, so less than 1 ms counts as none; a `wait`
        // of zero only polls.
        if (left <= std::chrono::milliseconds::zero()) return std::nullopt;
        finished_.waitFor(mutex_, left);
    }
    Done done = std::move(done_.front());
    done_.pop_front();
    claim(done.ticket);
    return done;
}

std::exception_ptr WorkQueue::take(Ticket ticket) {
    checkOwner();
    // An unclaimed ticket is queued, running or in done_, so the wait below ends once its job has.
    if (unclaimed_.count(ticket) == 0) throw std::logic_error("WorkQueue::take: no job holds this ticket");
    const platform::MutexLock hold(mutex_);
    for (;;) {
        const auto found =
            std::find_if(done_.begin(), done_.end(), [&](const Done& d) { return d.ticket == ticket; });
        if (found != done_.end()) {
            std::exception_ptr error = std::move(found->error);
            done_.erase(found);
            claim(ticket);
            return error;
        }
        finished_.wait(mutex_);
    }
}

bool WorkQueue::finished(Ticket ticket) const {
    checkOwner();
    const platform::MutexLock hold(mutex_);
    return std::any_of(done_.begin(), done_.end(), [&](const Done& d) { return d.ticket == ticket; });
}

void WorkQueue::work(unsigned worker) {
    for (;;) {
        Queued item;
        {
            const platform::MutexLock hold(mutex_);
            ++idle_;
            while (!closing_ && queued_.empty()) wake_.wait(mutex_);
            --idle_;
            if (closing_) return;
            item = std::move(queued_.front());
            queued_.pop_front();
            ++running_;
        }
        Done done{item.ticket, nullptr};
        try {
            // One still queued when the queue stopped never starts.
            throwIfCancelled(&stop_);
            item.job(worker, &stop_);
        } catch (...) {
            done.error = std::current_exception();
        }
        item.job = nullptr;  // what it captured goes before the owner hears of it
        const platform::MutexLock hold(mutex_);
        // Leaves running_ and enters done_ under one lock, so pending() counts the job throughout.
        --running_;
        done_.push_back(std::move(done));
        finished_.notifyAll();
    }
}
