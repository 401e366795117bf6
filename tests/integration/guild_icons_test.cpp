// The guild icon update against the local test server: when it downloads,
// where it writes, what it records, and what it leaves alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/text.h"
#include "guild/guild_icons.h"
#include "guild/png_to_dds.h"
#include "pck/pck_archive.h"
#include "platform/files.h"
#include "platform/std_filesystem.h"
#include "support/client_fixture.h"
#include "support/fault_guard.h"
#include "support/png_writer.h"

namespace {

namespace fs = std::filesystem;

// Builds a small picture with fixed contents: 5 x 3 pixels with four samples each give 60 samples.
// Taking i * 13 modulo 256 keeps each one within a byte, so sample 19 is 247 and sample 20 wraps
// from 260 to 4. The same bytes on each call let the tests compare the installed texture with
// their own pngToDds(png).
Bytes somePng() {
    PngPicture p;
    p.width = 5;
    p.height = 3;
    for (int i = 0; i < 5 * 3 * 4; ++i) p.samples.push_back(static_cast<std::uint16_t>(i * 13 % 256));
    return encodePng(p);
}

// GoogleTest builds a new fixture for each test, so the server, the game folder, the settings and
// the captured messages are not shared between tests. Within one test they do accumulate, which is
// why looping tests clear status and compare request counts with a value taken beforehand.
class GuildIcons : public ::testing::Test {
protected:
    // The members declared at the end of the class are already constructed when this body runs, so
    // game.path and server.url can be used here. The settings are saved as well as kept in memory
    // because storedVersion() reads them back from disk.
    GuildIcons() {
        settings = loadSettings(platform::widePath(game.path));
        settings.Debug = true;
        settings.VersionUrl = server.url("/klan/version.txt");
        settings.ListUrl = server.url("/klan/iconlist_guild.txt");
        settings.ImageUrl = server.url("/klan/iconlist_guild.png");
        saveSettings(settings);
    }

    // Puts a complete set on the server and remembers the list in the fixture, so tests can
    // compare it with what was installed. The version text is served exactly as given, so a test
    // can add a line ending or use text without a number. Calling it again replaces all three
    // bodies.
    void publish(const std::string& version, const Bytes& listBytes = bytesOf("1 guild one\r\n2 guild two\r\n")) {
        list = listBytes;
        server.put("/klan/iconlist_guild.txt", list);
        server.put("/klan/iconlist_guild.png", png);
        server.put("/klan/version.txt", bytesOf(version));
    }

    // Performs one update run with the fixture's current settings and reduces its result to
    // success or failure. Status lines and log lines go to separate vectors, and neither is
    // cleared here, so a test that runs twice must clear them itself if it looks at whole
    // sequences.
    bool sync(const CancelFlag* cancel = nullptr) {
        LauncherService service(
            settings, [this](const std::wstring& s) { status.push_back(s); }, nullptr,
            [this](const std::wstring& s) {
                log.push_back(s);
                // Called from inside the run, which lets a test change something at the moment a
                // particular line is logged.
                if (onLog) onLog(s);
            });
        return updateGuildIcons(service, cancel).ok();
    }

    // Reads the settings from disk again, not from the settings member, so it shows what was
    // really saved.
    std::int32_t storedVersion() const { return loadSettings(platform::widePath(game.path)).GuildIconVer; }
    fs::path element() const { return game.path / "element"; }
    fs::path archive() const { return element() / "surfaces.pck"; }
    fs::path looseList() const { return element() / "surfaces" / "iconset" / "iconlist_guild.txt"; }
    fs::path looseTexture() const { return element() / "surfaces" / "iconset" / "iconlist_guild.dds"; }
    // Matches only the beginning of a line: rfind with position 0 cannot find a match further in.
    // The performance lines continue with text the tests do not fix.
    bool logHas(const std::wstring& start) const {
        return std::any_of(log.begin(), log.end(), [&](const std::wstring& l) { return l.rfind(start, 0) == 0; });
    }
    // The archive starts with one unrelated member and no guild icons, so a test can check that an
    // update keeps what was already there.
    void makeSurfaces() { makeArchive(archive(), {{L"surfaces\\maps\\map01.dds", bytesOf("map")}}); }
    // The old contents are plain markers that differ from what publish() serves, so an overwritten
    // file is easy to tell from an untouched one.
    void makeLooseSet() {
        fs::create_directories(looseList().parent_path());
        writeAllBytes(looseList(), bytesOf("old list"));
        writeAllBytes(looseTexture(), bytesOf("old texture"));
    }
    // Changes the version both in memory and on disk, so that the two agree before a run.
    void setLocalVersion(std::int32_t v) {
        settings.GuildIconVer = v;
        saveSettings(settings);
    }

