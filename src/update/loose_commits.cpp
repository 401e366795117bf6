#include "update/loose_commits.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "platform/clock.h"

namespace {

// A batch large enough that its flush costs little per file, small enough
// that progress moves on and few files stay open.
constexpr std::size_t kBatchFiles = 64;
constexpr std::uint64_t kBatchBytes = 64ull << 20;
constexpr std::uint64_t kBatchWaitMs = 250;
constexpr std::size_t kReadThreads = 4;
constexpr std::size_t kFilesPerReader = 8;

}  // namespace

void LooseCommits::add(std::size_t id, ListEntry entry, PendingFile pending, TransferPool::Log log) {
    if (waiting_.empty()) firstAt_ = platform::monotonicMs();
    bytes_ += pending.size;
    waiting_.push_back({id, std::move(entry), std::move(pending), std::move(log)});
}

void LooseCommits::commitIfDue() {
    if (waiting_.empty()) return;
    if (!batched_ || waiting_.size() >= kBatchFiles || bytes_ >= kBatchBytes ||
        platform::monotonicMs() - firstAt_ >= kBatchWaitMs)
        commit();
}

void LooseCommits::commit() {
    if (waiting_.empty()) return;
    std::vector<Waiting> batch;
    batch.swap(waiting_);
    bytes_ = 0;
    std::vector<PendingFile*> files;
    for (Waiting& file : batch) files.push_back(&file.pending);
    const std::vector<bool> committed = commitPendingFiles(files);
    // Each file is read back after its rename, on several threads at once:
    // one after another, the run's thread would keep the transfers waiting.
    std::vector<WrittenFile> found(batch.size());
    std::atomic<std::size_t> next{0};
    const auto readSome = [&] {
        for (std::size_t k = next++; k < batch.size(); k = next++)
            if (committed[k]) found[k] = readBack(batch[k].pending.target);
    };
    const std::size_t threads = std::min<std::size_t>({kReadThreads, std::thread::hardware_concurrency(),
                                                       (batch.size() + kFilesPerReader - 1) / kFilesPerReader});
    std::vector<std::thread> readers;
    for (std::size_t t = 1; t < threads; ++t) readers.emplace_back(readSome);
    readSome();
    for (std::thread& reader : readers) reader.join();
    for (std::size_t k = 0; k < batch.size(); ++k) {
        bool applied = false;
        pool_.record(std::move(batch[k].log),
                     [&] { applied = service_.finishFile(batch[k].entry, committed[k], &found[k]); });
        done_(batch[k].id, applied);
    }
}
