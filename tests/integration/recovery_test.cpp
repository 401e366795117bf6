// Archive recovery on damaged archives in a real game folder: finding older
// tails, choosing and rebuilding from one, installing with rollback, and the
// reasons to decline.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <tuple>

#include "bundle/recovery_bundle.h"
#include "core/md5.h"
#include "core/text.h"
#include "game/game_launch.h"
#include "pck/pck_archive.h"
#include "platform/files.h"
#include "platform/std_filesystem.h"
#include "recovery/archive_recovery.h"
#include "recovery/pck_tails.h"
#include "runs/runs.h"
#include "support/client_fixture.h"
#include "support/damaged_archive.h"
#include "support/error_of.h"
#include "support/fault_guard.h"
#include "support/pck_image.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The status line a successful recovery ends on. The first test compares it as the last of exactly
// three lines, and the update test searches for it to find where recovery ended.
const std::wstring kRecovered = L"Файлы клиента восстановлены. Продолжаем обновление...";
// Starts the error text of a run that got as far as recovering and failed. The version 25 decline
// does not carry it, and DeclinesAndFailuresLeaveTheClientFolderAsItWas uses that difference to
// choose which status check applies.
const std::wstring kFailurePrefix = L"восстановление файлов клиента: ";

// Opens the archive with the keys of defaultSettings(), not the fixture's, so it suits archives
// written with the default keys. The map is keyed by the path as the archive lists it, so lookups
// with at() and count() need the exact spelling.
std::map<std::wstring, Bytes> contentsOf(const fs::path& file) {
    const LauncherSettings defaults = defaultSettings();
    auto archive = openPckArchive(platform::widePath(file), defaults.Key1, defaults.Key2, false);
    std::map<std::wstring, Bytes> out;
    for (const std::wstring& path : archive->entryPaths()) out[path] = archive->readEntry(*archive->find(path));
    return out;
}

// Looks only at the direct children of `base`, by name prefix. Directory iteration has no defined
// order, so an index such as [0] is meaningful only when a single recovery folder can exist.
std::vector<fs::path> recoveryFolders(const fs::path& base) {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(base))
        if (entry.path().filename().string().rfind("pck-recovery-", 0) == 0) out.push_back(entry.path());
    return out;
}

// One simulated client per test. A test arranges files and settings, calls makeService(), runs
// recovery, then reads status, log and progress, which the service's callbacks filled. Tests that
// loop over cases call freshGame() at the top of the loop, because GoogleTest builds the fixture
// once per test and not once per case.
class Recovery : public ::testing::Test {
public:  // the cases of a table arrange through the fixture
    Recovery() { freshGame(); }

    // A new game folder and settings, nothing recorded.
    void freshGame() {
        // The new folder exists before the old TempDir is released, and root() refers to the new
        // one from here on, so baseDir must be set after this line.
        folder = std::make_unique<TempDir>();
        settings = defaultSettings();
        settings.baseDir = platform::widePath(root());
        settings.Version = 24;
        settings.Debug = true;
        status.clear();
        log.clear();
        progress.clear();
        // A cancelled case leaves the flag set and the prefix armed. Without these two resets the
        // next case of a table would start already cancelled.
        cancel = false;
        cancelOnStatus.reset();
    }
    fs::path root() const { return folder->path; }

    // The callbacks capture `this` and append to the fixture's vectors, so the service must not be
    // used after the fixture is gone. Tests finish changing `settings` before they call this.
    LauncherService makeService() {
        return LauncherService(
            settings, [this](const std::wstring& s) { statusLine(s); },
            [this](std::int32_t done, std::int32_t total) { progress.emplace_back(done, total); },
            [this](const std::wstring& s) { log.push_back(s); });
    }
    // Raising the flag from inside the status callback cancels at a known stage without threads or
    // timing. The match is on the start of the line because the archive name follows it:
    // "Проверяем восстановленные файлы: " matches that line for configs.pck.
    void statusLine(const std::wstring& s) {
        status.push_back(s);
        if (cancelOnStatus && s.rfind(*cancelOnStatus, 0) == 0) cancel = true;
    }

    fs::path archive(const char* name) const { return root() / "element" / name; }

    // configs.pck (or `name`) damaged with an intact older table holding A and B.
    void damage(const char* name = "configs.pck", int version = 2) {
        writeLayeredArchive(archive(name), version,
                            {{{L"configs\\a.txt", bytesOf("alpha")}, {L"configs\\b.txt", bytesOf("bravo")}},
                             {{L"configs\\c.txt", bytesOf("charlie")}}},
                            &interrupted);
    }