    TestHttpServer server;
    TempDir game;
    LauncherSettings settings;
    Bytes list, png = somePng();
    std::vector<std::wstring> status, log;
    std::function<void(const std::wstring&)> onLog;
};

TEST_F(GuildIcons, NewerSetGoesIntoTheArchiveWithOneTableSave) {
    makeSurfaces();
    publish("12\r\n");
    // The file layer does not name the file a write goes to, so the run's
    // writes are compared with what two members, one table save and one
    // launcher.ini save write, measured apart.
    auto countWrites = [](const std::function<void()>& action) {
        // The callback sees each file operation while the guard is alive and returns 0, which lets
        // the operation proceed. The guard ends with this lambda, so only writes made by the
        // action are counted.
        int writes = 0;
        FaultGuard count([&](platform::FileOp op, const std::wstring&) {
            writes += op == platform::FileOp::Write ? 1 : 0;
            return 0u;
        });
        action();
        return writes;
    };
    // The reference is copied before the run, so both start from the same archive, and outside
    // countWrites, so the copy itself is not counted.
    const fs::path reference = game.path / "reference.pck";
    fs::copy_file(archive(), reference);
    // Two members followed by a single table save, plus one settings save. A run that saved the
    // table after each member would make more writes than this and fail the comparison.
    const int expectedWrites =
        countWrites([&] {
            auto copy = openPckArchive(platform::widePath(reference), settings.Key1, settings.Key2, true);
            copy->putEntry(kGuildListMember, list);
            copy->putEntry(kGuildTextureMember, pngToDds(png));
            copy->saveFileTable(false);
        }) +
        countWrites([&] { saveSettings(settings); });

    bool ok = false;
    const int writes = countWrites([&] { ok = sync(); });
    ASSERT_TRUE(ok);
    EXPECT_EQ(status, (std::vector<std::wstring>{
                          L"Проверяю обновление иконок кланов...",
                          L"Версия иконок кланов: локальная 0, серверная 12",
                          L"Загружаю иконки кланов версии 12...",
                          L"Иконки кланов записаны в surfaces.pck: surfaces\\iconset\\iconlist_guild.txt/.dds",
                          L"Иконки кланов обновлены до версии 12",
                      }));
    EXPECT_EQ(writes, expectedWrites);
    EXPECT_EQ(archiveMember(archive(), L"surfaces\\iconset\\iconlist_guild.txt"), list);
    EXPECT_EQ(archiveMember(archive(), L"surfaces\\iconset\\iconlist_guild.dds"), pngToDds(png));
    EXPECT_EQ(archiveMember(archive(), L"surfaces\\maps\\map01.dds"), bytesOf("map"));
    // With an archive present, the icons must not also be written as loose files.
    EXPECT_FALSE(fs::exists(looseList()));
    EXPECT_EQ(storedVersion(), 12);
    for (const wchar_t* line : {L"[GUILD PERF] version request: ", L"[GUILD PERF] parallel downloads wait: ",
                                L"[GUILD PERF] PNG->DDS: ", L"[GUILD PERF] PCK open/index: ",
                                L"[GUILD PERF] PCK write/save: ", L"[GUILD PERF] total: "})
        EXPECT_TRUE(logHas(line)) << toUtf8(line);

    // Three requests, each past any cache.
    const auto requests = server.requests();
    // An assertion that stops the test, because the lines below index three elements.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].target.rfind("/klan/version.txt?_vornela_nc=", 0), 0u);
    // The two downloads run in parallel, so their order is not fixed and the targets are sorted
    // before comparing. The first 25 characters cover the path and the question mark, leaving out
    // the changing query value.
    std::vector<std::string> files{requests[1].target.substr(0, 25), requests[2].target.substr(0, 25)};
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"/klan/iconlist_guild.png?", "/klan/iconlist_guild.txt?"}));

    // Current now: the next run stops after the version request.
    status.clear();
    // The server's request list keeps growing, so the three earlier requests plus one for the
    // version make four.
    ASSERT_TRUE(sync());
    EXPECT_EQ(server.requests().size(), 4u);
}

