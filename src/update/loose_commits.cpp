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
constexpr unsigned kReadThreads = 4;
constexpr std::size_t kFilesPerReader = 8;

// Commits the batch's files and reads each back after its rename, on
// several threads at once: one after another, the reading would hold up the
// commits. Readers that cannot start leave their share to this thread.
void commitAndReadBack(std::vector<PendingFile*>& files, std::vector<bool>& committed,
                       std::vector<WrittenFile>& found) {
    committed = commitPendingFiles(files);
    found.assign(files.size(), {});
    std::atomic<std::size_t> next{0};
    const auto readSome = [&] {
        for (std::size_t k = next++; k < files.size(); k = next++)
            if (committed[k]) found[k] = readBack(files[k]->target);
    };
    const auto helpers = static_cast<unsigned>(std::min<std::size_t>(
        {kReadThreads, std::max(1u, std::thread::hardware_concurrency()),
         (files.size() + kFilesPerReader - 1) / kFilesPerReader}));
    if (helpers <= 1) {
        readSome();
        return;
    }
    WorkQueue readers(helpers - 1, helpers);
    std::vector<WorkQueue::Ticket> tickets;
    for (unsigned t = 1; t < helpers; ++t)
        tickets.push_back(readers.schedule([&](unsigned, const CancelFlag*) { readSome(); }));
    readSome();
    for (const WorkQueue::Ticket ticket : tickets) readers.take(ticket);
}

}  // namespace

LooseCommits::LooseCommits(LauncherService& run, Done done)
    : run_(run), done_(std::move(done)), batched_(run.connections > 1) {}

void LooseCommits::add(std::size_t id, ListEntry entry, PendingFile pending, LogRecord record) {
    if (waiting_.empty()) firstAt_ = platform::monotonicMs();
    bytes_ += pending.size;
    waiting_.push_back({id, std::move(entry), std::move(pending), std::move(record)});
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
    Batch* mine = batch.get();
    const auto job = [mine](unsigned, const CancelFlag*) {
        std::vector<PendingFile*> files;
        for (Waiting& file : mine->files) files.push_back(&file.pending);
        commitAndReadBack(files, mine->committed, mine->found);
    };
    if (!batched_) {
        job(0, nullptr);
        batch->settled = true;
        batches_.push_back(std::move(batch));
        return;
    }
    if (batches_.size() >= kBatchesAhead) {
        report(false);
        if (batches_.size() >= kBatchesAhead) settle(*batches_.front());
        report(false);
    }
    if (!queue_) queue_.emplace(1, kBatchesAhead);
    batch->ticket = queue_->schedule(job);
    batches_.push_back(std::move(batch));
    report(false);
}

void LooseCommits::settle(Batch& batch) {
    if (batch.settled) return;
    if (queue_->take(*batch.ticket)) {
        // The commit itself failed (no memory, say): no file of the batch
        // counts as in place.
        batch.committed.assign(batch.files.size(), false);
        batch.found.assign(batch.files.size(), {});
    }
    batch.settled = true;
}

void LooseCommits::report(bool all) {
    while (!batches_.empty()) {
        Batch& batch = *batches_.front();
        if (!batch.settled) {
            if (!all && !queue_->finished(*batch.ticket)) return;
            settle(batch);
        }
        std::unique_ptr<Batch> reported = std::move(batches_.front());
        batches_.pop_front();
        for (std::size_t k = 0; k < reported->files.size(); ++k) {
            Waiting& file = reported->files[k];
            // The write and read-back lines join the transfer's record, and
            // its status lines wait until the record is out.
            LauncherService view(run_, run_.session, run_.report.into(file.record, true));
            const bool applied = view.finishFile(file.entry, reported->committed[k], &reported->found[k]);
            run_.report.write(file.record);
            done_(file.id, applied);
        }
    }
}