    // The archive and the bundle's members for it, with their MD5.
    void expectBundleMembersIn(const fs::path& file, const wchar_t* prefix) {
        const auto contents = contentsOf(file);
        int seen = 0;
        for (const RecoveryMember& m : loadRecoveryBundle().members) {
            if (asciiLower(m.path).rfind(prefix, 0) != 0) continue;
            ++seen;
            // Names are compared through pckLookupKey on both sides, so a bundle path and the
            // archive's path may differ in spelling and still count as the same entry.
            const auto it = std::find_if(contents.begin(), contents.end(),
                                         [&](const auto& c) { return pckLookupKey(c.first) == pckLookupKey(m.path); });
            ASSERT_NE(it, contents.end()) << toUtf8(m.path);
            EXPECT_EQ(LegacyFormat::md5Hex(it->second), m.md5) << toUtf8(m.path);
        }
        // Without this a prefix that matches no bundle member would skip the whole loop and pass
        // having checked nothing.
        EXPECT_GT(seen, 0);
    }

    std::unique_ptr<TempDir> folder;
    LauncherSettings settings;
    std::vector<std::wstring> status, log;
    std::vector<std::pair<std::int32_t, std::int32_t>> progress;
    // Shared by the status callback, which sets it, and the run, which reads it. It has an effect
    // only in tests that pass &cancel; those passing nullptr run without cancellation.
    CancelFlag cancel{false};
    // While empty, no status line cancels. When set, the first line starting with this text raises
    // `cancel`.
    std::optional<std::wstring> cancelOnStatus;
    const ArchiveMember interrupted{L"configs\\new.txt", interruptedData()};
    Outcome outcome;  // of the last run
};

TEST_F(Recovery, AnInterruptedWriteIsRebuiltFromTheLatestIntactTableAndTheBundle) {
    // Both table formats go through the same steps. The service is built after freshGame() so that
    // it works on the new folder.
    for (int version : {2, 3}) {
        SCOPED_TRACE(version);
        freshGame();
        damage("configs.pck", version);
        // Taken before the run, because the archive at this path is replaced; the copy is compared
        // with the backup in originals further down.
        const Bytes damaged = readAllBytes(archive("configs.pck"));
        LauncherService service = makeService();

        outcome = recoverArchivesIfNeeded(service, &cancel, isProcessRunning);
        ASSERT_TRUE(outcome.ok()) << toUtf8(outcome.error);
        EXPECT_TRUE(outcome.error.empty());
        EXPECT_EQ(status, (std::vector<std::wstring>{L"Восстанавливаем файлы клиента: configs.pck",
                                                     L"Проверяем восстановленные файлы: configs.pck", kRecovered}));
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.back(), std::make_pair(100, 100));
        // Pairs compare by their first value, then by the second, so this says that progress does
        // not go backwards from one stage of recovery to the next.
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));

        // The interrupted write overwrote the latest table (a, b, c); the one
        // before it stands, with its members as written, plus the bundle's members.
        const auto contents = contentsOf(archive("configs.pck"));
        EXPECT_EQ(contents.at(L"configs\\a.txt"), bytesOf("alpha"));
        EXPECT_EQ(contents.at(L"configs\\b.txt"), bytesOf("bravo"));
        EXPECT_EQ(contents.count(L"configs\\c.txt"), 0u);
        EXPECT_EQ(contents.count(L"configs\\new.txt"), 0u);
        // a.txt and b.txt account for two of the four entries, and the bundle supplies the other
        // two. An exact count also catches leftovers from the lost table that the named checks
        // would miss.
        EXPECT_EQ(contents.size(), 4u);
        expectBundleMembersIn(archive("configs.pck"), L"configs\\");

        const auto folders = recoveryFolders(root());
        ASSERT_EQ(folders.size(), 1u);
        EXPECT_EQ(readAllBytes(folders[0] / "originals" / "configs.pck"), damaged);
        EXPECT_FALSE(fs::exists(folders[0] / "configs.pck"));  // the rebuilt file moved into place
        const std::wstring originals = platform::widePath(folders[0] / "originals");
        EXPECT_NE(std::find(log.begin(), log.end(), L"[RECOVERY] originals=" + originals), log.end());
        // The wording after "reason=" is left open, so only the start of the line is matched. The
        // count must be one: a second line would mean the same archive was reported twice.
        EXPECT_EQ(std::count_if(log.begin(), log.end(),
                                [&](const std::wstring& l) {
                                    return l.rfind(L"[RECOVERY] archive=" +
                                                       platform::widePath(archive("configs.pck")) + L" reason=",
                                                   0) == 0;
                                }),
                  1);

        // Intact now: a second run has nothing to do.
        status.clear();
        outcome = recoverArchivesIfNeeded(service, &cancel, isProcessRunning);
        EXPECT_TRUE(outcome.ok());
        EXPECT_TRUE(status.empty());
    }
}