TEST_F(GuildIcons, CurrentVersionWithFilesPresentMakesOneRequestAndTouchesNothing) {
    for (const bool withArchive : {true, false}) {
        SCOPED_TRACE(withArchive ? "archive" : "loose files");
        // Without this the archive from the first pass would still exist in the second, which is
        // meant to find loose files only.
        fs::remove_all(element());
        if (withArchive) makeSurfaces(); else makeLooseSet();
        setLocalVersion(12);
        publish("12");
        const auto before = server.requests().size();
        const fs::path watched = withArchive ? archive() : looseTexture();
        const auto mtime = fs::last_write_time(watched);
        const Bytes content = readAllBytes(watched);
        std::vector<std::wstring> opened;
        {
            // The time and contents are read before the guard starts, and the contents are read
            // again after it ends, so the test's own file access does not end up in the opened
            // list.
            FaultGuard record([&](platform::FileOp op, const std::wstring& path) {
                if (op == platform::FileOp::Open) opened.push_back(path);
                return 0u;
            });
            status.clear();
            log.clear();
            ASSERT_TRUE(sync());
        }
        EXPECT_EQ(server.requests().size(), before + 1);
        // The message is evaluated only when the check fails, so front() is not called on an empty
        // vector.
        EXPECT_TRUE(opened.empty()) << toUtf8(opened.front());
        EXPECT_EQ(fs::last_write_time(watched), mtime);
        EXPECT_EQ(readAllBytes(watched), content);
        EXPECT_EQ(status.back(), L"Версия иконок кланов: локальная 12, серверная 12");
        EXPECT_TRUE(logHas(L"[GUILD] fast path: version is current; surfaces.pck scan skipped"));
    }
}

// Local and server versions are both 12, which would normally end the run after the version
// request. The picture left in the game folder is what makes the run install again.
TEST_F(GuildIcons, LeftoverPictureForcesAReinstallAndIsDeleted) {
    makeSurfaces();
    setLocalVersion(12);
    publish("12");
    writeAllBytes(game.path / "iconlist_guild.png", bytesOf("left behind"));
    writeAllBytes(game.path / "iconlist_guild.txt", bytesOf("left behind"));
    ASSERT_TRUE(sync());
    EXPECT_NE(std::find(status.begin(), status.end(),
                        L"Иконки кланов имеют актуальную версию, но отсутствуют в клиенте — восстанавливаю..."),
              status.end());
    EXPECT_EQ(archiveMember(archive(), kGuildTextureMember), pngToDds(png));
    EXPECT_FALSE(fs::exists(game.path / "iconlist_guild.png"));
    EXPECT_FALSE(fs::exists(game.path / "iconlist_guild.txt"));
    EXPECT_EQ(storedVersion(), 12);
}

