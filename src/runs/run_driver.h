#pragma once
// The machinery the update and the repair run share, with one owner for the
// order in which it is torn down. The run's thread checks its entries in list
// order and hands the driver a transfer for each entry that needs one; the
// driver downloads them several at a time, commits loose files in batches,
// stages archive members, and at the end writes each archive once, members
// in list order whichever download came first. What an entry's result means
// (a failure that ends the update, a count in the repair's summary) is the
// run's policy.
//
// Invariants, each checked where it can break (debug builds; the thread
// role also by clang's analysis):
//  1. Every transfer has ended before anything it writes into (the fetched
//     slots, the commits) goes, and before any archive is written.
//  2. A file's log record is written as one block, on the run's thread.
//  3. No archive is written after a failure or a stop seen before the
//     archive phase; a stop inside it rolls the archive being written back.
//  4. Run's thread only.

#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "core/cancel.h"
#include "platform/mutex.h"
#include "update/archive_batch.h"
#include "update/launcher_service.h"
#include "update/loose_commits.h"
#include "update/transfer_pool.h"

class RunDriver;

// The transfer an entry needs: what the list says of its file, and the work
// that brings it.
struct EntryTransfer {
    ListEntry listed;
    TransferPool::Work work;
};

// What a run does with its entries. The driver calls it on the run's thread
// only: the first three hooks in list order as it goes through the entries,
// the next three as transfers end, the last three at the end.
class RunPolicy {
public:
    virtual ~RunPolicy() = default;

    // The entry's turn begins: false when a stop was seen for it (the run
    // then ends its entries there).
    virtual bool begin(std::size_t entry) = 0;
    // Checks the entry: the transfer that brings it, or none when it needs
    // nothing (counted as done then, by `notNeeded`). Its transfer writes
    // into driver.slot(entry). Raises what the check raises (`checkFailed`).
    virtual std::optional<EntryTransfer> check(RunDriver& driver, std::size_t entry) = 0;
    virtual void notNeeded(std::size_t entry) = 0;
    virtual void checkFailed(RunDriver& driver, std::size_t entry, const std::exception_ptr& error) = 0;
    // The entry's turn is over, whatever became of it.
    virtual void end(std::size_t entry) = 0;

    // An entry's transfer raised `error`; driver.fail() ends the run.
    virtual void failed(RunDriver& driver, std::size_t entry, const std::exception_ptr& error) = 0;
    // An entry's member is staged for its archive.
    virtual void staged(std::size_t entry) = 0;
    // An entry's loose file was committed and read back (or not).
    virtual void committed(RunDriver& driver, std::size_t entry, bool applied) = 0;

    // Which archive an entry's staged member goes into.
    virtual std::wstring archiveKeyOf(std::size_t entry) = 0;
    // What became of one archive at the end: `error` null when it was
    // written and read back.
    virtual void archiveDone(const std::wstring& archiveName, std::size_t members,
                             const std::exception_ptr& error) = 0;
    // A loose copy of a member was removed once its archive took it.
    virtual void looseRemoved(const platform::Path& loose) = 0;
};

class RunDriver {
public:
    RunDriver(LauncherService& run, const CancelFlag* cancel, RunPolicy& policy);
    // Torn down in this order, however the run ends: the transfers still
    // running are stopped and joined, their results dropped (pool_); the
    // commits under way finish (commits_); what came and was not committed
    // goes, with its temporary files (fetched_); the archives the run opened
    // close (batch_).
    ~RunDriver();
    RunDriver(const RunDriver&) = delete;
    RunDriver& operator=(const RunDriver&) = delete;

    // Where entry `entry`'s transfer leaves what it brings.
    Fetched& slot(std::size_t entry) {
        runThread_.assertCurrent();
        return fetched_[entry];
    }
    // The entry needs nothing (or failed at its check): its slot goes.
    void skip(std::size_t entry) {
        runThread_.assertCurrent();
        fetched_.erase(entry);
    }
    void submit(std::size_t entry, const ListEntry& listed, TransferPool::Work work);
    // Waits for every transfer and puts every loose file in place, as one
    // file at a time would have before the next entry.
    void settle();
    // The run has failed: the transfers still running are stopped and
    // their results dropped.
    void fail();
    bool failed() const { return failed_; }
    ArchiveBatch& archives() {
        runThread_.assertCurrent();
        return batch_;
    }

    // The one loop over a run's entries, 0 to count - 1: each checked on
    // this thread, its transfer started, until a failure, a stop, or the
    // last entry. True when every entry had its turn.
    bool drive(std::size_t count);

    // Ends the entries: waits for the transfers and commits what came (kept
    // even after a failure or a stop). Then, unless the run failed or was
    // stopped, writes each archive that got members, honouring a stop
    // between archives and between members. False when the archives were
    // not all dealt with: a failure, or a stop at any point.
    bool finish(bool stopAtFirstArchiveError);

private:
    void onTransfer(std::size_t entry, std::exception_ptr error, LogRecord record);

    const platform::ThreadRole runThread_;  // the thread that made the driver
    LauncherService& run_;
    const CancelFlag* cancel_;
    RunPolicy& policy_;
    bool failed_ = false;
    // Declared in the order they may go: the pool last, so that it stops and
    // joins its transfers (which write into the slots and hand files to the
    // commits) first.
    ArchiveBatch batch_;
    std::map<std::size_t, Fetched> fetched_;
    LooseCommits commits_;
    TransferPool pool_;
};