TEST_F(Recovery, IntactOrMissingArchivesNeedNothing) {
    makeArchive(archive("configs.pck"), {{L"configs\\a.txt", bytesOf("alpha")}});
    fs::create_directories(archive("surfaces.pck"));  // a folder of that name is not an archive
    const Bytes before = readAllBytes(archive("configs.pck"));
    LauncherService service = makeService();
    outcome = recoverArchivesIfNeeded(service, nullptr, isProcessRunning);
    EXPECT_TRUE(outcome.ok());
    EXPECT_TRUE(status.empty());
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(readAllBytes(archive("configs.pck")), before);
    EXPECT_TRUE(recoveryFolders(root()).empty());
}

// Every case starts from the same recoverable archive and changes one thing that stops recovery.
// The archive must then be byte for byte as it was, with no recovery folder left behind.
TEST_F(Recovery, DeclinesAndFailuresLeaveTheClientFolderAsItWas) {
    struct Case {
        const char* name;
        // Runs after freshGame() and damage() but before the `before` snapshot and makeService(),
        // so changes to files and to settings both take effect, and the snapshot includes what the
        // case did to the archive.
        std::function<void(Recovery&)> arrange;
        std::wstring lastError;
    };
    const Case cases[] = {
        {"version 25", [](Recovery& t) { t.settings.Version = 25; },
         L"повреждены файлы клиента; для этой версии требуется новый пакет восстановления"},
        {"multipart", [](Recovery& t) { writeAllBytes(t.archive("configs.pkx"), bytesOf("more")); },
         kFailurePrefix + L"automatic recovery does not support multipart PCK/PKX"},
        {"no intact table",
         [](Recovery& t) {
             // Replaces the two-layer archive from damage() with one that has a single layer. The
             // interrupted write overwrites its only table, so there is no older one to fall back
             // on.
             fs::remove(t.archive("configs.pck"));
             writeLayeredArchive(t.archive("configs.pck"), 3, {{{L"configs\\a.txt", bytesOf("alpha")}}},
                                 &t.interrupted);
         },
         kFailurePrefix + L"no intact PCK table available for automatic recovery"},
        {"cancelled while verifying",
         [](Recovery& t) { t.cancelOnStatus = L"Проверяем восстановленные файлы: "; },
         kFailurePrefix + L"operation cancelled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshGame();
        damage();
        c.arrange(*this);
        const Bytes before = readAllBytes(archive("configs.pck"));
        LauncherService service = makeService();

        outcome = recoverArchivesIfNeeded(service, &cancel, isProcessRunning);
        EXPECT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.error, c.lastError);
        EXPECT_EQ(readAllBytes(archive("configs.pck")), before);
        EXPECT_TRUE(recoveryFolders(root()).empty());  // rebuilt files and the empty folder gone
        // The version 25 case is refused before any work is announced, so it has no status line at
        // all. The others had begun, and their last status line must repeat the returned error in
        // full.
        if (c.lastError.rfind(kFailurePrefix, 0) == 0) {
            ASSERT_FALSE(status.empty());
            EXPECT_EQ(status.back(), L"Не удалось завершить " + c.lastError);
        } else {
            EXPECT_TRUE(status.empty());
        }
    }
}

// Both archives are intact, but neither can be opened with this key, so both are reported as
// damaged. The run then fails with the same text it logged as the reason.
TEST_F(Recovery, AnInvalidKey1DamagesBothArchivesAndFailsOnItsOwnText) {
    makeArchive(archive("configs.pck"), {{L"configs\\a.txt", bytesOf("alpha")}});
    makeArchive(archive("surfaces.pck"), {{L"surfaces\\b.dds", bytesOf("bravo")}});
    settings.Key1 = L"not a key";
    LauncherService service = makeService();
    outcome = recoverArchivesIfNeeded(service, nullptr, isProcessRunning);
    EXPECT_FALSE(outcome.ok());
    ASSERT_EQ(log.size(), 2u);
    const std::wstring marker = L" reason=";
    // The reason is taken from the first log line instead of being spelled out here. The checks
    // below then require the second archive and the returned error to carry exactly that text.
    const std::wstring reason = log[0].substr(log[0].find(marker) + marker.size());
    EXPECT_EQ(log[0], L"[RECOVERY] archive=" + platform::widePath(archive("configs.pck")) + marker + reason);
    EXPECT_EQ(log[1], L"[RECOVERY] archive=" + platform::widePath(archive("surfaces.pck")) + marker + reason);
    EXPECT_FALSE(reason.empty());
    EXPECT_EQ(outcome.error, kFailurePrefix + reason);
}

