#include "update/loose_commits.h"

#include "platform/clock.h"

namespace {

// A batch large enough that its flush costs little per file, small enough
// that progress moves on and few files stay open.
constexpr std::size_t kBatchFiles = 64;
constexpr std::uint64_t kBatchBytes = 64ull << 20;
constexpr std::uint64_t kBatchWaitMs = 250;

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
    for (std::size_t k = 0; k < batch.size(); ++k) {
        bool applied = false;
        pool_.record(std::move(batch[k].log), [&] { applied = service_.finishFile(batch[k].entry, committed[k]); });
        done_(batch[k].id, applied);
    }
}
