// The update run and the repair run against a served mirror and a real game
// folder with archives.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>

#include "core/md5.h"
#include "core/text.h"
#include "core/virtual_path.h"
#include "core/zlib.h"
#include "pck/pck_journal.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/std_filesystem.h"
#include "runs/runs.h"
#include "support/client_fixture.h"
#include "support/engine_paths.h"
#include "support/error_of.h"
#include "support/fault_guard.h"

namespace {

namespace fs = std::filesystem;

// Runs updates and repairs against a local HTTP server and a temporary game folder, then judges
// them by the files on disk, the requests the server saw and the lines the callbacks received. A
// test lays out archives and loose files, publishes a list with its payloads, makes a service and
// keeps the run's result in outcome. The callbacks append to status, progress and log, which keep
// growing over several runs in one test until it clears them. FaultGuard hooks refuse, count or
// cancel at chosen file operations. RepairOrder adds a larger client that can be rebuilt, to
// compare repairs made with different thread counts.
class Runs : public ::testing::Test {
protected:
    Runs() { settings = settingsWithServers(game.path, {{1, L"Main", server.baseUrl()}}, 10); }

    // The callbacks capture this, so a service must not outlive the fixture. The vectors they
    // append to have no lock, so the callbacks must not overlap. Tests that depend on which files
    // were finished, or on the order of status lines, pass 1 for connections.
    LauncherService makeService(unsigned connections = kDefaultConnections) {
        return LauncherService(
            settings, [this](const std::wstring& s) { status.push_back(s); },
            [this](std::int32_t done, std::int32_t total) { progress.emplace_back(done, total); },
            [this](const std::wstring& s) { log.push_back(s); },
            connections);
    }

    fs::path element() const { return game.path / "element"; }
    fs::path loose(const char* path) const { return element() / path; }
    bool statusSays(const std::wstring& line) const {
        return std::find(status.begin(), status.end(), line) != status.end();
    }
    // Counts requests whose target starts with /element/, so fetching a list such as
    // /update11.list does not count. The count covers the whole life of the server; a test with
    // several runs has to compare it with an earlier value.
    std::size_t payloadRequests() const {
        std::size_t n = 0;
        for (const auto& r : server.requests()) n += r.target.rfind("/element/", 0) == 0 ? 1 : 0;
        return n;
    }
    // Reads the settings back from the game folder instead of looking at the fixture's own copy,
    // so it shows what a run really saved.
    std::int32_t storedVersion() const { return loadSettings(platform::widePath(game.path)).Version; }
    // Temporary files of downloads and staged archive members left anywhere in the client.
    std::vector<fs::path> temporaries() const {
        std::vector<fs::path> found;
        for (const auto& item : fs::recursive_directory_iterator(game.path))
            if (item.path().filename().string().find(".vornela_tmp_") != std::string::npos) found.push_back(item.path());
        return found;
    }