// ReplaceFileW may fail before it moves anything (5), or after it has moved
// the archive to the backup name (1177): either way both archives end up
// where they were.
TEST_F(Recovery, ASecondInstallFailingPutsTheFirstBack) {
    for (const std::uint32_t code : {5u, 1177u}) {
        freshGame();
        damage("configs.pck");
        writeLayeredArchive(archive("surfaces.pck"), 3,
                            {{{L"surfaces\\x.dds", bytesOf("x-ray")}}, {{L"surfaces\\y.dds", bytesOf("yankee")}}},
                            &interrupted);
        // Snapshots of the damaged files, not of sound ones: a rollback has to bring back the
        // exact bytes the client had before the run, damage included.
        const Bytes configs = readAllBytes(archive("configs.pck")), surfaces = readAllBytes(archive("surfaces.pck"));
        const std::wstring second = platform::widePath(archive("surfaces.pck"));
        // Returning 0 lets an operation go ahead, so configs.pck is really installed and only the
        // replacement of surfaces.pck fails. That leaves a finished install for the rollback to
        // undo.
        FaultGuard fault([&](platform::FileOp op, const std::wstring& path) -> std::uint32_t {
            if (op != platform::FileOp::Replace || path != second) return 0;
            // Imitates the half-done state of error 1177: the archive already sits under its
            // backup name and nothing is at its own path. With code 5 the file is left where it
            // is. The lookup with at(0) works because freshGame() gave this pass an empty folder,
            // so the only recovery folder is the current one.
            if (code == 1177)
                fs::rename(archive("surfaces.pck"), recoveryFolders(root()).at(0) / "originals" / "surfaces.pck");
            return code;
        });
        LauncherService service = makeService();

        outcome = recoverArchivesIfNeeded(service, nullptr, isProcessRunning);
        EXPECT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.error, kFailurePrefix + L"cannot install recovered PCK (Win32=" +
                                         decimal(std::uint64_t{code}) + L"); originals restored");
        EXPECT_EQ(readAllBytes(archive("configs.pck")), configs) << code;
        EXPECT_EQ(readAllBytes(archive("surfaces.pck")), surfaces) << code;
        const auto folders = recoveryFolders(root());
        ASSERT_EQ(folders.size(), 1u);
        // The rebuilt files are removed too, including the one for configs.pck that had been
        // installed and was taken out again.
        EXPECT_FALSE(fs::exists(folders[0] / "configs.pck"));
        EXPECT_FALSE(fs::exists(folders[0] / "surfaces.pck"));
        // For 1177 this shows that the backup was moved back and not copied; for 5 it shows that
        // no backup was made.
        EXPECT_FALSE(fs::exists(folders[0] / "originals" / "surfaces.pck")) << code;
    }
}

