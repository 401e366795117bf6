// The run driver with transfers that make no request: each writes its file
// or staged member itself, fails or is slow on cue. What the driver promises
// whatever order the transfers end in: a failure stops the rest and writes
// no archive, a stop in any phase leaves no temporary file and no half
// archive, and a driver torn down mid-flight waits for its transfers.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/md5.h"
#include "core/text.h"
#include "platform/files.h"
#include "platform/std_filesystem.h"
#include "runs/run_driver.h"
#include "support/client_fixture.h"
#include "support/fault_guard.h"
#include "update/destination.h"

namespace {

namespace fs = std::filesystem;

// What a fake transfer does before it writes its file: nothing, raise, take
// a while, wait for the run's transfers to be stopped, or stop the run (the
// player's stop while it downloads) and wait for that.
enum class Act { Write, Fail, Slow, WaitForStop, StopTheRun };

struct Entry {
    std::wstring path;  // virtual: "data/N.txt" is loose, "configs/N.txt" a member of configs.pck
    Act act = Act::Write;
};

Bytes contentOf(const std::wstring& path) { return bytesOf("content of " + toUtf8(path)); }

class RunDriverTest : public ::testing::TestWithParam<unsigned> {
protected:
    RunDriverTest() {
        settings = settingsWithServers(game.path, {{1, L"Main", L"http://127.0.0.1:9/"}}, 10);
        makeArchive(configs(), {{L"configs\\old.txt", bytesOf("old")}});
        makeArchive(element() / "surfaces.pck", {{L"surfaces\\old.txt", bytesOf("old")}});
        configsBefore = readAllBytes(configs());
    }

    fs::path element() const { return game.path / "element"; }
    fs::path configs() const { return element() / "configs.pck"; }

    // Every temporary file of a download or a staged member left anywhere.
    std::vector<fs::path> temporaries() const {
        std::vector<fs::path> found;
        for (const auto& item : fs::recursive_directory_iterator(game.path))
            if (item.path().filename().string().find(".vornela_tmp_") != std::string::npos) found.push_back(item.path());
        return found;
    }

    // A run's policy for these entries: each member's archive opened at its
    // check, each transfer writing its file or staged member itself.
    class FakeRun : public RunPolicy {
    public:
        FakeRun(RunDriverTest& test, const std::vector<Entry>& entries)
            : test_(test), entries_(entries), client_(clientFolderOf(test.settings.baseDir)) {}

        bool begin(std::size_t) override { return true; }
        std::optional<EntryTransfer> check(RunDriver& driver, std::size_t i) override {
            const FileDestination d = resolveDestination(client_, entries_[i].path);
            if (d.inArchive) driver.archives().archiveFor(d, test_.settings.Key1, test_.settings.Key2, [] {});
            const Bytes content = contentOf(entries_[i].path);
            const ListEntry listed{entries_[i].path, LegacyFormat::md5Hex(content)};
            Fetched& slot = driver.slot(i);
            RunDriverTest& test = test_;
            return EntryTransfer{listed, [&test, &slot, d, listed, content, act = entries_[i].act](
                                             LauncherService&, const CancelFlag* stop) {
                ++test.started;
                // Counted however it leaves.
                const std::unique_ptr<std::atomic<int>, void (*)(std::atomic<int>*)> leaving(
                    &test.ended, [](std::atomic<int>* n) { ++*n; });
                test.transfer(act, stop);
                PendingFile file;
                const std::wstring target =
                    d.inArchive ? platform::widePath(d.archivePath) + L".member" : platform::widePath(d.localPath);
                if (!beginPendingFile(target, file) || !appendPendingFile(file, content.data(), content.size()))
                    throw LauncherError("cannot write the fake transfer's file");
                if (d.inArchive) {
                    file.file = platform::File();
                    slot.member = PreparedMember{listed.path, listed.md5, std::move(file)};
                } else {
                    slot.file = std::move(file);
                }
            }};
        }
        void notNeeded(std::size_t) override {}
        void checkFailed(RunDriver&, std::size_t, const std::exception_ptr&) override { ADD_FAILURE() << "a check failed"; }
        void end(std::size_t) override {}
        void failed(RunDriver& driver, std::size_t i, const std::exception_ptr& error) override {
            if (isStop(error)) {
                test_.stoppedTransfers.push_back(i);
                return;
            }
            test_.failures.push_back(i);
            driver.fail();
        }
        void staged(std::size_t i) override { test_.staged.push_back(i); }
        void committed(RunDriver&, std::size_t i, bool applied) override {
            (applied ? test_.committed : test_.notApplied).push_back(i);
        }
        std::wstring archiveKeyOf(std::size_t i) override {
            return resolveDestination(client_, entries_[i].path).archiveKey;
        }
        void archiveDone(const std::wstring& archive, std::size_t, const std::exception_ptr& error) override {
            (error ? test_.archiveFailures : test_.archivesWritten).push_back(archive);
        }
        void looseRemoved(const platform::Path&) override {}