    TestHttpServer server;
    TempDir game;
    LauncherSettings settings;
    // Its initializer calls server.baseUrl(), and members are built in declaration order, so
    // server has to stay declared above it.
    UpdateServer main{1, L"Main", server.baseUrl()};
    std::vector<std::wstring> status, log;
    std::vector<std::pair<std::int32_t, std::int32_t>> progress;
    Outcome outcome;  // of the last run
};

// The client is at version 10, so targets 10 and 9 are both no work. The empty checks cover both
// runs, as nothing is cleared between them: not even a list is requested.
TEST_F(Runs, UpdateAtTheServersVersionDoesNothing) {
    LauncherService service = makeService();
    outcome = runUpdate(service, main, 10, nullptr);
    EXPECT_TRUE(outcome.ok());
    outcome = runUpdate(service, main, 9, nullptr);
    EXPECT_TRUE(outcome.ok());
    EXPECT_TRUE(status.empty());
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Runs, UpdateMergesVersionsAndWritesEachArchiveOnce) {
    makeArchive(element() / "configs.pck", {{L"configs\\skills.txt", bytesOf("old skills")}});
    const Bytes v11 = bytesOf("texture v11"), v12 = bytesOf("texture v12");
    // The icon is spelled with other case and slashes in the two lists, yet it is one file. The
    // lists hold 2 + 3 = 5 records, and folding the two icon records into one leaves 4 files, the
    // numbers in the status line below.
    publishFiles(server, "update11.list",
                 {{L"Interfaces/Icon.dds", v11}, {L"configs/skills.txt", bytesOf("new skills")}});
    publishFiles(server, "update12.list",
                 {{L"x64/game.dll", bytesOf("dll")}, {L"interfaces\\icon.dds", v12}, {L"configs/npc.txt", bytesOf("npc")}});
    fs::create_directories(loose("configs"));
    // Once the archive holds the new skills.txt, a loose file with the same bytes is redundant and
    // the run deletes it. The loose npc.txt differs from the published one, so deleting it would
    // lose the player's data.
    writeAllBytes(loose("configs/skills.txt"), bytesOf("new skills"));  // identical loose copy
    writeAllBytes(loose("configs/npc.txt"), bytesOf("a player's own edit"));
    LauncherService service = makeService(1);  // one download at a time: the statuses come in list order

    outcome = runUpdate(service, main, 12, nullptr);
    ASSERT_TRUE(outcome.ok()) << toUtf8(outcome.error);
    EXPECT_TRUE(statusSays(L"Оптимизация обновления: 5 записей сведены к 4 актуальным файлам — промежуточные версии "
                           L"тех же файлов скачиваться не будут."));
    EXPECT_EQ(readAllBytes(loose("interfaces/icon.dds")), v12);
    EXPECT_EQ(readAllBytes(loose("x64/game.dll")), bytesOf("dll"));
    EXPECT_EQ(archiveMember(element() / "configs.pck", L"configs\\skills.txt"), bytesOf("new skills"));
    // The two files are skills.txt, which replaces a member, and npc.txt, which is new to the
    // archive. They come from different lists but go in with one write.
    EXPECT_TRUE(statusSays(L"Архив обновлён и проверен: configs.pck (файлов: 2)"));
    EXPECT_FALSE(fs::exists(loose("configs/skills.txt")));
    EXPECT_EQ(readAllBytes(loose("configs/npc.txt")), bytesOf("a player's own edit"));  // differs: kept
    EXPECT_NE(std::find(log.begin(), log.end(),
                        L"removed stale loose duplicate=" +
                            platform::widePath(toLocalPath(element(), L"configs\\skills.txt"))),
              log.end());
    EXPECT_EQ(payloadRequests(), 4u);  // the icon once, in its newest form
    EXPECT_EQ(status.back(), L"Все обновления применены. Локальная версия теперь 12.");
    EXPECT_EQ(storedVersion(), 12);
    EXPECT_EQ(progress.back(), std::make_pair(4, 4));
    EXPECT_EQ(temporaries(), std::vector<fs::path>{});

    // The merged record sits where version 12 lists it, with 12's path text.
    const auto icon = std::find(status.begin(), status.end(), L"Применен файл: interfaces\\icon.dds");
    const auto dll = std::find(status.begin(), status.end(), L"Применен файл: x64\\game.dll");
    // Only icon needs this check. If the dll line were absent, dll would be end(), which is not
    // less than icon, and the next line would fail by itself.
    ASSERT_NE(icon, status.end());
    EXPECT_LT(dll, icon);
}

// configs/a.txt comes first in the list, so its member is already staged when broken.data fails.
// Loose files go into place as they arrive, while members wait for the archive phase, which a
// failed download keeps from starting. That is why three.data is new afterwards and configs.pck is
// untouched.
TEST_F(Runs, UpdateStopsAtTheFirstFailingFileAndKeepsTheVersion) {
    makeArchive(element() / "configs.pck", {{L"configs\\a.txt", bytesOf("old a")}});
    const Bytes archiveBefore = readAllBytes(element() / "configs.pck");
    publishFiles(server, "update11.list",
                 {{L"configs/a.txt", bytesOf("new a")},
                  {L"data/one.data", bytesOf("1")},
                  {L"data/two.data", bytesOf("2")},
                  {L"data/three.data", bytesOf("3")},
                  {L"data/broken.data", bytesOf("4")},
                  {L"data/never.data", bytesOf("5")}});
    server.fault(payloadPath(L"data/broken.data"), "status 404");
    LauncherService service = makeService(1);  // the files before the failing one are all done

    outcome = runUpdate(service, main, 11, nullptr);
    EXPECT_FALSE(outcome.ok());
    // The error names the list without its extension, then the path with backslashes, although the
    // list was published with forward slashes, then the reason.
    EXPECT_EQ(outcome.error, L"update11, data\\broken.data: HTTP status 404");
    EXPECT_EQ(status.back(), L"Обновление остановлено на: data\\broken.data. Версия не повышена.");
    EXPECT_EQ(readAllBytes(loose("data/three.data")), bytesOf("3"));  // earlier files stay replaced
    EXPECT_FALSE(fs::exists(loose("data/never.data")));
    EXPECT_EQ(readAllBytes(element() / "configs.pck"), archiveBefore);  // prepared member dropped
    EXPECT_EQ(temporaries(), std::vector<fs::path>{});                 // with its staging file
    EXPECT_EQ(storedVersion(), 10);
}

// A stop that comes while an archive takes its members rolls that archive
// back and leaves the version; one that comes after the last archive was
// written changes nothing: the run ends complete.
TEST_F(Runs, AStopInTheArchivePhaseRollsTheArchiveBackAndAStopAfterItIsNoStop) {
    const fs::path configs = element() / "configs.pck";
    makeArchive(configs, {{L"configs\\a.txt", bytesOf("old a")}, {L"configs\\b.txt", bytesOf("old b")}});
    const Bytes archiveBefore = readAllBytes(configs);
    publishFiles(server, "update11.list",
                 {{L"configs/a.txt", bytesOf("new a")}, {L"configs/b.txt", bytesOf("new b")},
                  {L"configs/c.txt", bytesOf("new c")}});
    CancelFlag cancel{false};
    {
        // A staging file opened a second time is read into the archive: the batch has begun.
        std::set<std::wstring> staged;
        // insert returns false in second for a path it already holds. The first open of a staging
        // file creates it during the download and is just noted; the second one sets cancel.
        // Returning 0 lets every operation go through, so the run ends by the stop and not by a
        // file error.
        FaultGuard stopAtFirstMember([&](platform::FileOp op, const std::wstring& path) -> std::uint32_t {
            if (op == platform::FileOp::Open && path.find(L".vornela_tmp_") != std::wstring::npos &&
                !staged.insert(path).second)
                cancel = true;
            return 0u;
        });
        LauncherService service = makeService();
        outcome = runUpdate(service, main, 11, &cancel);
    }
    EXPECT_TRUE(outcome.stopped());
    EXPECT_EQ(readAllBytes(configs), archiveBefore);
    // Equal bytes are not the whole promise: the archive must also open with its keys and have no
    // journal beside it, or the next run would find an unfinished write.
    EXPECT_NE(openPckArchive(platform::widePath(configs), settings.Key1, settings.Key2, false), nullptr);
    EXPECT_FALSE(fs::exists(platform::fsPath(pckJournalPath(platform::widePath(configs)))));
    EXPECT_EQ(temporaries(), std::vector<fs::path>{});
    EXPECT_EQ(storedVersion(), 10);
    EXPECT_FALSE(statusSays(L"Все обновления применены. Локальная версия теперь 11."));

    // Stopped once the archive is written: the version is recorded and the run says it is done.
    cancel = false;
    // The first half filled status, so it is emptied before the second run. The stopped run left
    // its archive and version as they were, so this run starts from version 10 with all three
    // members still to write.
    status.clear();
    LauncherService late(
        settings,
        [&](const std::wstring& s) {
            status.push_back(s);
            // The status line that reports a written archive is the cue for the stop. With one
            // archive in the list, no work on files remains at that moment, so the run must end ok
            // with the version moved to 11, not stopped with a new archive under an old version.
            if (s.rfind(L"Архив обновлён и проверен", 0) == 0) cancel = true;
        },
        nullptr, nullptr);
    outcome = runUpdate(late, main, 11, &cancel);
    EXPECT_TRUE(outcome.ok());
    EXPECT_EQ(storedVersion(), 11);
    EXPECT_EQ(status.back(), L"Все обновления применены. Локальная версия теперь 11.");
}

// Covers a failure on the local disk instead of the server. The loose file is listed first and
// stays in place, while the archive keeps its bytes and the version stays at 10.
TEST_F(Runs, AMemberThatCannotBeStagedStopsTheUpdate) {
    makeArchive(element() / "configs.pck", {{L"configs\\a.txt", bytesOf("old a")}});
    const Bytes archiveBefore = readAllBytes(element() / "configs.pck");
    publishFiles(server, "update11.list", {{L"data/one.data", bytesOf("1")}, {L"configs/a.txt", bytesOf("new a")}});
    // The disk takes the loose file but no staging file beside the archive.
    FaultGuard full([](platform::FileOp op, const std::wstring& path) -> std::uint32_t {
        // The pattern includes the archive's name, so temporary files of loose downloads do not
        // match and data/one.data can still be written.
        return op == platform::FileOp::Open && path.find(L"configs.pck.vornela_tmp_") != std::wstring::npos
                   ? platform::kErrorDiskFull
                   : 0u;
    });
    LauncherService service = makeService(1);  // the loose file is in place before the member fails

    outcome = runUpdate(service, main, 11, nullptr);
    EXPECT_FALSE(outcome.ok());
    // The hook refuses the open of the staging file, but the run reports it with the same text as
    // a failed write.
    EXPECT_EQ(outcome.error, L"update11, configs\\a.txt: WriteFile failed");
    EXPECT_EQ(readAllBytes(loose("data/one.data")), bytesOf("1"));
    EXPECT_EQ(readAllBytes(element() / "configs.pck"), archiveBefore);
    EXPECT_EQ(temporaries(), std::vector<fs::path>{});
    EXPECT_EQ(storedVersion(), 10);
}

TEST_F(Runs, UpdateRollsBackAnInterruptedArchiveWriteBeforeAnythingElse) {
    const fs::path configs = element() / "configs.pck";
    makeArchive(configs, {{L"configs\\a.txt", bytesOf("old a")}, {L"configs\\b.txt", bytesOf("old b")}});
    {  // a write that stopped halfway: data over the table, no save
        // The archive goes out of scope with no save after putEntry, which leaves the half-written
        // file and its journal on disk. The 5000 bytes are far more than the old member held, so
        // they run over what follows it.
        auto archive = openPckArchive(platform::widePath(configs), settings.Key1, settings.Key2, true);
        archive->putEntry(L"configs\\a.txt", Bytes(5000, 'x'));
    }
    // Proves the setup: if the archive could still be read here, the test would pass without any
    // rollback having been needed.
    ASSERT_ANY_THROW(archiveMember(configs, L"configs\\a.txt"));
    publishFiles(server, "update11.list", {{L"configs/a.txt", bytesOf("new a")}});
    settings.Debug = true;
    LauncherService service = makeService();

    outcome = runUpdate(service, main, 11, nullptr);
    ASSERT_TRUE(outcome.ok()) << toUtf8(outcome.error);
    EXPECT_EQ(archiveMember(configs, L"configs\\a.txt"), bytesOf("new a"));
    // The update writes a.txt alone, so b.txt can come back only from the rollback. Checking just
    // a.txt would not show that the older contents were recovered.
    EXPECT_EQ(archiveMember(configs, L"configs\\b.txt"), bytesOf("old b"));
    EXPECT_FALSE(pckJournalPending(platform::widePath(configs)));
    // Being the first log line shows that the rollback came before any other logged work. at()
    // throws on an empty log, where an index would be undefined behaviour.
    EXPECT_EQ(log.at(0), L"[RECOVERY] rolled back journal archive=" + platform::widePath(configs));
    // The rollback goes to the log and not to the player: no status line may start with the word
    // for restoring.
    EXPECT_FALSE(std::any_of(status.begin(), status.end(),
                             [](const std::wstring& s) { return s.rfind(L"Восстанавливаем", 0) == 0; }));
    EXPECT_EQ(storedVersion(), 11);
}

// The version is recorded only after every changed archive is flushed and
// its journal gone; when that cannot happen, archive and version both stay.
TEST_F(Runs, UpdateCommitsTheArchivesBeforeTheVersion) {
    const fs::path configs = element() / "configs.pck";
    makeArchive(configs, {{L"configs\\a.txt", bytesOf("old a")}, {L"configs\\b.txt", bytesOf("old b")}});
    const Bytes before = readAllBytes(configs);
    publishFiles(server, "update11.list",
                 {{L"configs/a.txt", bytesOf("new a")}, {L"configs/c.txt", bytesOf(std::string(3000, 'c'))}});
    const std::wstring journal = pckJournalPath(platform::widePath(configs));
    // One way to make the commit fail. hook refuses the file operation, error is the start of the
    // expected message, whose end varies, and journalStays tells whether a journal must still be
    // pending after the run.
    struct Case {
        const char* name;
        platform::FileFaultHook hook;
        std::wstring error;
        bool journalStays;  // the rollback could not delete it either; the next run does
    };
    const Case cases[] = {
        {"the journal cannot be deleted",
         [&](platform::FileOp op, const std::wstring& path) {
             return op == platform::FileOp::Delete && path == journal ? platform::kErrorAccessDenied : 0u;
         },
         L"не удалось сохранить PCK: cannot delete PCK journal: ", true},
        {"nothing can be flushed", failEvery(platform::FileOp::Flush, platform::kErrorAccessDenied),
         L"не удалось сохранить PCK: cannot write PCK journal: ", false},
    };
    for (const Case& c : cases) {
        LauncherService service = makeService();
        {
            // The guard ends with this block, so the checks and the rollback below work on an
            // undisturbed disk. The service was made before the fault was set.
            FaultGuard fault(c.hook);
            outcome = runUpdate(service, main, 11, nullptr);
            EXPECT_FALSE(outcome.ok()) << c.name;
        }
        EXPECT_EQ(outcome.error.rfind(c.error, 0), 0u) << c.name << ": " << toUtf8(outcome.error);
        // The bytes are already restored when the run returns, even in the case where the journal
        // could not be deleted. What stays behind there is the journal file, not a damaged
        // archive.
        EXPECT_EQ(readAllBytes(configs), before) << c.name;
        EXPECT_EQ(pckJournalPending(platform::widePath(configs)), c.journalStays) << c.name;
        EXPECT_EQ(storedVersion(), 10) << c.name;
        // Clears the journal left by the first case so that the next one starts clean. It must
        // also leave the archive unchanged: undoing a write a second time, or with no journal
        // present, gives the same bytes.
        rollbackPckJournal(platform::widePath(configs));
        EXPECT_EQ(readAllBytes(configs), before) << c.name;
    }

    std::vector<std::pair<platform::FileOp, std::wstring>> ops;
    {
        // Records the operations of an undisturbed run in order, to check the sequence of the
        // commit and not just its result.
        FaultGuard record([&](platform::FileOp op, const std::wstring& path) {
            ops.emplace_back(op, path);
            return 0u;
        });
        LauncherService service = makeService();
        outcome = runUpdate(service, main, 11, nullptr);
        ASSERT_TRUE(outcome.ok()) << toUtf8(outcome.error);
    }
    // Gives the index of the first matching operation, or ops.size() when there is none. A missing
    // operation thus compares as later than every real one.
    const auto at = [&](platform::FileOp op, const std::wstring& path) {
        return std::find(ops.begin(), ops.end(), std::make_pair(op, path)) - ops.begin();
    };
    const auto commit = at(platform::FileOp::Delete, journal);
    // Without this, a journal deletion that did not happen would give ops.size(), and the next
    // line would look at the last operation instead.
    ASSERT_LT(commit, static_cast<std::ptrdiff_t>(ops.size()));
    // Deleting the journal gives up the means to undo the write, so the archive's data must be
    // flushed just before. Flushes are recorded with an empty path, hence the empty string. If the
    // deletion were operation 0, the index would wrap round and at() would throw.
    EXPECT_EQ(ops.at(static_cast<std::size_t>(commit) - 1), std::make_pair(platform::FileOp::Flush, std::wstring()));
    // The settings are saved by a move onto the ini path, and that must follow the deletion. A
    // crash between the two leaves a new archive with the old version, which the next update finds
    // current; the other order could record a version whose archive is then rolled back. An absent
    // move would pass here, so the next line checks the stored version.
    EXPECT_LT(commit, at(platform::FileOp::Move, settings.iniPath));
    EXPECT_EQ(storedVersion(), 11);
    EXPECT_EQ(archiveMember(configs, L"configs\\c.txt"), bytesOf(std::string(3000, 'c')));
}

TEST_F(Runs, UpdateWithEverythingCurrentDownloadsNothingAndCommits) {
    makeArchive(element() / "configs.pck", {{L"configs\\a.txt", bytesOf("a")}});
    fs::create_directories(loose("x64"));
    writeAllBytes(loose("x64/b.dll"), bytesOf("b"));
    const Bytes archiveBefore = readAllBytes(element() / "configs.pck");
    publishFiles(server, "update11.list", {{L"configs/a.txt", bytesOf("a")}, {L"x64/b.dll", bytesOf("b")}});
    server.put("/update12.list", listFileBytes({}));
    // A member staged by a run that was killed once its archive was saved.
    writeAllBytes(element() / "configs.pck.vornela_tmp_4294967295_1_0", bytesOf("a"));
    LauncherService service = makeService();

    outcome = runUpdate(service, main, 12, nullptr);
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(temporaries(), std::vector<fs::path>{});
    EXPECT_EQ(payloadRequests(), 0u);
    // Equal bytes show that the archive was not rewritten with the same members, which a check of
    // its contents alone would miss.
    EXPECT_EQ(readAllBytes(element() / "configs.pck"), archiveBefore);
    EXPECT_TRUE(statusSays(L"update12.list пуст — изменений нет."));
    EXPECT_TRUE(statusSays(L"Уже актуально в configs.pck: configs\\a.txt"));
    EXPECT_TRUE(statusSays(L"Уже актуально, пропускаю: x64\\b.dll"));
    EXPECT_EQ(storedVersion(), 12);
}

TEST_F(Runs, UpdateWithOnlyEmptyListsCommitsTheVersion) {
    server.put("/update11.list", listFileBytes({}));
    LauncherService service = makeService();
    outcome = runUpdate(service, main, 11, nullptr);
    ASSERT_TRUE(outcome.ok());
    // Compares the whole sequence, so an extra or missing line fails as well. An empty list is a
    // valid update that changes no file, and the version still moves on.
    EXPECT_EQ(status, (std::vector<std::wstring>{L"Загружаю update11.list", L"update11.list пуст — изменений нет.",
                                                 L"Обновления файлов не требуются. Локальная версия теперь 11."}));
    EXPECT_EQ(storedVersion(), 11);
}

TEST_F(Runs, UpdateRefusesAListThatNamesAnUnsafePath) {
    // Where ../x would land when resolved from the element folder, one level above it.
    const fs::path outside = game.path / "x";
    // One path of each refused kind: up through the parent, relative to a drive, a network share,
    // a device name, a stream inside a file, and an absolute path.
    for (const wchar_t* bad : {L"../x", L"C:x", L"\\\\server\\x", L"con.txt", L"a.txt:stream", L"/etc/x"}) {
        SCOPED_TRACE(toUtf8(bad));
        // Each list starts with a harmless ok.txt. No payload request may follow, which shows that
        // the whole list is refused before its first file is fetched, not just the bad entry.
        server.put("/update11.list", listFileBytes({{L"ok.txt", LegacyFormat::md5Hex(bytesOf("ok"))},
                                                   {bad, LegacyFormat::md5Hex(bytesOf("x"))}}));
        status.clear();
        LauncherService service = makeService();
        outcome = runUpdate(service, main, 11, nullptr);
        EXPECT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.error.rfind(L"update11.list: ", 0), 0u) << toUtf8(outcome.error);
        EXPECT_EQ(payloadRequests(), 0u);
    }
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_FALSE(fs::exists(element()));
    EXPECT_EQ(storedVersion(), 10);
}

