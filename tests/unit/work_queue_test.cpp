// The work queue: every job ends in a result its owner can claim, whatever
// happens to it, and a stop ends the waits.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/reporter.h"
#include "core/work_queue.h"

namespace {

using namespace std::chrono_literals;

std::string messageOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    }
}

TEST(WorkQueue, HandsEachResultBackByItsTicketWhateverTheOrderTheyFinish) {
    WorkQueue queue(3, 8);
    std::atomic<bool> release{false};
    const WorkQueue::Ticket slow = queue.schedule([&](unsigned, const CancelFlag*) {
        while (!release) std::this_thread::sleep_for(1ms);
    });
    const WorkQueue::Ticket failing =
        queue.schedule([](unsigned, const CancelFlag*) { throw LauncherError("disk on fire"); });
    const WorkQueue::Ticket quick = queue.schedule([](unsigned, const CancelFlag*) {});

    // The two quick ones come back first, in whichever order they finished.
    std::set<WorkQueue::Ticket> first;
    for (int k = 0; k < 2; ++k) {
        std::optional<WorkQueue::Done> done = queue.next(10s);
        ASSERT_TRUE(done);
        first.insert(done->ticket);
        if (done->ticket == failing) {
            EXPECT_EQ(messageOf(done->error), "disk on fire");
        } else {
            EXPECT_EQ(done->error, nullptr);
        }
    }
    EXPECT_EQ(first, (std::set<WorkQueue::Ticket>{failing, quick}));
    EXPECT_FALSE(queue.finished(slow));
    EXPECT_FALSE(queue.next(20ms));  // the slow one is still running
    release = true;
    EXPECT_EQ(queue.take(slow), nullptr);
    EXPECT_EQ(queue.pending(), 0u);
    EXPECT_FALSE(queue.next(0ms));  // nothing pending: no wait at all

    // A ticket claimed already, or never given, has nothing to wait for: a
    // mistake of the caller's, said at once instead of waiting forever.
    for (const WorkQueue::Ticket ticket : {slow, quick, WorkQueue::Ticket{1000}}) {
        SCOPED_TRACE(ticket);
        EXPECT_THROW(queue.take(ticket), std::logic_error);
    }
}

TEST(WorkQueue, AStopEndsRunningJobsAtTheirNextCheckAndQueuedOnesUnstarted) {
    WorkQueue queue(1, 4);
    std::atomic<int> started{0};
    const auto job = [&](unsigned, const CancelFlag* stop) {
        ++started;
        while (!isCancelled(stop)) std::this_thread::sleep_for(1ms);
        throwIfCancelled(stop);
    };
    const WorkQueue::Ticket running = queue.schedule(job);
    const WorkQueue::Ticket queued = queue.schedule(job);
    while (started == 0) std::this_thread::sleep_for(1ms);
    queue.stop();
    EXPECT_EQ(messageOf(queue.take(running)), "operation cancelled");
    EXPECT_EQ(messageOf(queue.take(queued)), "operation cancelled");
    EXPECT_EQ(started, 1);  // the queued one never ran
}

TEST(WorkQueue, IsFullAtItsThreadsPlusItsWaitingJobsAndTheDestructorEndsWhatRuns) {
    std::atomic<int> started{0}, ended{0};
    {
        WorkQueue queue(2, 1);
        const auto job = [&](unsigned worker, const CancelFlag* stop) {
            EXPECT_LT(worker, 2u);
            ++started;
            while (!isCancelled(stop)) std::this_thread::sleep_for(1ms);
            ++ended;
        };
        queue.schedule(job);
        queue.schedule(job);
        EXPECT_FALSE(queue.full());
        queue.schedule(job);
        EXPECT_TRUE(queue.full());
        while (started < 2) std::this_thread::sleep_for(1ms);
        // Leaving the scope stops and joins: no wait for jobs that only a
        // stop ends, and the one still queued never starts.
    }
    EXPECT_EQ(started, 2);
    EXPECT_EQ(ended, 2);
}

// Status and log lines from many threads: no line lost, none torn, and a
// file's record written as one unbroken block.
TEST(Reporter, RecordsFromManyThreadsAreWrittenWholeAndLinesAreGatedByDiagnostics) {
    std::vector<std::wstring> log, status;
    bool diagnostics = true;
    const Reporter report([&](const std::wstring& s) { status.push_back(s); }, nullptr,
                          [&](const std::wstring& s) { log.push_back(s); }, [&] { return diagnostics; });
    constexpr int kThreads = 4, kLines = 50;
    {
        WorkQueue queue(kThreads, kThreads);
        for (int t = 0; t < kThreads; ++t)
            queue.schedule([&report, t](unsigned, const CancelFlag*) {
                LogRecord record;
                const Reporter mine = report.into(record, t % 2 == 0);
                for (int k = 0; k < kLines; ++k) {
                    mine.logLine(L"t" + std::to_wstring(t) + L" " + std::to_wstring(k));
                    report.logLine(L"loose");
                }
                mine.status(L"done " + std::to_wstring(t));
                report.write(record);
            });
        for (int t = 0; t < kThreads; ++t) queue.next(std::chrono::seconds(30));
    }
    ASSERT_EQ(log.size(), static_cast<std::size_t>(2 * kThreads * kLines));
    EXPECT_EQ(status.size(), static_cast<std::size_t>(kThreads));
    for (int t = 0; t < kThreads; ++t) {
        const std::wstring head = L"t" + std::to_wstring(t) + L" 0";
        const auto at = std::find(log.begin(), log.end(), head);
        ASSERT_NE(at, log.end());
        for (int k = 0; k < kLines; ++k)
            EXPECT_EQ(*(at + k), L"t" + std::to_wstring(t) + L" " + std::to_wstring(k));
    }
    diagnostics = false;
    report.logLine(L"dropped");
    report.status(L"kept");
    EXPECT_EQ(log.size(), static_cast<std::size_t>(2 * kThreads * kLines));
    EXPECT_EQ(status.back(), L"kept");
}

}  // namespace