    private:
        RunDriverTest& test_;
        const std::vector<Entry>& entries_;
        const platform::Path client_;
    };

    // Runs `entries` through a driver as the runs do, then finishes it
    // unless told to let it go with its transfers in flight.
    bool drive(const std::vector<Entry>& entries, bool finishRun = true) {
        LauncherService run(settings, nullptr, nullptr, nullptr, GetParam());
        FakeRun policy(*this, entries);
        RunDriver driver(run, &cancel, policy);
        driver.drive(entries.size());
        if (!finishRun) return false;
        return driver.finish(true);
    }

    void transfer(Act act, const CancelFlag* stop) {
        switch (act) {
            case Act::Write: return;
            case Act::Fail: throw LauncherError("the server failed");
            case Act::Slow: std::this_thread::sleep_for(std::chrono::milliseconds(150)); return;
            case Act::StopTheRun: cancel = true; [[fallthrough]];
            case Act::WaitForStop:
                while (!isCancelled(stop)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                throwCancelled();
        }
    }

    TempDir game;
    LauncherSettings settings;
    Bytes configsBefore;
    CancelFlag cancel{false};
    std::atomic<int> started{0}, ended{0};
    std::vector<std::size_t> failures, stoppedTransfers, staged, committed, notApplied;
    std::vector<std::wstring> archivesWritten, archiveFailures;
};

TEST_P(RunDriverTest, EveryTransferEndsInItsPlaceAndEachArchiveIsWrittenOnce) {
    // Slow and quick transfers mixed: they end in any order.
    std::vector<Entry> entries;
    for (int i = 0; i < 6; ++i) {
        entries.push_back({L"data/" + std::to_wstring(i) + L".txt", i % 3 == 0 ? Act::Slow : Act::Write});
        entries.push_back({L"configs/" + std::to_wstring(i) + L".txt", i % 2 == 0 ? Act::Slow : Act::Write});
    }
    entries.push_back({L"surfaces/new.txt", Act::Write});
    ASSERT_TRUE(drive(entries));
    EXPECT_EQ(failures, std::vector<std::size_t>{});
    EXPECT_EQ(std::set<std::size_t>(committed.begin(), committed.end()).size(), 6u);
    EXPECT_EQ(staged.size(), 7u);
    EXPECT_EQ(std::multiset<std::wstring>(archivesWritten.begin(), archivesWritten.end()),
              (std::multiset<std::wstring>{L"configs.pck", L"surfaces.pck"}));
    for (const Entry& e : entries) {
        const FileDestination d = resolveDestination(clientFolderOf(settings.baseDir), e.path);
        std::wstring member = e.path;
        std::replace(member.begin(), member.end(), L'/', L'\\');
        const Bytes got = d.inArchive ? archiveMember(platform::fsPath(platform::widePath(d.archivePath)), member)
                                      : readAllBytes(platform::fsPath(platform::widePath(d.localPath)));
        EXPECT_EQ(got, contentOf(e.path)) << toUtf8(e.path);
    }
    EXPECT_EQ(temporaries(), std::vector<fs::path>{});
}

// A failure while others are in flight: the others are stopped or finish,
// what finished before stays, and no archive is written.
TEST_P(RunDriverTest, AFailureStopsTheRestAndWritesNoArchive) {
    const std::vector<Entry> entries = {
        {L"configs/a.txt", Act::Write},      {L"data/slow.txt", Act::Slow},     {L"data/fails.txt", Act::Fail},
        {L"configs/b.txt", Act::WaitForStop}, {L"data/waits.txt", Act::WaitForStop},
    };
    EXPECT_FALSE(drive(entries));
    EXPECT_EQ(failures, std::vector<std::size_t>{2});
    EXPECT_EQ(archivesWritten, std::vector<std::wstring>{});
    EXPECT_EQ(readAllBytes(configs()), configsBefore);
    EXPECT_FALSE(fs::exists(element() / "data" / "fails.txt"));
    EXPECT_FALSE(fs::exists(element() / "data" / "waits.txt"));
    EXPECT_EQ(temporaries(), std::vector<fs::path>{});
    EXPECT_EQ(started.load(), ended.load()) << "a transfer outlived the driver";
}

// A stop while transfers are in flight, and one once the archives are
// being written: neither leaves a temporary file or a half archive.
TEST_P(RunDriverTest, AStopInAnyPhaseLeavesNoTemporaryAndNoHalfArchive) {
    const std::vector<Entry> inFlight = {
        {L"data/a.txt", Act::Write}, {L"configs/a.txt", Act::Write}, {L"data/b.txt", Act::StopTheRun},
        {L"configs/b.txt", Act::WaitForStop}, {L"data/c.txt", Act::Write},
    };
    EXPECT_FALSE(drive(inFlight));
    EXPECT_EQ(failures, std::vector<std::size_t>{});
    EXPECT_NE(std::find(stoppedTransfers.begin(), stoppedTransfers.end(), 2u), stoppedTransfers.end());
    EXPECT_FALSE(fs::exists(element() / "data" / "b.txt"));
    EXPECT_EQ(archivesWritten, std::vector<std::wstring>{});
    EXPECT_EQ(readAllBytes(configs()), configsBefore);
    EXPECT_EQ(temporaries(), std::vector<fs::path>{});

    // The archive phase: the second staged member opened means the batch
    // has begun writing configs.pck.
    cancel = false;
    std::mutex openedLock;  // the transfers' threads create the staged files
    std::set<std::wstring> opened;
    FaultGuard stopInTheBatch([&](platform::FileOp op, const std::wstring& path) -> std::uint32_t {
        const std::lock_guard<std::mutex> hold(openedLock);
        if (op == platform::FileOp::Open && path.find(L".member.vornela_tmp_") != std::wstring::npos &&
            !opened.insert(path).second)
            cancel = true;
        return 0u;
    });
    archivesWritten.clear();
    EXPECT_FALSE(drive({{L"configs/x.txt", Act::Write}, {L"configs/y.txt", Act::Slow}}));
    EXPECT_EQ(archivesWritten, std::vector<std::wstring>{});
    EXPECT_EQ(archiveFailures, std::vector<std::wstring>{}) << "a stop rolls back, it is no archive failure";
    EXPECT_EQ(readAllBytes(configs()), configsBefore);
    EXPECT_EQ(temporaries(), std::vector<fs::path>{});
}

// A driver that goes without finishing (its run raised) waits for every
// transfer before anything they write into goes.
TEST_P(RunDriverTest, ADriverTornDownMidFlightWaitsForItsTransfers) {
    std::vector<Entry> entries;
    for (int i = 0; i < 8; ++i) entries.push_back({L"data/" + std::to_wstring(i) + L".txt", Act::Slow});
    drive(entries, false);
    EXPECT_EQ(started.load(), ended.load()) << "a transfer outlived the driver";
    EXPECT_EQ(temporaries(), std::vector<fs::path>{});
}

INSTANTIATE_TEST_SUITE_P(Connections, RunDriverTest, ::testing::Values(1u, 4u),
                         [](const ::testing::TestParamInfo<unsigned>& info) {
                             return std::to_string(info.param) + (info.param == 1 ? "Connection" : "Connections");
                         });

}  // namespace