// Nothing is published, so the server answers 404 for the list itself. The outcome and the last
// status line must both name the list and the reason.
TEST_F(Runs, UpdateReportsAListThatCannotBeLoaded) {
    LauncherService service = makeService();
    outcome = runUpdate(service, main, 11, nullptr);
    EXPECT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error, L"update11.list: HTTP status 404");
    EXPECT_EQ(status.back(), L"Не удалось загрузить update11.list: HTTP status 404");
}

TEST_F(Runs, RepairFixesWhatDiffersAndCountsIt) {
    makeArchive(element() / "configs.pck",
                {{L"configs\\same.txt", bytesOf("same")}, {L"configs\\changed.txt", bytesOf("tampered")}});
    fs::create_directories(loose("x64"));
    writeAllBytes(loose("x64/ok.dll"), bytesOf("ok"));
    publishFiles(server, "md5files.list",
                 {{L"configs/same.txt", bytesOf("same")},
                  {L"configs/changed.txt", bytesOf("original")},
                  {L"x64/ok.dll", bytesOf("ok")},
                  {L"x64/missing.dll", bytesOf("restored")}});
    LauncherService service = makeService();

    outcome = runRepair(service, main, nullptr);
    ASSERT_TRUE(outcome.ok()) << toUtf8(outcome.error);
    EXPECT_EQ(archiveMember(element() / "configs.pck", L"configs\\changed.txt"), bytesOf("original"));
    EXPECT_EQ(readAllBytes(loose("x64/missing.dll")), bytesOf("restored"));
    EXPECT_TRUE(statusSays(L"Отличается в configs.pck — восстанавливаю: configs\\changed.txt"));
    EXPECT_TRUE(statusSays(L"Отсутствует — скачиваю: x64\\missing.dll"));
    EXPECT_TRUE(statusSays(L"Архив восстановлен и проверен: configs.pck (файлов: 1)"));
    // same.txt and ok.dll are the 2 current files, changed.txt the 1 changed and missing.dll the 1
    // missing. The last two were both repaired, which gives the 2 fixed.
    EXPECT_EQ(outcome.summary,
              L"Проверено: 4; исправлено: 2; ошибок: 0; актуальны: 2; изменено: 1; отсутствовало: 1.");
    EXPECT_EQ(status.back(), outcome.summary);
    // A repair restores files to the full list but does not move the version.
    EXPECT_EQ(storedVersion(), 10);

    // Now everything matches: nothing is downloaded or written.
    const Bytes archiveAfter = readAllBytes(element() / "configs.pck");
    status.clear();
    // The request count includes the first repair's downloads, so the second run is measured
    // against this value and not against zero.
    const std::size_t before = payloadRequests();
    outcome = runRepair(service, main, nullptr);
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(payloadRequests(), before);
    EXPECT_EQ(readAllBytes(element() / "configs.pck"), archiveAfter);
    EXPECT_EQ(outcome.summary,
              L"Проверено: 4; исправлено: 0; ошибок: 0; актуальны: 4; изменено: 0; отсутствовало: 0.");
}

