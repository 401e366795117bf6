#include "core/work_queue.h"

#include <algorithm>
#include <cassert>
#include <system_error>

WorkQueue::WorkQueue(unsigned threads, std::size_t waiting)
    : maxThreads_(std::max(1u, threads)), waiting_(waiting), owner_(std::this_thread::get_id()) {}

WorkQueue::~WorkQueue() {
    stop_ = true;
    std::vector<std::thread> threads;
    {
        const std::lock_guard<std::mutex> hold(mutex_);
        closing_ = true;
        queued_.clear();
        threads.swap(threads_);
    }
    wake_.notify_all();
    for (std::thread& thread : threads) thread.join();
}

unsigned WorkQueue::workersFor(unsigned wanted) {
    if (wanted == 0) wanted = std::thread::hardware_concurrency();
    return std::max(1u, wanted);
}

void WorkQueue::checkOwner() const {
    // Only the owner hands out work and claims results; a second thread
    // doing so would race the tickets.
    assert(std::this_thread::get_id() == owner_);
}

void WorkQueue::startWorkerLocked() {
    const auto worker = static_cast<unsigned>(threads_.size());
    threads_.emplace_back([this, worker] { work(worker); });
}

WorkQueue::Ticket WorkQueue::schedule(Job job) {
    checkOwner();
    const Ticket ticket = nextTicket_++;
    {
        const std::lock_guard<std::mutex> hold(mutex_);
        queued_.push_back({ticket, std::move(job)});
        if (idle_ < queued_.size() && threads_.size() < maxThreads_) {
            try {
                startWorkerLocked();
            } catch (const std::system_error&) {
                // Fewer workers than asked; with none at all the job ends
                // here with the reason.
                if (threads_.empty()) {
                    queued_.pop_back();
                    done_.push_back({ticket, std::current_exception()});
                    finished_.notify_all();
                    return ticket;
                }
            }
        }
    }
    wake_.notify_one();
    return ticket;
}

std::size_t WorkQueue::pending() const {
    checkOwner();
    const std::lock_guard<std::mutex> hold(mutex_);
    return queued_.size() + running_ + done_.size();
}

bool WorkQueue::full() const { return pending() >= maxThreads_ + waiting_; }

std::optional<WorkQueue::Done> WorkQueue::next(std::chrono::milliseconds wait) {
    checkOwner();
    std::unique_lock<std::mutex> lock(mutex_);
    if (done_.empty() && queued_.empty() && running_ == 0) return std::nullopt;
    if (!finished_.wait_for(lock, wait, [this] { return !done_.empty(); })) return std::nullopt;
    Done done = std::move(done_.front());
    done_.pop_front();
    return done;
}

std::exception_ptr WorkQueue::take(Ticket ticket) {
    checkOwner();
    std::unique_lock<std::mutex> lock(mutex_);
    const auto mine = [&] {
        return std::find_if(done_.begin(), done_.end(), [&](const Done& d) { return d.ticket == ticket; });
    };
    finished_.wait(lock, [&] { return mine() != done_.end(); });
    const auto found = mine();
    std::exception_ptr error = std::move(found->error);
    done_.erase(found);
    return error;
}

bool WorkQueue::finished(Ticket ticket) const {
    checkOwner();
    const std::lock_guard<std::mutex> hold(mutex_);
    return std::any_of(done_.begin(), done_.end(), [&](const Done& d) { return d.ticket == ticket; });
}

void WorkQueue::work(unsigned worker) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        ++idle_;
        wake_.wait(lock, [this] { return closing_ || !queued_.empty(); });
        --idle_;
        if (closing_) return;
        Queued item = std::move(queued_.front());
        queued_.pop_front();
        ++running_;
        lock.unlock();
        Done done{item.ticket, nullptr};
        try {
            // One still queued when the queue stopped never starts.
            throwIfCancelled(&stop_);
            item.job(worker, &stop_);
        } catch (...) {
            done.error = std::current_exception();
        }
        item.job = nullptr;  // what it captured goes before the owner hears of it
        lock.lock();
        --running_;
        done_.push_back(std::move(done));
        finished_.notify_all();
    }
}