// The standard library's operation names and the Win32 texts, the same on
// every build: a sharing violation (32) reads as one on Linux too.
TEST_F(Recovery, FileSystemFailuresReadAsTheSpecNamesThem) {
    const std::string kInUse = "The process cannot access the file because it is being used by another process";
    // Tells the two CreateFolder operations apart: the path of the backup folder ends in
    // "originals", while the recovery folder's does not.
    const auto ends = [](const std::wstring& path, const std::wstring& tail) {
        return path.size() >= tail.size() && path.compare(path.size() - tail.size(), tail.size(), tail) == 0;
    };
    // The step that fails in a pass. The first switch gives the error text expected for it, the
    // second picks the file operation to fail.
    enum class Failing { ArchiveSize, Space, RecoveryFolder, Copy, OriginalsFolder };
    for (const Failing failing :
         {Failing::ArchiveSize, Failing::Space, Failing::RecoveryFolder, Failing::Copy, Failing::OriginalsFolder}) {
        freshGame();
        damage("configs.pck");
        const std::wstring configs = platform::widePath(archive("configs.pck"));
        const std::string configsText = archive("configs.pck").string();
        // For the two steps with a fixed path the text includes the closing bracket. For the three
        // that involve the recovery folder it stops after the root, because the folder's full name
        // is not known in advance.
        std::string start;  // of the error text after the failure prefix
        switch (failing) {
            case Failing::ArchiveSize: start = "file_size: " + kInUse + " [" + configsText + "]"; break;
            case Failing::Space: start = "space: " + kInUse + " [" + root().string() + "]"; break;
            case Failing::RecoveryFolder: start = "create_directory: " + kInUse + " [" + root().string(); break;
            case Failing::Copy: start = "copy_file: " + kInUse + " [" + configsText + "] [" + root().string(); break;
            case Failing::OriginalsFolder: start = "create_directories: " + kInUse + " [" + root().string(); break;
        }
        SCOPED_TRACE(start);
        const Bytes damaged = readAllBytes(archive("configs.pck"));
        FaultGuard fault([&](platform::FileOp op, const std::wstring& path) {
            bool fails = false;
            switch (failing) {
                // Limited to the archive's own path, so size queries on other files still succeed.
                case Failing::ArchiveSize: fails = op == platform::FileOp::Size && path == configs; break;
                case Failing::Space: fails = op == platform::FileOp::Space; break;
                case Failing::RecoveryFolder:
                    fails = op == platform::FileOp::CreateFolder && !ends(path, L"originals");
                    break;
                case Failing::Copy: fails = op == platform::FileOp::Copy; break;
                case Failing::OriginalsFolder:
                    fails = op == platform::FileOp::CreateFolder && ends(path, L"originals");
                    break;
            }
            return fails ? static_cast<std::uint32_t>(platform::kErrorSharingViolation) : 0u;
        });
        LauncherService service = makeService();
        // This process check reports nothing as running, so the result depends on the injected
        // failure and not on the programs running on the test machine.
        outcome = recoverArchivesIfNeeded(service, nullptr, [](std::wstring_view) { return false; });
        EXPECT_FALSE(outcome.ok());
        // Finding the text at position 0 makes this a test of how the error begins: the failure
        // prefix, then "filesystem error: ", then the operation and its Win32 text.
        EXPECT_EQ(toUtf8(outcome.error).rfind(toUtf8(kFailurePrefix) + "filesystem error: " + start, 0), 0u)
            << toUtf8(outcome.error);
        EXPECT_EQ(readAllBytes(archive("configs.pck")), damaged);
    }
}

// The two archives use different table formats, 2 and 3, in one run. Both backups go into the same
// recovery folder, which is why at(0) is enough to find them.
TEST_F(Recovery, BothArchivesAreRebuiltAndInstalledTogether) {
    damage("configs.pck");
    writeLayeredArchive(archive("surfaces.pck"), 3,
                        {{{L"surfaces\\x.dds", bytesOf("x-ray")}}, {{L"surfaces\\y.dds", bytesOf("yankee")}}},
                        &interrupted);
    const Bytes surfaces = readAllBytes(archive("surfaces.pck"));
    LauncherService service = makeService();
    outcome = recoverArchivesIfNeeded(service, nullptr, isProcessRunning);
    ASSERT_TRUE(outcome.ok()) << toUtf8(outcome.error);
    expectBundleMembersIn(archive("configs.pck"), L"configs\\");
    expectBundleMembersIn(archive("surfaces.pck"), L"surfaces\\");
    EXPECT_EQ(contentsOf(archive("surfaces.pck")).at(L"surfaces\\x.dds"), bytesOf("x-ray"));
    EXPECT_EQ(readAllBytes(recoveryFolders(root()).at(0) / "originals" / "surfaces.pck"), surfaces);
}