// The window of entries hashed ahead predicted no file for the first entry
// (its destination could not be resolved then): when that entry turns out
// to be a loose file under repair, a later entry for the same file still
// waits for the repair, as it would one entry at a time.
TEST_F(Runs, AnEntryWhoseFileWasUnknownAheadStillHoldsBackLaterEntriesForItsFile) {
    fs::create_directories(loose("mods"));
    writeAllBytes(loose("mods/a.txt"), bytesOf("old"));
    publishFiles(server, "md5files.list", {{L"mods/a.txt", bytesOf("new")}, {L"mods/a.txt", bytesOf("new")}});
    int queries = 0;
    {
        // Only the first question about mods.pck fails: the one asked while the window fills.
        FaultGuard firstQueryFails([&](platform::FileOp op, const std::wstring& path) -> std::uint32_t {
            // Status questions about mods.pck are counted and the first is refused; everything
            // else passes. The count continues after that, so the check below can tell that the
            // run asked again.
            if (op != platform::FileOp::Status || path.find(L"mods.pck") == std::wstring::npos) return 0u;
            return ++queries == 1 ? static_cast<std::uint32_t>(platform::kErrorAccessDenied) : 0u;
        });
        LauncherService service = makeService();
        outcome = runRepair(service, main, nullptr, 2);
    }
    // More than two questions means the run went on to resolve the file after the refused one, so
    // the situation this test is about did arise.
    ASSERT_GT(queries, 2);
    EXPECT_TRUE(outcome.ok()) << toUtf8(outcome.error);
    EXPECT_EQ(readAllBytes(loose("mods/a.txt")), bytesOf("new"));
    // The second entry finds the file already repaired and counts as current. Had it been hashed
    // before the repair, it would have been changed as well and fetched a second time.
    EXPECT_EQ(payloadRequests(), 1u);
    EXPECT_EQ(outcome.summary,
              L"Проверено: 2; исправлено: 1; ошибок: 0; актуальны: 1; изменено: 1; отсутствовало: 0.");
}

