#include "runs/hash_ahead.h"

#include <algorithm>
#include <system_error>

HashAhead::HashAhead(unsigned workers, const CancelFlag* cancelFlag) : cancel(cancelFlag) {
    workers = std::max(1u, workers);
    threads.reserve(workers);
    try {
        for (unsigned i = 0; i < workers; ++i) threads.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
        // Fewer threads than asked, or none: submit then hashes at once.
    }
}

HashAhead::~HashAhead() {
    {
        const std::lock_guard<std::mutex> guard(lock);
        closing = true;
    }
    changed.notify_all();
    for (std::thread& t : threads) t.join();
}

unsigned HashAhead::workersFor(unsigned wanted) {
    if (wanted == 0) wanted = std::thread::hardware_concurrency();
    return std::max(1u, wanted);
}

bool HashAhead::stopAsked() const { return closing.load() || isCancelled(cancel); }

HashAhead::Result HashAhead::runHere(const Job& job) const {
    const HashStopTest stopped = [this] { return stopAsked(); };
    Result result;
    if (stopAsked()) {
        result.stopped = true;
        return result;
    }
    try {
        result.md5 = job(stopped);
    } catch (...) {
        // A job raises only when stopped; anything else still must not
        // escape a worker, and a digest nobody can trust is no digest.
        result.md5.reset();
    }
    // A stop seen after a job that finished anyway still ends the run.
    result.stopped = stopAsked();
    return result;
}

void HashAhead::submit(std::size_t ticket, Job job) {
    if (threads.empty()) {
        Result result = runHere(job);
        const std::lock_guard<std::mutex> guard(lock);
        finished[ticket] = std::move(result);
        return;
    }
    {
        const std::lock_guard<std::mutex> guard(lock);
        queued.emplace(ticket, std::move(job));
    }
    changed.notify_all();
}

HashAhead::Result HashAhead::take(std::size_t ticket) {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [&] { return finished.count(ticket) != 0; });
    const auto found = finished.find(ticket);
    Result result = std::move(found->second);
    finished.erase(found);
    return result;
}

void HashAhead::work() {
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
        changed.wait(guard, [&] { return closing.load() || !queued.empty(); });
        if (closing) return;
        const auto first = queued.begin();
        const std::size_t ticket = first->first;
        const Job job = std::move(first->second);
        queued.erase(first);
        guard.unlock();
        Result result = runHere(job);
        guard.lock();
        finished[ticket] = std::move(result);
        changed.notify_all();
    }
}
