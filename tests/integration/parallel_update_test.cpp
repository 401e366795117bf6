// The update run with several downloads in flight: failover, a file that
// fails everywhere, a stop, the log's records, and archives whose bytes do
// not depend on which download finished first; and a stop of the repair run.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "core/md5.h"
#include "core/text.h"
#include "platform/files.h"
#include "platform/std_filesystem.h"
#include "runs/runs.h"
#include "support/client_fixture.h"
#include "support/engine_paths.h"
#include "support/fault_guard.h"
#include "support/stored_zlib.h"

namespace {

namespace fs = std::filesystem;

std::vector<ClientFile> looseFiles(int count, const char* tag) {
    std::vector<ClientFile> files;
    for (int i = 0; i < count; ++i)
        files.push_back({L"data\\f" + std::to_wstring(i) + L".data", bytesOf(std::string(tag) + std::to_string(i))});
    return files;
}

class ParallelUpdate : public ::testing::Test {
protected:
    ParallelUpdate() {
        settings = settingsWithServers(game.path, {main, spare}, 10);
        settings.Debug = true;
    }

    LauncherService makeService(unsigned connections = kDefaultConnections) {
        return LauncherService(
            settings,
            [this](const std::wstring& s) {
                const std::lock_guard<std::mutex> hold(seen);
                status.push_back(s);
            },
            nullptr,
            [this](const std::wstring& s) {
                const std::lock_guard<std::mutex> hold(seen);
                log.push_back(s);
            },
            connections);
    }

    fs::path element() const { return game.path / "element"; }
    static std::size_t payloadRequests(const TestHttpServer& server) {
        std::size_t n = 0;
        for (const LoggedRequest& r : server.requests()) n += r.target.starts_with("/element/") ? 1 : 0;
        return n;
    }
    // The files as the player's client holds them before the run.
    void writeLoose(const std::vector<ClientFile>& files) const {
        for (const ClientFile& file : files) {
            const fs::path local = toLocalPath(element(), file.path);
            fs::create_directories(local.parent_path());
            writeAllBytes(local, file.data);
        }
    }
    std::int32_t storedVersion() const { return loadSettings(platform::widePath(game.path)).Version; }
    std::vector<fs::path> temporaries() const {
        // Also while transfers create and delete them.
        std::vector<fs::path> found;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(game.path, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename().string().find(".vornela_tmp_") != std::string::npos) found.push_back(it->path());
        return found;
    }
    // Every loose file's record, from its "destination=" line to its check
    // after the write, names that one file only.
    void expectUnbrokenRecords() const {
        std::size_t records = 0;
        for (std::size_t i = 0; i < log.size(); ++i) {
            if (log[i].rfind(L"destination=", 0) != 0) continue;
            ++records;
            std::wstring file;
            for (std::size_t j = i + 1; j < log.size() && log[j] != L"verify_after_write=OK"; ++j) {
                ASSERT_NE(log[j].rfind(L"destination=", 0), 0u) << "record " << i << " broken at line " << j;
                if (log[j].rfind(L"virtual=", 0) == 0) {
                    if (file.empty()) file = log[j];
                    EXPECT_EQ(log[j], file) << "record " << i;
                }
            }
        }
        EXPECT_GT(records, 0u);
    }