// The local version 13 is above the server's 12 and counts as current, so only the missing files
// cause the install. Afterwards the stored number goes down to 12, matching the set actually
// installed.
TEST_F(GuildIcons, MissingFilesAreReinstalledLooseAndTheServersVersionRecorded) {
    setLocalVersion(13);
    publish("12");
    ASSERT_TRUE(sync());
    EXPECT_NE(std::find(status.begin(), status.end(),
                        L"Иконки кланов имеют актуальную версию, но отсутствуют в клиенте — восстанавливаю..."),
              status.end());
    EXPECT_NE(std::find(status.begin(), status.end(),
                        L"surfaces.pck не найден — иконки кланов записаны в element\\surfaces\\iconset"),
              status.end());
    EXPECT_EQ(readAllBytes(looseList()), list);
    EXPECT_EQ(readAllBytes(looseTexture()), pngToDds(png));
    EXPECT_FALSE(fs::exists(archive()));
    EXPECT_EQ(status.back(), L"Иконки кланов обновлены до версии 12");
    EXPECT_EQ(storedVersion(), 12);
}

// Each row changes the settings, then states the result, the last status line and how many
// requests the run may add. Being switched off, or having AutoUpdate=0, counts as success; a
// missing address is a failure.
TEST_F(GuildIcons, SwitchesAndSettingsThatStopItEarly) {
    struct Case {
        const char* name;
        std::function<void(LauncherSettings&)> change;
        bool filesPresent;
        bool result;
        std::wstring lastLine;
        std::size_t requests;
    };
    const std::wstring url = server.url("/klan/version.txt");
    const Case cases[] = {
        {"disabled", [](LauncherSettings& s) { s.Enabled = false; }, false, true,
         L"Иконки кланов отключены в launcher.ini", 0},
        {"no version URL", [](LauncherSettings& s) { s.VersionUrl.clear(); }, false, false,
         L"VersionUrl для иконок кланов не указан", 0},
        {"AutoUpdate=0, newer version", [](LauncherSettings& s) { s.AutoUpdate = false; }, true, true,
         L"Доступна новая версия иконок кланов, но AutoUpdate=0", 1},
        {"AutoUpdate=0, files missing", [](LauncherSettings& s) { s.AutoUpdate = false; s.GuildIconVer = 12; },
         false, true, L"Файлы иконок кланов отсутствуют, но AutoUpdate=0", 1},
        {"no image URL", [](LauncherSettings& s) { s.ImageUrl.clear(); }, true, false,
         L"ListUrl или ImageUrl для иконок кланов не указаны", 1},
        {"no list URL", [](LauncherSettings& s) { s.ListUrl.clear(); }, true, false,
         L"ListUrl или ImageUrl для иконок кланов не указаны", 1},
    };
    publish("12");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(element());
        if (c.filesPresent) makeLooseSet();
        // Each change is made in memory only and undone at the end of the pass, so rows do not
        // affect one another. The row that sets GuildIconVer to 12 does so to match the server and
        // reach the missing-files case; the final check shows that this 12 was not saved.
        const LauncherSettings saved = settings;
        c.change(settings);
        status.clear();
        const auto before = server.requests().size();
        EXPECT_EQ(sync(), c.result);
        ASSERT_FALSE(status.empty());
        EXPECT_EQ(status.back(), c.lastLine);
        EXPECT_EQ(server.requests().size(), before + c.requests);
        EXPECT_FALSE(fs::exists(archive()));
        if (c.filesPresent) EXPECT_EQ(readAllBytes(looseList()), bytesOf("old list"));
        else EXPECT_FALSE(fs::exists(looseList()));
        settings = saved;
    }
    EXPECT_EQ(storedVersion(), 0);
}

