#pragma once
// The loose files a run's transfers have downloaded, put in place in batches
// (commitPendingFiles) instead of one flush, rename and folder flush after
// another. With several downloads at a time a batch is committed on a thread
// of its own while the run goes on; with one, at once, so that everything is
// reported in list order. A file's log record (its transfer's lines, then
// the write and read-back lines) is written whole on the run's thread once
// its batch is committed.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/atomic_file.h"
#include "core/update_list.h"
#include "update/archive_batch.h"
#include "update/launcher_service.h"
#include "update/transfer_pool.h"

// Where a run's transfer leaves what it downloaded.
struct Fetched {
    std::optional<PreparedMember> member;  // staged for its archive
    PendingFile file;                      // a loose file, to be committed
};

class LooseCommits {
public:
    // On the run's thread after each file's record, in the order added.
    using Done = std::function<void(std::size_t id, bool applied)>;

    LooseCommits(LauncherService& service, TransferPool& pool, Done done)
        : service_(service), pool_(pool), done_(std::move(done)), batched_(service.connections > 1) {}
    // Waits for the batch being committed; what was not reported is dropped
    // (a file not yet renamed loses its temporary file).
    ~LooseCommits();
    LooseCommits(const LooseCommits&) = delete;
    LooseCommits& operator=(const LooseCommits&) = delete;

    // `pending` is what fetchFile left; it waits for the next commit.
    void add(std::size_t id, ListEntry entry, PendingFile pending, TransferPool::Log log);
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
        TransferPool::Log log;
    };
    struct Batch {
        std::vector<Waiting> files;
        std::vector<bool> committed;
        std::vector<WrittenFile> found;
        bool finished = false;
    };

    void handOver();
    // Reports the finished batches at the front; with `all`, waits for
    // every batch handed over.
    void report(bool all);
    void committing();

    LauncherService& service_;
    TransferPool& pool_;
    Done done_;
    bool batched_;
    std::vector<Waiting> waiting_;
    std::uint64_t bytes_ = 0;
    std::uint64_t firstAt_ = 0;  // monotonic ms when the first waiting file came

    std::mutex mutex_;
    std::condition_variable work_, finished_;
    std::deque<std::unique_ptr<Batch>> batches_;  // handed over, oldest first
    std::deque<Batch*> todo_;                     // of those, the ones not begun
    bool closing_ = false;
    std::thread thread_;  // started with the first batch handed over
};