// Two tables stand in the file, the later one listing `extra`, whose stored
// bytes may have been overwritten since.
TEST_F(Recovery, TheLaterOfTwoIntactTablesWinsUnlessAMemberOutsideTheBundleIsLost) {
    struct Case {
        const char* extra;
        // Overwrites the start of the stored bytes of `extra` while the table that lists it stays
        // intact, so the damage shows only when the member's data is read.
        bool corrupt;
        // Whether the rebuilt archive must come from the later table. Losing `extra` rules that
        // table out, unless the bundle carries the same member and so can supply good bytes for
        // it.
        bool laterChosen;
    };
    const Case cases[] = {
        {"configs\\extra.txt", false, true},
        {"configs\\extra.txt", true, false},
        {"configs\\vornela_defaults.ini", true, true},  // the bundle replaces it
    };
    const Bytes extraData(3000, 'e');
    for (const Case& c : cases) {
        for (int version : {2, 3}) {
            SCOPED_TRACE(std::string(c.extra) + (c.corrupt ? " corrupt v" : " v") + std::to_string(version));
            freshGame();

            PckBuilder first(version);
            first.member("configs\\a.txt", Bytes(2000, 'a'), true).build();
            Bytes file = first.image.flat();
            PckBuilder later(version);
            // The second layer begins where the first file ends, so the first table and tail stay
            // in place beneath it and both tables can be found in the finished file.
            later.dataPos = static_cast<std::int64_t>(file.size());
            // The later table lists a.txt by the first layer's record, so both tables point at the
            // same stored bytes. Whichever is chosen, a.txt must come back as its 2000 bytes.
            later.records.push_back(first.records[0]);
            // Read before member() is called: `extra` is the first member added, so its stored
            // bytes begin at this position.
            const std::int64_t extraAt = later.dataPos;
            later.member(c.extra, extraData, true).member("configs\\later.txt", bytesOf("later")).build();
            PckImage image = later.image;
            image.pieces.erase(image.pieces.begin());  // the header stays the first one's
            // Makes room for the second layer before its pieces are copied in. Their positions
            // count from the start of the file, so no offset is added.
            file.resize(static_cast<std::size_t>(image.length));
            for (const auto& [at, bytes] : image.pieces)
                std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(at));
            if (c.corrupt) std::fill_n(file.begin() + extraAt, 4, std::uint8_t{0xFF});  // no zlib header
            const Bytes cut = interruptedData(700);  // the start of a write after the last tail
            file.insert(file.end(), cut.begin(), cut.end());
            fs::create_directories(archive("configs.pck").parent_path());
            writeAllBytes(archive("configs.pck"), file);

            LauncherService service = makeService();
            outcome = recoverArchivesIfNeeded(service, nullptr, isProcessRunning);
            ASSERT_TRUE(outcome.ok()) << toUtf8(outcome.error);
            const auto contents = contentsOf(archive("configs.pck"));
            EXPECT_EQ(contents.at(L"configs\\a.txt"), Bytes(2000, 'a'));
            const std::wstring extra = fromUtf8(c.extra);
            const bool extraListed =
                std::any_of(contents.begin(), contents.end(), [&](const auto& m) { return m.first == extra; });
            EXPECT_EQ(contents.count(L"configs\\later.txt"), c.laterChosen ? 1u : 0u);
            // When the earlier table wins, `extra` must be missing altogether, not listed with
            // unreadable data. When the later one wins with damaged data, the check is left to
            // expectBundleMembersIn, which compares the MD5 of the bundle's bytes.
            if (!c.laterChosen) {
                EXPECT_FALSE(extraListed);
            } else if (!c.corrupt) {
                EXPECT_EQ(contents.at(extra), extraData);
            }
            expectBundleMembersIn(archive("configs.pck"), L"configs\\");
            }
    }
}

// Recovery has to come first because the update writes skills.txt into configs.pck. In the result
// the new file, the recovered b.txt and the bundle's members stand side by side.
TEST_F(Recovery, AnUpdateRunRecoversADamagedArchiveBeforeItWritesIntoIt) {
    TestHttpServer server;
    // Replaces the settings made by freshGame(), so the root and version 24 are given again; 24 is
    // a version for which recovery is not declined.
    settings = settingsWithServers(root(), {{1, L"Main", server.baseUrl()}}, 24);
    damage();
    publishFiles(server, "update25.list", {{L"configs/skills.txt", bytesOf("new skills")}});
    LauncherService service = makeService();

    outcome = runUpdate(service, {1, L"Main", server.baseUrl()}, 25, nullptr);
    ASSERT_TRUE(outcome.ok()) << toUtf8(outcome.error);
    const auto recovered = std::find(status.begin(), status.end(), kRecovered);
    ASSERT_NE(recovered, status.end());
    // Index 2 means that only the rebuilding and verifying lines come before it, so no status line
    // of the update itself was sent ahead of recovery.
    EXPECT_EQ(std::distance(status.begin(), recovered), 2);  // the first lines of the run
    const auto contents = contentsOf(archive("configs.pck"));
    EXPECT_EQ(contents.at(L"configs\\skills.txt"), bytesOf("new skills"));
    EXPECT_EQ(contents.at(L"configs\\b.txt"), bytesOf("bravo"));
    expectBundleMembersIn(archive("configs.pck"), L"configs\\");
}