// Two spellings of one file, differing in Cyrillic letter case, are one file
// on the players' file system: one transfer, the newest listing.
TEST_F(Runs, UpdateFoldsCyrillicCaseWhenItMergesListings) {
    publishFiles(server, "update11.list", {{L"data/Карта.data", bytesOf("v11")}});
    publishFiles(server, "update12.list", {{L"data/КАРТА.data", bytesOf("v12")}});
    LauncherService service = makeService();
    outcome = runUpdate(service, main, 12, nullptr);
    ASSERT_TRUE(outcome.ok()) << toUtf8(outcome.error);
    EXPECT_EQ(payloadRequests(), 1u);
    EXPECT_TRUE(statusSays(L"Оптимизация обновления: 2 записей сведены к 1 актуальным файлам — промежуточные версии "
                           L"тех же файлов скачиваться не будут."));
    // The file has the spelling of the newest listing, as well as its contents.
    EXPECT_EQ(readAllBytes(element() / "data" / platform::fsPath(L"КАРТА.data")), bytesOf("v12"));
}

TEST_F(Runs, RepairGoesOnPastAFailureAndReportsIt) {
    publishFiles(server, "md5files.list", {{L"x64/gone.dll", bytesOf("gone")}, {L"x64/here.dll", bytesOf("here")}});
    server.fault(payloadPath(L"x64/gone.dll"), "status 500");
    LauncherService service = makeService();
    outcome = runRepair(service, main, nullptr);
    EXPECT_FALSE(outcome.ok());
    EXPECT_EQ(readAllBytes(loose("x64/here.dll")), bytesOf("here"));
    EXPECT_TRUE(statusSays(L"Не удалось восстановить x64\\gone.dll: HTTP status 500"));
    EXPECT_EQ(outcome.error, L"не удалось восстановить файлов: 1");
    // Both files were missing, so that count is 2 although one of them could not be fetched; the
    // failure shows as 1 fixed and 1 error. Progress still reaches 2 of 2, since a failed entry is
    // a finished one.
    EXPECT_EQ(outcome.summary,
              L"Проверено: 2; исправлено: 1; ошибок: 1; актуальны: 0; изменено: 0; отсутствовало: 2.");
    EXPECT_EQ(progress.back(), std::make_pair(2, 2));
}