    // Sets `cancel` once four downloads have their temporary files (or after 10 s).
    std::thread stopOnceFourAreWriting(CancelFlag& cancel) const {
        return std::thread([this, &cancel] {
            for (int i = 0; i < 400 && temporaries().size() < 4; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            cancel = true;
        });
    }

    TestHttpServer one, two;
    TempDir game;
    UpdateServer main{1, L"Main", one.baseUrl()};
    UpdateServer spare{2, L"Spare", two.baseUrl()};
    LauncherSettings settings;
    std::mutex seen;
    std::vector<std::wstring> status, log;
    Outcome outcome;  // of the last run
};

TEST_F(ParallelUpdate, FilesRefusedByOneServerComeFromTheOtherWithEveryRecordWhole) {
    const std::vector<ClientFile> files = looseFiles(12, "content ");
    publishFiles(one, "update11.list", files);
    publishFiles(two, "update11.list", files);
    for (std::size_t i = 0; i < files.size(); i += 2) one.fault(payloadPath(files[i].path), "status 503");
    for (std::size_t i = 1; i < files.size(); i += 2) one.fault(payloadPath(files[i].path), "delay 50");
    LauncherService service = makeService(4);

    outcome = runUpdate(service, main, 11, nullptr);
    ASSERT_TRUE(outcome.ok()) << toUtf8(outcome.error);
    for (const ClientFile& file : files) EXPECT_EQ(readAllBytes(toLocalPath(element(), file.path)), file.data);
    EXPECT_EQ(std::count(status.begin(), status.end(), L"Применен файл: data\\f0.data"), 1);
    // The first refusals switch over; once Main said it is overloaded, the
    // files after go to Spare first and say why they passed Main over.
    EXPECT_NE(std::find_if(status.begin(), status.end(),
                           [](const std::wstring& line) {
                               return line.starts_with(L"Сервер Main не отдал data\\f") &&
                                      line.ends_with(L" — переключаюсь на Spare");
                           }),
              status.end());
    EXPECT_GT(std::count(log.begin(), log.end(), L"attempt skipped server=Main reason=overloaded"), 0);
    expectUnbrokenRecords();
    EXPECT_EQ(temporaries(), std::vector<fs::path>{});
    EXPECT_EQ(storedVersion(), 11);
}

// A server found out of reach costs the run one failed attempt for each
// transfer already under way then, not one per file: Main serves the lists,
// then sends every payload request where nothing listens.
TEST_F(ParallelUpdate, AServerFoundUnreachableIsAskedNoMoreInTheRun) {
    const std::vector<ClientFile> files = looseFiles(16, "content ");
    std::wstring nowhere;
    {
        TestHttpServer closed;
        nowhere = closed.url("/gone");
    }
    publishFiles(one, "update11.list", files);
    publishFiles(two, "update11.list", files);
    for (const ClientFile& file : files) one.fault(payloadPath(file.path), "redirect " + toUtf8(nowhere));
    LauncherService service = makeService(4);

    outcome = runUpdate(service, main, 11, nullptr);
    ASSERT_TRUE(outcome.ok()) << toUtf8(outcome.error);
    for (const ClientFile& file : files) EXPECT_EQ(readAllBytes(toLocalPath(element(), file.path)), file.data);
    const std::size_t asked = payloadRequests(one);
    EXPECT_GE(asked, 1u);
    // About the transfers that had started before Main was found out (a
    // test server slow to answer under load may add one): far from every file.
    EXPECT_LE(asked, 8u);
    EXPECT_EQ(std::count(log.begin(), log.end(), L"attempt skipped server=Main reason=no answer earlier in this run"),
              static_cast<std::ptrdiff_t>(files.size() - asked));
    expectUnbrokenRecords();
    EXPECT_EQ(storedVersion(), 11);
}

// A server that takes payload requests and never sends their bodies costs
// the run one receive time-out, not one for every file.
TEST_F(ParallelUpdate, AServerThatStopsAnsweringCostsTheRunOneTimeOut) {
    const std::vector<ClientFile> files = looseFiles(3, "content ");
    publishFiles(one, "update11.list", files);
    publishFiles(two, "update11.list", files);
    for (const ClientFile& file : files) one.fault(payloadPath(file.path), "stall 0");
    LauncherService service = makeService(1);

    outcome = runUpdate(service, main, 11, nullptr);
    ASSERT_TRUE(outcome.ok()) << toUtf8(outcome.error);
    for (const ClientFile& file : files) EXPECT_EQ(readAllBytes(toLocalPath(element(), file.path)), file.data);
    const std::size_t asked = payloadRequests(one);
    EXPECT_EQ(asked, 1u);
    EXPECT_EQ(std::count(log.begin(), log.end(), L"attempt skipped server=Main reason=no answer earlier in this run"),
              2);
}

TEST_F(ParallelUpdate, AFileThatFailsEverywhereFailsTheRunWhileOthersAreInFlight) {
    const std::vector<ClientFile> files = looseFiles(10, "content ");
    publishFiles(one, "update11.list", files);
    for (const ClientFile& file : files) one.fault(payloadPath(file.path), "trickle 2 20");
    one.fault(payloadPath(files[3].path), "status 404");  // and the spare has none of them
    LauncherService service = makeService(4);

    outcome = runUpdate(service, main, 11, nullptr);
    EXPECT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error, L"update11, data\\f3.data: HTTP status 404");
    EXPECT_EQ(status.back(), L"Обновление остановлено на: data\\f3.data. Версия не повышена.");
    EXPECT_EQ(temporaries(), std::vector<fs::path>{});
    EXPECT_EQ(storedVersion(), 10);
    // Every file was handed to the transfers before the failure came back:
    // the failure still stops them, and the ones waiting never ask.
    std::size_t asked = 0;
    for (const auto& request : one.requests()) asked += request.target.rfind("/element/", 0) == 0 ? 1 : 0;
    EXPECT_LE(asked, 6u);
}

// Files are committed together; one whose rename fails keeps its old
// content, is reported as a write that did not happen, and fails the run.
TEST_F(ParallelUpdate, AFileThatCannotBeCommittedKeepsItsOldContentAndFailsTheRun) {
    const std::vector<ClientFile> before = looseFiles(8, "old "), after = looseFiles(8, "new ");
    writeLoose(before);
    publishFiles(one, "update11.list", after);
    const std::wstring stuck = platform::widePath(toLocalPath(element(), after[5].path));
    LauncherService service = makeService(4);
    {
        FaultGuard denied([&](platform::FileOp op, const std::wstring& path) -> std::uint32_t {
            return op == platform::FileOp::Move && path == stuck ? platform::kErrorAccessDenied : 0u;
        });
        outcome = runUpdate(service, main, 11, nullptr);
    }
    EXPECT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error, L"update11: не удалось применить data\\f5.data");
    EXPECT_NE(std::find(status.begin(), status.end(),
                        L"Не удалось безопасно заменить файл: data\\f5.data (старый файл оставлен без изменений, "
                        L"если замена не завершилась)"),
              status.end());
    EXPECT_EQ(readAllBytes(toLocalPath(element(), after[5].path)), before[5].data);
    for (std::size_t i = 0; i < after.size(); ++i) {
        const Bytes now = readAllBytes(toLocalPath(element(), after[i].path));
        EXPECT_TRUE(now == before[i].data || now == after[i].data) << i;
    }
    EXPECT_NE(std::find(log.begin(), log.end(), L"ERROR stage=write virtual=data\\f5.data reason=writeAtomicFile failed"),
              log.end());
    EXPECT_EQ(temporaries(), std::vector<fs::path>{});
    EXPECT_EQ(storedVersion(), 10);
}

