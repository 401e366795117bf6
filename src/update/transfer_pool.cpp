#include "update/transfer_pool.h"

#include <chrono>
#include <utility>

namespace {

// Transfers waiting for a free thread, so that the threads go on while the
// run's thread checks the next files or commits a batch.
constexpr std::size_t kQueued = 32;

}  // namespace

TransferPool::TransferPool(LauncherService& service, unsigned connections, const CancelFlag* cancel, Done done)
    : service_(service),
      cancel_(cancel),
      done_(std::move(done)),
      ownStatus_(service.statusSink),
      ownLog_(service.logSink),
      sinkLock_(std::make_shared<std::mutex>()) {
    service_.statusSink = [lock = sinkLock_, inner = ownStatus_](const std::wstring& text) {
        const std::lock_guard<std::mutex> hold(*lock);
        if (inner) inner(text);
    };
    if (ownLog_) {
        service_.logSink = [lock = sinkLock_, inner = ownLog_](const std::wstring& text) {
            const std::lock_guard<std::mutex> hold(*lock);
            inner(text);
        };
    }
    const unsigned count = connections == 0 ? 1 : connections;
    try {
        for (unsigned slot = 0; slot < count; ++slot) {
            // A transfer's lines wait in its own list; only its thread adds to it.
            LogSink gather = [this, slot](const std::wstring& text) { current_[slot]->log.push_back(text); };
            workers_.push_back(std::make_unique<LauncherService>(service_.settings, service_.statusSink, nullptr,
                                                                 ownLog_ ? gather : LogSink()));
        }
        current_.assign(count, nullptr);
        for (unsigned slot = 0; slot < count; ++slot) threads_.emplace_back([this, slot] { run(slot); });
    } catch (...) {
        {
            const std::lock_guard<std::mutex> hold(mutex_);
            closing_ = true;
        }
        wake_.notify_all();
        for (std::thread& thread : threads_) thread.join();
        service_.statusSink = ownStatus_;
        service_.logSink = ownLog_;
        throw;
    }
}

TransferPool::~TransferPool() {
    stopFlag_ = true;
    {
        const std::lock_guard<std::mutex> hold(mutex_);
        closing_ = true;
        queued_.clear();
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
    service_.statusSink = ownStatus_;
    service_.logSink = ownLog_;
}

void TransferPool::run(std::size_t slot) {
    for (;;) {
        Transfer transfer;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return closing_ || !queued_.empty(); });
            if (queued_.empty()) return;
            transfer = std::move(queued_.front());
            queued_.pop_front();
        }
        current_[slot] = &transfer;
        try {
            // One still queued when the pool stopped never starts: no request, no log lines.
            throwIfCancelled(&stopFlag_);
            transfer.work(*workers_[slot], &stopFlag_);
        } catch (...) {
            transfer.error = std::current_exception();
        }
        current_[slot] = nullptr;
        {
            const std::lock_guard<std::mutex> hold(mutex_);
            finished_list_.push_back(std::move(transfer));
        }
        finished_.notify_one();
    }
}

void TransferPool::finishOne(std::unique_lock<std::mutex>& lock) {
    while (finished_list_.empty()) {
        // The player's stop reaches the transfers through the pool's own flag.
        if (isCancelled(cancel_)) stopFlag_ = true;
        if (finished_.wait_for(lock, std::chrono::milliseconds(50)) == std::cv_status::timeout && idle_ &&
            finished_list_.empty()) {
            lock.unlock();
            try {
                idle_();
            } catch (...) {
                lock.lock();
                throw;
            }
            lock.lock();
        }
    }
    Transfer transfer = std::move(finished_list_.front());
    finished_list_.pop_front();
    --inFlight_;
    lock.unlock();
    try {
        done_(transfer.id, transfer.error, std::move(transfer.log));
    } catch (...) {
        lock.lock();
        throw;
    }
    lock.lock();
}

void TransferPool::writeLog(const Log& lines) {
    if (!ownLog_ || lines.empty()) return;
    const std::lock_guard<std::mutex> hold(*sinkLock_);
    for (const std::wstring& line : lines) ownLog_(line);
}

void TransferPool::record(Log head, const std::function<void()>& body) {
    Log held;
    StatusSink status = [&held](const std::wstring& text) { held.push_back(text); };
    LogSink log = [&head](const std::wstring& text) { head.push_back(text); };
    std::swap(service_.statusSink, status);
    std::swap(service_.logSink, log);
    try {
        body();
    } catch (...) {
        std::swap(service_.statusSink, status);
        std::swap(service_.logSink, log);
        throw;
    }
    std::swap(service_.statusSink, status);
    std::swap(service_.logSink, log);
    writeLog(head);
    for (const std::wstring& text : held) service_.status(text);
}

void TransferPool::submit(std::size_t id, Work work) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (isCancelled(cancel_)) stopFlag_ = true;
    while (inFlight_ >= threads_.size() + kQueued) finishOne(lock);
    Transfer transfer;
    transfer.id = id;
    transfer.work = std::move(work);
    queued_.push_back(std::move(transfer));
    ++inFlight_;
    wake_.notify_one();
    if (threads_.size() == 1) {
        while (inFlight_ > 0) finishOne(lock);
    }
}

void TransferPool::drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (inFlight_ > 0) finishOne(lock);
}