// Unlike an update, a repair treats an empty list as an error: it would otherwise report success
// without having checked a file. In neither case is there a summary.
TEST_F(Runs, RepairNeedsAUsableFullList) {
    LauncherService service = makeService();
    outcome = runRepair(service, main, nullptr);
    EXPECT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error, L"md5files.list: HTTP status 404");
    server.put("/md5files.list", listFileBytes({}));
    outcome = runRepair(service, main, nullptr);
    EXPECT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error, L"md5files.list пуст или не содержит корректных записей");
    EXPECT_EQ(status.back(), outcome.error);
    EXPECT_TRUE(outcome.summary.empty());
}

// Repeatable noise: the same size and seed give the same bytes, so a test can rebuild the expected
// contents instead of storing them.
Bytes patternBytes(std::size_t size, std::uint64_t seed) {
    Bytes bytes(size);
    // The multiplication comes first, then | 1 makes x odd. Zero must not get in, as the shifts
    // below would keep it zero for ever. Seed 0 starts at 1, which becomes 0x2001, then 0x2041;
    // the last shift leaves the low byte alone, so the first byte is 0x41.
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull | 1;
    for (std::size_t i = 0; i < size; ++i) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        bytes[i] = static_cast<std::uint8_t>(x);
    }
    return bytes;
}

// Numbered lines: large files that compress fast, as test payloads must.
Bytes lineBytes(std::size_t size, std::uint64_t seed) {
    std::string text;
    text.reserve(size + 32);
    for (std::uint64_t line = 0; text.size() < size; ++line)
        text += std::to_string(seed) + ":" + std::to_string(line) + "\n";
    // The loop stops once the text reaches size, which can be partway past it, so the last line is
    // cut. Seed 50 and size 8 build 50:0 and 50:1 with their line ends, 10 bytes, and keep 8.
    text.resize(size);
    return bytesOf(text);
}