// 128 MiB is 134217728 bytes. Adding 1000000 gives 135217728, and the second archive's 5 bytes
// make it 135217733. A file that cannot be measured throws instead of counting as zero.
TEST(RecoverySpace, IsTheDamagedSizesPlus128MiB) {
    TempDir dir;
    writeAllBytes(dir.path / "configs.pck", Bytes(1000000, 1));
    writeAllBytes(dir.path / "surfaces.pck", Bytes(5, 1));
    EXPECT_EQ(recoverySpaceNeeded({dir.file(L"configs.pck")}), 135217728u);
    EXPECT_EQ(recoverySpaceNeeded({dir.file(L"configs.pck"), dir.file(L"surfaces.pck")}), 135217733u);
    EXPECT_THROW(recoverySpaceNeeded({dir.file(L"missing.pck")}), platform::FileSystemError);
}

// Tails planted in a file of zeros at chosen positions with chosen table
// offsets; the scan reports exactly the valid ones.
TEST(TailScan, FindsEveryValidTailOnceIncludingAcrossChunkBoundaries) {
    // Neighbouring reads overlap by 287 bytes, one less than the 288 of a version 3 tail. A tail
    // that crosses the end of one read is therefore whole in the next, and the overlap must not
    // make it appear twice.
    constexpr std::int64_t kChunk = 4 << 20, kBuffer = kChunk + 287, kSpan = 0x4000000;
    struct Plant {
        std::int64_t at;
        int version;
        std::int64_t table;
        bool valid;
        bool zeroExtended = false;
    };
    const std::int64_t far = kSpan + 3 * kChunk;
    // The table offset must be at least 8 and lie before the tail by less than kSpan. At far +
    // 2000 the distance is 1, which passes; at far + 3000 it is exactly 67108864, which is
    // refused; at far + 4000 it is 67108863, which passes. The rows are in file order, and the
    // comparison below relies on that.
    const Plant plants[] = {
        {1000, 2, 7, false},
        {2000, 3, 8, true},
        {kBuffer - 280, 2, 100, true},   // last position the first buffer tests
        {kBuffer + 3000, 3, 100, true},
        {kChunk + kBuffer - 284, 3, 100, true},  // straddles the second boundary
        {2 * kChunk + kBuffer - 100, 2, 100, true},
        {far, 2, far, false},
        {far + 1000, 3, far + 1001, false},
        {far + 2000, 2, far + 1999, true},
        {far + 3000, 3, far + 3000 - kSpan, false},
        {far + 4000, 2, far + 4000 - kSpan + 1, true},
        {far + 5000, 3, 500, false, true},  // v3 offset masked without sign extension
    };
    TempDir dir;
    const std::wstring path = dir.file(L"configs.pck");
    {
        // Opened without sharing, so the enclosing block matters: it closes the handle before
        // scanPckTails opens the same path.
        platform::File file = platform::openFile(path, {platform::FileAccess::ReadWrite, platform::kShareNone,
                                                        platform::FileCreate::CreateAlways, platform::kHintNone});
        ASSERT_TRUE(file.isOpen());
        ASSERT_TRUE(platform::setFileSize(file, static_cast<std::uint64_t>(far + kChunk)));
        for (const Plant& p : plants) {
            const Bytes tail = PckBuilder::tailBytes(p.version, kKey1, static_cast<std::uint64_t>(p.table), 1,
                                                     p.zeroExtended);
            ASSERT_TRUE(platform::writeAt(file, static_cast<std::uint64_t>(p.at), tail.data(), tail.size()));
        }
    }
    std::vector<std::pair<std::int32_t, std::int32_t>> progress;
    const auto found = scanPckTails(
        path, kKey1, [&](std::int32_t d, std::int32_t t) { progress.emplace_back(d, t); }, nullptr);
    std::vector<std::tuple<std::int64_t, std::int64_t, std::int32_t>> got, expected;
    for (const TailCandidate& c : found) got.emplace_back(c.tableOffset, c.snapshotLength, c.version);
    // A snapshot runs up to the end of its tail, 280 bytes for version 2 and 288 for version 3.
    // The tail at 2000 gives 2288. Comparing whole vectors also catches duplicates and a wrong
    // order.
    for (const Plant& p : plants)
        if (p.valid) expected.emplace_back(p.table, p.at + (p.version == 2 ? 280 : 288), p.version);
    EXPECT_EQ(got, expected);
    ASSERT_FALSE(progress.empty());
    // The scan finishes at 20 of 100, which leaves the rest of the scale to the later stages of
    // recovery.
    EXPECT_EQ(progress.back(), std::make_pair(20, 100));
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));

    // A v3 tail across the first boundary, which the first buffer tests but cannot hold whole.
    const std::wstring single = dir.file(L"single.pck");
    {
        platform::File file = platform::openFile(single, {platform::FileAccess::ReadWrite, platform::kShareNone,
                                                          platform::FileCreate::CreateAlways, platform::kHintNone});
        ASSERT_TRUE(platform::setFileSize(file, static_cast<std::uint64_t>(2 * kChunk)));
        const Bytes tail = PckBuilder::tailBytes(3, kKey1, 100, 1);
        ASSERT_TRUE(platform::writeAt(file, static_cast<std::uint64_t>(kBuffer - 279), tail.data(), tail.size()));
    }
    const auto one = scanPckTails(single, kKey1, nullptr, nullptr);
    ASSERT_EQ(one.size(), 1u);
    // The tail starts at 4194312 and ends at 4194600, 9 bytes past the end of the first buffer.
    EXPECT_EQ(one[0].snapshotLength, kBuffer - 279 + 288);
}

