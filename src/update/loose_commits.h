#pragma once
// The loose files a run's transfers have downloaded, put in place in batches
// (commitPendingFiles) instead of one flush, rename and folder flush after
// another. A file's log record (its transfer's lines, then the write and
// read-back lines) is written whole when its batch is committed.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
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
    // On the run's thread after each file's record, in commit order.
    using Done = std::function<void(std::size_t id, bool applied)>;

    // With one download at a time each file is committed as it comes, so
    // that everything is reported in list order.
    LooseCommits(LauncherService& service, TransferPool& pool, Done done)
        : service_(service), pool_(pool), done_(std::move(done)), batched_(service.connections > 1) {}

    // `pending` is what fetchFile left; it waits for the next commit.
    void add(std::size_t id, ListEntry entry, PendingFile pending, TransferPool::Log log);
    // Commits the waiting files when there are enough of them, or when the
    // first has waited long enough for its progress to be due.
    void commitIfDue();
    // Commits every waiting file.
    void commit();

private:
    struct Waiting {
        std::size_t id = 0;
        ListEntry entry;
        PendingFile pending;
        TransferPool::Log log;
    };

    LauncherService& service_;
    TransferPool& pool_;
    Done done_;
    bool batched_;
    std::vector<Waiting> waiting_;
    std::uint64_t bytes_ = 0;
    std::uint64_t firstAt_ = 0;  // monotonic ms when the first waiting file came
};