// A client where every kind of entry meets every other: archives opened in
// the middle of the list, loose files and members current, changed, missing,
// larger than one read, a changed loose file listed twice (its second check
// must see the repaired file) and one no server has.
class RepairOrder : public Runs {
protected:
    RepairOrder() {
        // published keeps the order of the list, repeats included. The same vector later makes the
        // client's files, so both sides come from one source.
        const auto add = [&](const std::wstring& path, Bytes bytes) { published.push_back({path, std::move(bytes)}); };
        for (int i = 0; i < 3; ++i) add(L"x64\\f" + std::to_wstring(i) + L".dll", patternBytes(3000, i));
        for (int i = 0; i < 6; ++i)
            add(L"configs\\m" + std::to_wstring(i) + L".txt",
                i == 0 ? lineBytes(2600000, 100) : patternBytes(5000, 100 + i));
        for (int i = 3; i < 8; ++i) add(L"x64\\f" + std::to_wstring(i) + L".dll", patternBytes(3000, i));
        for (int i = 0; i < 6; ++i) add(L"surfaces\\s" + std::to_wstring(i) + L".dds", patternBytes(4000, 200 + i));
        for (int i = 6; i < 12; ++i) add(L"configs\\m" + std::to_wstring(i) + L".txt", patternBytes(5000, 100 + i));
        for (int i = 8; i < 12; ++i) add(L"x64\\f" + std::to_wstring(i) + L".dll", patternBytes(3000, i));
        add(L"x64\\big.dll", lineBytes(1500000, 50));
        add(L"x64\\twice.dll", bytesOf("twice"));
        add(L"x64\\twice.dll", bytesOf("twice"));
        // Seed 103 repeats what the loop above gave m3.txt, so both entries carry the same hash. A
        // member goes into its archive after the checks, so unlike twice.dll this file is found
        // changed both times.
        add(L"configs\\m3.txt", patternBytes(5000, 103));
        add(L"configs\\new.txt", bytesOf("new"));
        add(L"x64\\broken.dll", bytesOf("broken"));
        std::vector<ListEntry> entries;
        for (const ClientFile& f : published) {
            entries.push_back({f.path, LegacyFormat::md5Hex(f.data)});
            // The large ones are current on the client: their payloads are never asked for.
            if (f.data.size() < 100000) server.put(payloadPath(f.path), deflateZlib(f.data));
        }
        server.put("/md5files.list", listFileBytes(entries));
        server.fault(payloadPath(L"x64\\broken.dll"), "status 500");
    }

    // Starts from an empty element folder, so every repair compared by a test meets the same
    // damage whatever an earlier one fixed.
    void makeClient() {
        fs::remove_all(element());
        const std::vector<std::wstring> tampered = {L"x64\\f4.dll", L"x64\\f9.dll", L"x64\\twice.dll",
                                                    L"configs\\m3.txt", L"configs\\m7.txt", L"surfaces\\s2.dds"};
        const std::vector<std::wstring> absent = {L"x64\\f6.dll", L"x64\\broken.dll", L"configs\\new.txt"};
        std::vector<ClientFile> configs, surfaces;
        std::vector<std::wstring> held;
        for (const ClientFile& f : published) {
            // Leaves out files that should be missing, and the second listing of a path, so that
            // no archive is built with the same member twice.
            if (std::find(absent.begin(), absent.end(), f.path) != absent.end() ||
                std::find(held.begin(), held.end(), f.path) != held.end())
                continue;
            held.push_back(f.path);
            const bool changed = std::find(tampered.begin(), tampered.end(), f.path) != tampered.end();
            const ClientFile file{f.path, changed ? bytesOf("tampered") : f.data};
            if (f.path.rfind(L"configs\\", 0) == 0) {
                configs.push_back(file);
            } else if (f.path.rfind(L"surfaces\\", 0) == 0) {
                surfaces.push_back(file);
            } else {
                const fs::path local = toLocalPath(element(), f.path);
                fs::create_directories(local.parent_path());
                writeAllBytes(local, file.data);
            }
        }
        makeArchive(element() / "configs.pck", configs);
        makeArchive(element() / "surfaces.pck", surfaces);
    }

    // A copy of what one run reported. The fixture's vectors are cleared for the next run, so
    // results to be compared must be kept apart.
    struct Seen {
        bool result = false;
        std::vector<std::wstring> status, log;
        std::vector<std::pair<std::int32_t, std::int32_t>> progress;
        std::wstring summary, lastError;
    };

    Seen repairWith(unsigned workers, unsigned connections = 1) {
        makeClient();
        status.clear(), log.clear(), progress.clear();
        LauncherService service = makeService(connections);  // with one, downloads finish in list order
        Seen seen;
        const Outcome repaired = runRepair(service, main, nullptr, workers);
        seen.result = repaired.ok();
        seen.status = status, seen.log = log, seen.progress = progress;
        seen.summary = repaired.summary, seen.lastError = repaired.error;
        return seen;
    }

    std::vector<ClientFile> published;
};

TEST_F(RepairOrder, ReportsTheSameWhateverTheNumberOfHashWorkers) {
    const Seen one = repairWith(1);
    EXPECT_FALSE(one.result);
    // Six paths are tampered with, but m3.txt is listed twice and found changed both times: 7
    // changed. With 3 missing, 36 - 7 - 3 = 26 are current, among them the second twice.dll. All
    // 10 faulty entries but broken.dll are repaired: 9.
    EXPECT_EQ(one.summary, L"Проверено: 36; исправлено: 9; ошибок: 1; актуальны: 26; изменено: 7; отсутствовало: 3.");
    EXPECT_EQ(one.lastError, L"не удалось восстановить файлов: 1");
    EXPECT_EQ(std::count(one.status.begin(), one.status.end(), L"Отличается — скачиваю заново: x64\\twice.dll"), 1);
    // Members of configs.pck stand in three separate places in the list, yet the archive is opened
    // once for checking and kept for the later ones.
    EXPECT_EQ(std::count(one.status.begin(), one.status.end(), L"Открываю архив для проверки: configs.pck"), 1);
    // One report for the start, 0 of 36, and one for each of the 36 entries.
    ASSERT_EQ(one.progress.size(), 37u);
    EXPECT_EQ(one.progress.back(), std::make_pair(36, 36));
    EXPECT_EQ(archiveMember(element() / "configs.pck", L"configs\\m3.txt"), patternBytes(5000, 103));
    EXPECT_EQ(readAllBytes(loose("x64/twice.dll")), bytesOf("twice"));

    // The lines are compared in order, not as sets: hashing may finish in any order, but the
    // reports have to follow the list.
    for (const unsigned workers : {2u, 3u, 8u}) {
        SCOPED_TRACE(workers);
        const Seen many = repairWith(workers);
        EXPECT_EQ(many.result, one.result);
        EXPECT_EQ(many.status, one.status);
        EXPECT_EQ(many.log, one.log);
        EXPECT_EQ(many.progress, one.progress);
        EXPECT_EQ(many.summary, one.summary);
        EXPECT_EQ(many.lastError, one.lastError);
        EXPECT_TRUE(temporaries().empty());
    }
}