// Each case breaks one part of the published set, and the run must fail without altering the
// archive or the stored version.
TEST_F(GuildIcons, FailuresLeaveTheOldSetAndVersion) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::wstring lastLine;
    };
    const std::wstring prefix = L"Не удалось обновить иконки кланов: ";
    const Case cases[] = {
        {"empty list", [this] { publish("12", {}); }, prefix + L"guild icon list is empty"},
        {"picture missing", [this] { publish("12"); server.fault("/klan/iconlist_guild.png", "status 404"); },
         prefix + L"HTTP status 404"},
        {"list cut short", [this] { publish("12"); server.fault("/klan/iconlist_guild.txt", "reset 5"); },
         L""},  // the transport's own wording differs by system
        {"not a picture", [this] { publish("12"); server.put("/klan/iconlist_guild.png", bytesOf("<html>")); },
         prefix + L"cannot decode guild icon PNG"},
        {"no number", [this] { publish("the newest set"); },
         L"Не удалось разобрать версию иконок кланов из " + server.url("/klan/version.txt")},
        {"version server down", [this] { publish("12"); server.fault("/klan/version.txt", "status 500"); },
         prefix + L"HTTP status 500"},
    };
    makeSurfaces();
    // Taken once for all cases, so a change made by any of them shows up in the byte comparison.
    const Bytes archiveBefore = readAllBytes(archive());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.fault("/klan/iconlist_guild.png", "");
        server.fault("/klan/iconlist_guild.txt", "");
        server.fault("/klan/version.txt", "");
        // Arranging a case publishes a fresh set first, which also replaces a body spoiled by an
        // earlier case.
        c.arrange();
        status.clear();
        EXPECT_FALSE(sync());
        ASSERT_FALSE(status.empty());
        // A case that gives no exact line is checked only for the common failure prefix.
        if (c.lastLine.empty()) EXPECT_EQ(status.back().rfind(prefix, 0), 0u) << toUtf8(status.back());
        else EXPECT_EQ(status.back(), c.lastLine);
        EXPECT_EQ(readAllBytes(archive()), archiveBefore);
    }
    EXPECT_EQ(storedVersion(), 0);
}

TEST_F(GuildIcons, CancelledAfterTheDownloadsWritesNothing) {
    makeSurfaces();
    publish("12");
    const Bytes archiveBefore = readAllBytes(archive());
    CancelFlag cancel{false};
    // The wait is logged once both bodies are in, just before the flag is read.
    onLog = [&](const std::wstring& line) {
        // Sets the flag from within the run, after the third request but before anything is
        // written. The last status line stays the download message, so cancelling reports failure
        // without adding an error line.
        if (line.rfind(L"[GUILD PERF] parallel downloads wait: ", 0) == 0) cancel = true;
    };
    EXPECT_FALSE(sync(&cancel));
    EXPECT_EQ(status.back(), L"Загружаю иконки кланов версии 12...");
    EXPECT_EQ(server.requests().size(), 3u);
    EXPECT_EQ(readAllBytes(archive()), archiveBefore);
    EXPECT_EQ(storedVersion(), 0);
}

TEST_F(GuildIcons, VersionIsRecordedOnlyOnceBothFilesAreInPlace) {
    publish("12");
    // The archive: the texture's data cannot be written (the run's second
    // write; the list's data was the first).
    makeSurfaces();
    int writes = 0;
    {
        FaultGuard full([&](platform::FileOp op, const std::wstring&) {
            // The counter advances only for writes, because the operation is tested first. Write 1
            // gets 0 and proceeds, write 2 gets a nonzero code and fails, and later writes get 0
            // again.
            return op == platform::FileOp::Write && ++writes == 2 ? 112u : 0u;
        });
        EXPECT_FALSE(sync());
    }
    EXPECT_EQ(status.back().rfind(L"Не удалось обновить иконки кланов: ", 0), 0u);
    EXPECT_EQ(storedVersion(), 0);

    // Loose files: the texture cannot replace its old copy.
    fs::remove_all(element());
    makeLooseSet();
    fs::remove(looseList());
    {
        FaultGuard locked([&](platform::FileOp op, const std::wstring& path) {
            // Only moves whose path names the texture are refused; a move of the list still
            // succeeds. The set may then be half replaced, so the version must stay at 0 for a
            // later run to install it again.
            return op == platform::FileOp::Move && path.find(L"iconlist_guild.dds") != std::wstring::npos ? 32u : 0u;
        });
        EXPECT_FALSE(sync());
    }
    EXPECT_EQ(status.back(), L"Не удалось обновить иконки кланов: cannot write loose guild icon files");
    EXPECT_EQ(readAllBytes(looseTexture()), bytesOf("old texture"));
    EXPECT_EQ(storedVersion(), 0);
}

}  // namespace
