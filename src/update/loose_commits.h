#pragma once
// The loose files a run's transfers have downloaded, put in place in batches
// (commitPendingFiles) instead of one flush, rename and folder flush after
// another. With several downloads at a time a batch is committed on the work
// queue while the run goes on; with one, at once, so that everything is
// reported in list order. A file's log record (its transfer's lines, then
// the write and read-back lines) is written whole on the run's thread once
// its batch is committed.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/atomic_file.h"
#include "core/reporter.h"
#include "core/update_list.h"
#include "core/work_queue.h"
#include "update/archive_batch.h"
#include "update/launcher_service.h"

// Where a run's transfer leaves what it downloaded.
struct Fetched {
    ListEntry listed;                      // what the list says of it
    std::optional<PreparedMember> member;  // staged for its archive
    PendingFile file;                      // a loose file, to be committed
};

// Run's thread only.
class LooseCommits {
public:
    // On the run's thread after each file's record, in the order added.
    using Done = std::function<void(std::size_t id, bool applied)>;

    LooseCommits(LauncherService& run, Done done);
    // Waits for the batches being committed; what was not reported is
    // dropped (a file not yet renamed loses its temporary file).
    ~LooseCommits() = default;
    LooseCommits(const LooseCommits&) = delete;
    LooseCommits& operator=(const LooseCommits&) = delete;

    // `pending` is what fetchFile left; it waits for the next commit.
    void add(std::size_t id, ListEntry entry, PendingFile pending, LogRecord record);
    // Starts committing the waiting files when there are enough of them, or
    // when the first has waited long enough; reports the batches committed
    // since.
    void commitIfDue();
    // Commits every waiting file and reports all.
    void commit();

private:
    struct Waiting {
        std::size_t id = 0;
        ListEntry entry;
        PendingFile pending;
        LogRecord record;
    };
    // Filled by the job that commits it; read by the run's thread only once
    // the queue has handed back that job's ticket.
    struct Batch {
        std::vector<Waiting> files;
        std::vector<bool> committed;
        std::vector<WrittenFile> found;
        std::optional<WorkQueue::Ticket> ticket;  // its commit on the queue
        bool settled = false;                     // committed, and the results are in
    };

    void handOver();
    // Reports the committed batches at the front; with `all`, waits for
    // every batch handed over.
    void report(bool all);
    // Waits for the batch's commit and takes its results.
    void settle(Batch& batch);

    LauncherService& run_;
    Done done_;
    const bool batched_;
    std::vector<Waiting> waiting_;
    std::uint64_t bytes_ = 0;
    std::uint64_t firstAt_ = 0;  // monotonic ms when the first waiting file came
    std::deque<std::unique_ptr<Batch>> batches_;  // handed over, oldest first
    // Last: its destructor waits for the batch being committed, which
    // writes into batches_.
    std::optional<WorkQueue> queue_;  // made with the first batch handed over
};