// Four downloads at a time report the same lines, in the order the files
// finish, and leave the same client; the file listed twice is still fetched
// once, as its second entry waits for the first to be in place.
TEST_F(RepairOrder, SeveralDownloadsAtATimeRepairAsOneDoes) {
    const Seen one = repairWith(2, 1);
    const Seen four = repairWith(2, 4);
    EXPECT_EQ(four.result, one.result);
    EXPECT_EQ(four.summary, one.summary);
    EXPECT_EQ(four.lastError, one.lastError);
    // Takes its argument by value, so the lines kept in one and four stay in their order for the
    // checks that follow.
    const auto sorted = [](std::vector<std::wstring> lines) {
        std::sort(lines.begin(), lines.end());
        return lines;
    };
    EXPECT_EQ(sorted(four.status), sorted(one.status));
    EXPECT_EQ(sorted(four.log), sorted(one.log));
    // Every record, from its "[REPAIR]" head to the next head, names one file.
    std::wstring named;
    for (const std::wstring& line : four.log) {
        // A head starts a new record, and the first virtual= line after it fixes the file it
        // names. If two downloads mixed their lines, a second file would turn up under the same
        // head and differ from named.
        if (line.rfind(L"[REPAIR", 0) == 0) named.clear();
        if (line.rfind(L"virtual=", 0) != 0) continue;
        if (named.empty()) named = line;
        EXPECT_EQ(line, named);
    }
    EXPECT_EQ(std::count(four.status.begin(), four.status.end(), L"Отличается — скачиваю заново: x64\\twice.dll"), 1);
    EXPECT_EQ(four.status.back(), one.summary);
    ASSERT_EQ(four.progress.size(), one.progress.size());
    // Files may finish in any order, but the counter still goes 0, 1, 2 up to 36 without a gap, a
    // repeat or a step back.
    for (std::size_t i = 0; i < four.progress.size(); ++i)
        EXPECT_EQ(four.progress[i], std::make_pair(static_cast<std::int32_t>(i), 36)) << i;
    EXPECT_EQ(archiveMember(element() / "configs.pck", L"configs\\m3.txt"), patternBytes(5000, 103));
    EXPECT_EQ(archiveMember(element() / "configs.pck", L"configs\\new.txt"), bytesOf("new"));
    EXPECT_EQ(readAllBytes(loose("x64/twice.dll")), bytesOf("twice"));
    EXPECT_EQ(readAllBytes(loose("x64/f6.dll")), patternBytes(3000, 6));
    EXPECT_TRUE(temporaries().empty());
}

TEST_F(Runs, CancellingWhileMembersAreHashedStopsTheWorkersAtTheirNextPiece) {
    // Eight members of four 1 MiB pieces each: 32 reads when nothing stops them.
    std::vector<ClientFile> members;
    for (int i = 0; i < 8; ++i)
        members.push_back({L"configs\\c" + std::to_wstring(i) + L".bin", patternBytes(4u << 20, 300 + i)});
    makeArchive(element() / "configs.pck", members);
    std::vector<ListEntry> entries;
    for (const ClientFile& m : members) entries.push_back({m.path, LegacyFormat::md5Hex(m.data)});
    server.put("/md5files.list", listFileBytes(entries));  // all current: no payload is asked for
    // The archive holds 8 x 4 MiB = 32 MiB of members, so a digest is compared instead of two full
    // copies.
    const Md5Digest archiveBefore = LegacyFormat::md5HexFile(platform::enginePath(element() / "configs.pck"));
    LauncherService service = makeService();

    CancelFlag cancel{false};
    // Atomic because the hook runs on whichever thread reads. readsAtCancel stays -1 if the tenth
    // read does not come, which the check after the run catches.
    std::atomic<int> reads{0}, readsAtCancel{-1};
    constexpr unsigned kWorkers = 2;
    {
        FaultGuard count([&](platform::FileOp op, const std::wstring&) -> std::uint32_t {
            if (op != platform::FileOp::Read) return 0;
            // The increment gives each value to one thread, so the stop is set exactly once. Ten
            // is well under the 32 reads of a full pass, which leaves enough work to show that it
            // was cut short.
            if (++reads == 10) {
                cancel = true;
                readsAtCancel = 10;
            }
            return 0;
        });
        outcome = runRepair(service, main, &cancel, kWorkers);
    }
    EXPECT_TRUE(outcome.stopped());
    ASSERT_EQ(readsAtCancel.load(), 10);
    // Each hashing thread (the workers and the run's own) reads at most the
    // piece it had already begun.
    EXPECT_LE(reads.load() - readsAtCancel.load(), static_cast<int>(kWorkers) + 1);
    // A stop is neither a result nor a failure, so summary and error both stay empty, and no
    // status line may start like the summary.
    EXPECT_TRUE(outcome.summary.empty());
    EXPECT_TRUE(outcome.error.empty());
    ASSERT_FALSE(progress.empty());
    EXPECT_LT(progress.back().first, 8);
    EXPECT_EQ(std::count_if(status.begin(), status.end(),
                            [](const std::wstring& s) { return s.rfind(L"Проверено", 0) == 0; }),
              0);
    EXPECT_EQ(LegacyFormat::md5HexFile(platform::enginePath(element() / "configs.pck")), archiveBefore);
}

}  // namespace
