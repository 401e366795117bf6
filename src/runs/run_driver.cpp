#include "runs/run_driver.h"

#include <cassert>
#include <vector>

#include "core/text.h"
#include "core/virtual_path.h"
#include "update/destination.h"
#include "platform/files.h"

RunDriver::RunDriver(LauncherService& run, const CancelFlag* cancel, RunPolicy& policy)
    : run_(run),
      cancel_(cancel),
      policy_(policy),
      commits_(run, [this](std::size_t entry, bool applied) { policy_.committed(*this, entry, applied); }),
      pool_(run, cancel, [this](std::size_t entry, std::exception_ptr error, LogRecord record) {
          onTransfer(entry, std::move(error), std::move(record));
      }) {
    pool_.onIdle([this] { commits_.commitIfDue(); });
}

RunDriver::~RunDriver() {
    // Stopped first, so that no transfer waits out its download; the members
    // then go in the reverse of their declaration, the order stated above.
    pool_.stop();
}

void RunDriver::submit(std::size_t entry, const ListEntry& listed, TransferPool::Work work) {
    runThread_.assertCurrent();
    fetched_[entry].listed = listed;
    pool_.submit(entry, std::move(work));
}

void RunDriver::onTransfer(std::size_t entry, std::exception_ptr error, LogRecord record) {
    runThread_.assertCurrent();  // 2: records are written here, each whole
    if (failed_) {
        // The run has failed already; what the stopped transfers logged is
        // still written, and what they brought is dropped.
        run_.report.write(record);
        fetched_.erase(entry);
        return;
    }
    Fetched& got = fetched_[entry];
    if (!error && got.file.isOpen()) {
        commits_.add(entry, std::move(got.listed), std::move(got.file), std::move(record));
        fetched_.erase(entry);
        commits_.commitIfDue();
        return;
    }
    run_.report.write(record);
    if (error) {
        fetched_.erase(entry);
        policy_.failed(*this, entry, error);
        return;
    }
    if (!got.member) {
        // The payload came but could not be stored (the record says why).
        fetched_.erase(entry);
        policy_.committed(*this, entry, false);
        return;
    }
    policy_.staged(entry);
}

void RunDriver::settle() {
    runThread_.assertCurrent();
    pool_.drain();
    commits_.commit();
}

void RunDriver::fail() {
    runThread_.assertCurrent();
    failed_ = true;
    pool_.stop();
}

bool RunDriver::drive(std::size_t count) {
    runThread_.assertCurrent();
    for (std::size_t i = 0; i < count; ++i) {
        if (failed_ || isCancelled(cancel_) || !policy_.begin(i)) return false;
        try {
            std::optional<EntryTransfer> transfer = policy_.check(*this, i);
            if (transfer) {
                submit(i, transfer->listed, std::move(transfer->work));
            } else {
                skip(i);
                policy_.notNeeded(i);
            }
        } catch (...) {
            skip(i);
            policy_.checkFailed(*this, i, std::current_exception());
        }
        policy_.end(i);
    }
    return !failed_;
}

bool RunDriver::finish(bool stopAtFirstArchiveError) {
    if (failed_) pool_.stop();
    // What came before a failure or a stop is kept, as it would be had it
    // come one file at a time.
    settle();
    if (failed_ || isCancelled(cancel_)) return false;
    assert(pool_.idle());  // 1: nothing is in flight once archives are written
    for (auto& [entry, got] : fetched_)
        if (got.member) batch_.prepare(policy_.archiveKeyOf(entry), std::move(*got.member));

    const platform::Path client = clientFolderOf(run_.settings.baseDir);
    bool complete = true;
    batch_.forEachPrepared([&](std::unique_ptr<PckArchive>& archive, const std::vector<PreparedMember>& members) {
        if (!complete) return;
        if (isCancelled(cancel_)) {
            complete = false;
            return;
        }
        assert(!failed_);  // 3
        const std::wstring archiveName = fileNameOf(platform::Path(archive->path()));
        std::exception_ptr error;
        try {
            writeAndVerifyArchive(archive, members, client, run_.settings.Key1, run_.settings.Key2,
                                  [this](const platform::Path& loose) { policy_.looseRemoved(loose); }, cancel_);
        } catch (...) {
            error = std::current_exception();
        }
        // A stop inside the batch rolled the archive back: nothing of it to report.
        if (error && isStop(error)) {
            complete = false;
            return;
        }
        if (error && stopAtFirstArchiveError) complete = false;
        policy_.archiveDone(archiveName, members.size(), error);
    });
    // A stop that came after the last archive changes nothing: the run is
    // complete and says so.
    return complete;
}