// Files a scanner holds for a moment after they are written are committed in
// their batch once it lets go, and the run ends as if nothing had held them.
TEST_F(ParallelUpdate, FilesHeldForAMomentAreCommittedOnceReleased) {
    const std::vector<ClientFile> before = looseFiles(8, "old "), after = looseFiles(8, "new ");
    writeLoose(before);
    publishFiles(one, "update11.list", after);
    const std::wstring shared = platform::widePath(toLocalPath(element(), after[2].path));
    const std::wstring denied = platform::widePath(toLocalPath(element(), after[5].path));
    LauncherService service = makeService(4);
    int sharedAttempts = 0, deniedAttempts = 0;
    {
        FaultGuard held([&](platform::FileOp op, const std::wstring& path) -> std::uint32_t {
            if (op != platform::FileOp::Move) return 0;
            if (path == shared) return ++sharedAttempts <= 5 ? platform::kErrorSharingViolation : 0u;
            if (path == denied) return ++deniedAttempts <= 3 ? platform::kErrorAccessDenied : 0u;
            return 0;
        });
        outcome = runUpdate(service, main, 11, nullptr);
    }
    ASSERT_TRUE(outcome.ok()) << toUtf8(outcome.error);
    EXPECT_EQ(sharedAttempts, 6);
    EXPECT_EQ(deniedAttempts, 4);
    for (const ClientFile& file : after) EXPECT_EQ(readAllBytes(toLocalPath(element(), file.path)), file.data);
    EXPECT_NE(std::find(status.begin(), status.end(), L"Применен файл: data\\f2.data"), status.end());
    expectUnbrokenRecords();
    EXPECT_EQ(temporaries(), std::vector<fs::path>{});
    EXPECT_EQ(storedVersion(), 11);
}