TEST(TailScan, ShortAndMissingFiles) {
    TempDir dir;
    writeAllBytes(dir.path / "empty.pck", {});
    std::vector<std::pair<std::int32_t, std::int32_t>> progress;
    EXPECT_TRUE(scanPckTails(dir.file(L"empty.pck"), kKey1,
                             [&](std::int32_t d, std::int32_t t) { progress.emplace_back(d, t); }, nullptr)
                    .empty());
    // An empty file has nothing to read, yet the scan's closing progress value is still reported,
    // once.
    EXPECT_EQ(progress, (std::vector<std::pair<std::int32_t, std::int32_t>>{{20, 100}}));
    // A tail that is the whole file is still seen.
    Bytes justTail(16, 0);
    const Bytes tail = PckBuilder::tailBytes(2, kKey1, 8, 0);
    justTail.insert(justTail.end(), tail.begin(), tail.end());
    writeAllBytes(dir.path / "tiny.pck", justTail);
    EXPECT_EQ(scanPckTails(dir.file(L"tiny.pck"), kKey1, nullptr, nullptr).size(), 1u);
    EXPECT_EQ(errorOf([&] { scanPckTails(dir.file(L"missing.pck"), kKey1, nullptr, nullptr); }),
              "cannot read damaged PCK archive");
    // The flag is already set when the scan starts, so even a file this small must be refused
    // instead of being read to the end.
    CancelFlag cancelled{true};
    EXPECT_EQ(errorOf([&] { scanPckTails(dir.file(L"tiny.pck"), kKey1, nullptr, &cancelled); }),
              "operation cancelled");
}

TEST(RebuildAndInstall, ExistingOutputsAndBackupsStopBeforeAnythingMoves) {
    TempDir dir;
    const Bytes damagedBytes = bytesOf("damaged archive bytes"), rebuiltBytes = bytesOf("rebuilt");
    for (const wchar_t* name : {L"configs.pck", L"surfaces.pck"}) {
        writeAllBytes(dir.path / name, damagedBytes);
        fs::create_directories(dir.path / "r");
        writeAllBytes(dir.path / "r" / name, rebuiltBytes);
    }
    EXPECT_EQ(errorOf([&] {
                  // The 21 is the length of damagedBytes, which is plain text with no table in it.
                  // The error must therefore be about the existing output, which has to be noticed
                  // before the archive is parsed.
                  rebuildArchive(dir.file(L"configs.pck"), dir.file(L"r/configs.pck"), TailCandidate{8, 21, 2}, kKey1,
                                 nullptr);
              }),
              "PCK recovery output already exists");
    EXPECT_EQ(readAllBytes(dir.path / "r" / "configs.pck"), rebuiltBytes);

    fs::create_directories(dir.path / "originals");
    // Only the second pair has a backup in the way. An install that checked each pair just before
    // moving it would already have replaced configs.pck by then.
    writeAllBytes(dir.path / "originals" / "surfaces.pck", bytesOf("earlier backup"));
    const std::vector<std::pair<std::wstring, std::wstring>> pairs = {
        {dir.file(L"configs.pck"), dir.file(L"r/configs.pck")},
        {dir.file(L"surfaces.pck"), dir.file(L"r/surfaces.pck")}};
    EXPECT_EQ(errorOf([&] { installRecoveredArchives(pairs, dir.file(L"originals")); }),
              "PCK recovery backup already exists");
    for (const wchar_t* name : {L"configs.pck", L"surfaces.pck"}) {
        EXPECT_EQ(readAllBytes(dir.path / name), damagedBytes);
        EXPECT_EQ(readAllBytes(dir.path / "r" / name), rebuiltBytes);
    }
    // No backup of the first archive exists either, which shows that the backup names of both
    // pairs were checked before the first move.
    EXPECT_FALSE(fs::exists(dir.path / "originals" / "configs.pck"));
}

}  // namespace
