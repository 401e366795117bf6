#include "update/loose_commits.h"

#include <algorithm>
#include <atomic>

#include "platform/clock.h"

namespace {

// A batch large enough that its flush costs little per file, small enough
// that progress moves on and few files stay open.
constexpr std::size_t kBatchFiles = 128;
constexpr std::uint64_t kBatchBytes = 64ull << 20;
constexpr std::uint64_t kBatchWaitMs = 250;
// Batches handed over and not yet reported; more wait for the oldest.
constexpr std::size_t kBatchesAhead = 2;
constexpr std::size_t kReadThreads = 4;
constexpr std::size_t kFilesPerReader = 8;

// Commits the batch's files and reads each back after its rename, on
// several threads at once: one after another, the reading would hold up the
// commits.
void commitAndReadBack(std::vector<PendingFile*>& files, std::vector<bool>& committed,
                       std::vector<WrittenFile>& found) {
    committed = commitPendingFiles(files);
    found.assign(files.size(), {});
    std::atomic<std::size_t> next{0};
    const auto readSome = [&] {
        for (std::size_t k = next++; k < files.size(); k = next++)
            if (committed[k]) found[k] = readBack(files[k]->target);
    };
    const std::size_t threads = std::min<std::size_t>(
        {kReadThreads, std::thread::hardware_concurrency(), (files.size() + kFilesPerReader - 1) / kFilesPerReader});
    std::vector<std::thread> readers;
    for (std::size_t t = 1; t < threads; ++t) readers.emplace_back(readSome);
    readSome();
    for (std::thread& reader : readers) reader.join();
}

}  // namespace

LooseCommits::~LooseCommits() {
    {
        const std::lock_guard<std::mutex> hold(mutex_);
        closing_ = true;
        todo_.clear();
    }
    work_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void LooseCommits::add(std::size_t id, ListEntry entry, PendingFile pending, TransferPool::Log log) {
    if (waiting_.empty()) firstAt_ = platform::monotonicMs();
    bytes_ += pending.size;
    waiting_.push_back({id, std::move(entry), std::move(pending), std::move(log)});
}

void LooseCommits::commitIfDue() {
    if (!waiting_.empty() && (!batched_ || waiting_.size() >= kBatchFiles || bytes_ >= kBatchBytes ||
                              platform::monotonicMs() - firstAt_ >= kBatchWaitMs))
        handOver();
    report(!batched_);
}

void LooseCommits::commit() {
    handOver();
    report(true);
}

void LooseCommits::handOver() {
    if (waiting_.empty()) return;
    auto batch = std::make_unique<Batch>();
    batch->files.swap(waiting_);
    bytes_ = 0;
    if (!batched_) {
        std::vector<PendingFile*> files;
        for (Waiting& file : batch->files) files.push_back(&file.pending);
        commitAndReadBack(files, batch->committed, batch->found);
        batch->finished = true;
        batches_.push_back(std::move(batch));
        return;
    }
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (batches_.size() >= kBatchesAhead) {
            lock.unlock();
            report(false);
            lock.lock();
            finished_.wait(lock, [this] { return batches_.size() < kBatchesAhead || batches_.front()->finished; });
        }
        todo_.push_back(batch.get());
        batches_.push_back(std::move(batch));
        if (!thread_.joinable()) thread_ = std::thread([this] { committing(); });
    }
    work_.notify_one();
    report(false);
}

void LooseCommits::report(bool all) {
    for (;;) {
        std::unique_ptr<Batch> batch;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (batches_.empty()) return;
            if (all) finished_.wait(lock, [this] { return batches_.front()->finished; });
            if (!batches_.front()->finished) return;
            batch = std::move(batches_.front());
            batches_.pop_front();
        }
        for (std::size_t k = 0; k < batch->files.size(); ++k) {
            Waiting& file = batch->files[k];
            bool applied = false;
            pool_.record(std::move(file.log),
                         [&] { applied = service_.finishFile(file.entry, batch->committed[k], &batch->found[k]); });
            done_(file.id, applied);
        }
    }
}

void LooseCommits::committing() {
    for (;;) {
        Batch* batch = nullptr;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            work_.wait(lock, [this] { return closing_ || !todo_.empty(); });
            if (todo_.empty()) return;
            batch = todo_.front();
            todo_.pop_front();
        }
        std::vector<PendingFile*> files;
        for (Waiting& file : batch->files) files.push_back(&file.pending);
        std::vector<bool> committed;
        std::vector<WrittenFile> found;
        commitAndReadBack(files, committed, found);
        {
            const std::lock_guard<std::mutex> hold(mutex_);
            batch->committed = std::move(committed);
            batch->found = std::move(found);
            batch->finished = true;
        }
        finished_.notify_all();
    }
}