TEST_F(ParallelUpdate, AStopEndsEveryTransferAndLeavesNoTemporaryFile) {
    std::vector<ClientFile> files = looseFiles(6, "");
    std::uint32_t x = 12345;
    for (ClientFile& file : files) {
        file.data.resize(1000000);  // 20 s a file as served
        for (std::uint8_t& b : file.data) b = static_cast<std::uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
    }
    std::vector<ListEntry> entries;
    for (const ClientFile& file : files) {
        entries.push_back({file.path, LegacyFormat::md5Hex(file.data)});
        one.put(payloadPath(file.path), storedZlib(file.data));
    }
    one.put("/update11.list", listFileBytes(entries));
    for (const ClientFile& file : files) one.fault(payloadPath(file.path), "trickle 1000 20");
    LauncherService service = makeService(4);
    CancelFlag cancel{false};
    std::thread stopper = stopOnceFourAreWriting(cancel);
    const auto start = std::chrono::steady_clock::now();
    outcome = runUpdate(service, main, 11, &cancel);
    EXPECT_FALSE(outcome.ok());
    stopper.join();
    // Far sooner than the transfers would take (40 s).
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    EXPECT_EQ(temporaries(), std::vector<fs::path>{});
    EXPECT_EQ(storedVersion(), 10);
    for (const ClientFile& file : files) EXPECT_FALSE(fs::exists(toLocalPath(element(), file.path)));
}

// A stop while a repair has many downloads in flight or queued: no summary,
// no file counted or reported as failed, nothing half-written.
TEST_F(ParallelUpdate, AStoppedRepairReportsNoFailures) {
    std::vector<ClientFile> files = looseFiles(12, "");
    std::vector<ListEntry> entries;
    for (ClientFile& file : files) {
        file.data = Bytes(200000, static_cast<std::uint8_t>(file.path.size()));
        entries.push_back({file.path, LegacyFormat::md5Hex(file.data)});
        one.put(payloadPath(file.path), storedZlib(file.data));
        one.fault(payloadPath(file.path), "trickle 1000 20");
    }
    one.put("/md5files.list", listFileBytes(entries));
    LauncherService service = makeService(4);
    CancelFlag cancel{false};
    std::thread stopper = stopOnceFourAreWriting(cancel);
    outcome = runRepair(service, main, &cancel);
    EXPECT_FALSE(outcome.ok());
    stopper.join();
    EXPECT_TRUE(outcome.summary.empty());
    EXPECT_EQ(std::count_if(status.begin(), status.end(),
                            [](const std::wstring& s) { return s.rfind(L"Не удалось восстановить", 0) == 0; }),
              0);
    EXPECT_EQ(temporaries(), std::vector<fs::path>{});
    for (const ClientFile& file : files) EXPECT_FALSE(fs::exists(toLocalPath(element(), file.path)));
}

TEST_F(ParallelUpdate, AnArchiveIsWrittenAlikeWhicheverDownloadFinishesFirst) {
    std::vector<ClientFile> members, changed;
    for (int i = 0; i < 6; ++i) {
        members.push_back({L"configs\\m" + std::to_wstring(i) + L".txt", bytesOf(std::string(40 + i, 'a' + i))});
        // Some grow (appended), some shrink (in place), one is new.
        changed.push_back({L"configs\\m" + std::to_wstring(i) + L".txt",
                           bytesOf(std::string(i % 2 == 0 ? 90 + i : 10 + i, 'A' + i))});
    }
    changed.push_back({L"configs\\new.txt", bytesOf("a new member")});
    publishFiles(one, "update11.list", changed);

    std::vector<Bytes> results;
    for (const bool reversed : {false, true}) {
        makeArchive(element() / "configs.pck", members);
        // Once in list order, once the first listed last: each later file is served sooner.
        for (std::size_t i = 0; i < changed.size(); ++i)
            one.fault(payloadPath(changed[i].path),
                      "delay " + std::to_string(reversed ? 60 * (changed.size() - i) : 0));
        settings.Version = 10;
        saveSettings(settings);
        LauncherService service = makeService(reversed ? 4 : 1);
        outcome = runUpdate(service, main, 11, nullptr);
        ASSERT_TRUE(outcome.ok()) << toUtf8(outcome.error);
        results.push_back(readAllBytes(element() / "configs.pck"));
        fs::remove_all(element());
    }
    EXPECT_EQ(results[0], results[1]);
}

}  // namespace
