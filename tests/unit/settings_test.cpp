/*
 * Checks how launcher.ini is read, normalised, saved and backed up. Scenarios that touch the disk
 * put raw bytes into a fresh TempDir, run loadSettings, then compare the returned settings, the
 * SettingsNotice and the bytes now on disk. A load without an explicit mode rewrites the file, so
 * the input text is gone once loadIni returns. Disk faults come from a FaultGuard hook that stays
 * in force until its scope ends, so each guard lives in a block or loop body that closes before
 * the normal load or save that follows. The later helpers serve the tests on unreadable files and
 * their copies.
 */
#include <gtest/gtest.h>

#include <regex>

#include "community.h"
#include "core/error.h"
#include "core/text.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/std_filesystem.h"
#include "settings/settings.h"
#include "support/error_of.h"
#include "support/fault_guard.h"
#include "support/temp_dir.h"

namespace {

// Reads raw bytes with no text conversion, so comparisons also cover line ends and encoding.
std::string iniText(const TempDir& dir) {
    const Bytes b = readAllBytes(dir.path / "launcher.ini");
    return std::string(b.begin(), b.end());
}

void writeIni(const TempDir& dir, const std::string& text) { writeAllBytes(dir.path / "launcher.ini", bytesOf(text)); }

// Goes through the default load mode, which writes the normalised file back: iniText called after
// this sees the rewritten file, not the text passed in.
LauncherSettings loadIni(const TempDir& dir, const std::string& text) {
    writeIni(dir, text);
    return loadSettings(platform::widePath(dir.path));
}

// Pins the whole file byte for byte: section and key order, CRLF ends, a blank line between
// sections and no byte-order mark. A new setting or a changed default has to be reflected in the
// expected text here.
TEST(Settings, MissingFileIsCreatedWithDefaultsInExactLayout) {
    TempDir dir;
    const LauncherSettings s = loadSettings(platform::widePath(dir.path));
    // The folder is made absolute on load, so later saves do not depend on the current directory.
    EXPECT_EQ(s.baseDir, platform::widePath(std::filesystem::absolute(dir.path)));
    EXPECT_EQ(s.gameExecutable, L"x64\\elementclient_64.exe");
    ASSERT_EQ(s.updateServers.size(), 2u);
    EXPECT_EQ(s.CurrentServer, 1);
    const std::string site = toUtf8(community::kSiteUrl);
    const std::string expected =
        "[Options]\r\nVersion=0\r\nLauncherVer=1\r\nGuildIconVer=0\r\nDebug=0\r\nKey1=3141592653\r\n"
        "Key2=1732050807\r\n\r\n[GuildIcons]\r\nEnabled=1\r\nAutoUpdate=1\r\nVersionUrl=" +
        toUtf8(community::kGuildVersionUrl) + "\r\nListUrl=" + toUtf8(community::kGuildListUrl) +
        "\r\nImageUrl=" + toUtf8(community::kGuildImageUrl) +
        "\r\n\r\n[UpdateServers]\r\nServerCount=2\r\nCurrentServer=1\r\nUpdateServerName_1=Vornela\r\n"
        "UpdateServerHost_1=" + toUtf8(community::kUpdateServer1) + "\r\nUpdateServerName_2=Vornela2\r\n"
        "UpdateServerHost_2=" + toUtf8(community::kUpdateServer2) + "\r\n\r\n[Links]\r\nSiteUrl=" + site +
        "\r\nCabinetUrl=" + toUtf8(community::kCabinetUrl) + "\r\nForumUrl=" + toUtf8(community::kForumUrl) +
        "\r\nSupportUrl=" + site + "\r\n";
    EXPECT_EQ(iniText(dir), expected);
}

// The byte D1 opens a two-byte UTF-8 sequence, but E5 is no continuation byte, so the file fails
// as UTF-8 and has to be read in the ANSI code page. The rewrite then stores the first letter as
// D0 A1, its UTF-8 form.
TEST(Settings, AnsiFileWithCyrillicNamesLoadsAndIsWrittenBackAsUtf8) {
    TempDir dir;
    // "Сервер" in Windows-1251.
    const LauncherSettings s = loadIni(dir,
        "[UpdateServers]\r\nServerCount=1\r\nUpdateServerName_1=\xD1\xE5\xF0\xE2\xE5\xF0\r\n"
        "UpdateServerHost_1=http://127.0.0.1/\r\n");
    ASSERT_EQ(s.updateServers.size(), 1u);
    EXPECT_EQ(s.updateServers[0].name, L"Сервер");
    EXPECT_NE(iniText(dir).find("UpdateServerName_1=\xD0\xA1\xD0\xB5\xD1\x80\xD0\xB2\xD0\xB5\xD1\x80\r\n"),
              std::string::npos);
}

// A value that does not parse as a whole or lies below its minimum gives the default, not a
// partial or clamped number: 15abc becomes 0, not 15. Version and GuildIconVer accept 0 and up;
// LauncherVer starts at 1, so a stored 0 comes back as 1.
TEST(Settings, IntegerValuesAndTheirFallbacks) {
    struct Case {
        const char* ini;
        std::int32_t version, launcherVer, guildIconVer;
    };
    // The rows also fix the line syntax. Names match in any case, keys above the first section are
    // ignored, and so are ; and # comments and lines without an equals sign. A lone CR ends a
    // line, a byte-order mark may even stand before a key further down, and the last duplicate
    // wins: 3 then 5 gives 5. 2147483648 is one past the largest int32.
    const Case cases[] = {
        {"[options]\nVERSION = 15\n", 15, 1, 0},
        {"[Options]\nVersion=15abc\n", 0, 1, 0},
        {"[Options]\nVersion=\n", 0, 1, 0},
        {"[Options]\nVersion=2147483648\n", 0, 1, 0},
        {"[Options]\nLauncherVer=0\nGuildIconVer=-3\n", 0, 1, 0},
        {"[Options]\nLauncherVer=7\nGuildIconVer=4\nVersion=-1\n", 0, 7, 4},
        {"Version=9\n[Options]\n; Version=8\n# Version=7\nVersion\n", 0, 1, 0},
        {"\xEF\xBB\xBF[Options]\rVersion=3\rVersion=5", 5, 1, 0},
        {"[Options]\r\n\xEF\xBB\xBF  Version=6\r\n", 6, 1, 0},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const LauncherSettings s = loadIni(dir, c.ini);
        EXPECT_EQ(s.Version, c.version) << c.ini;
        EXPECT_EQ(s.LauncherVer, c.launcherVer) << c.ini;
        EXPECT_EQ(s.GuildIconVer, c.guildIconVer) << c.ini;
    }
}

// A line is split at its first equals sign, so the rest of the address keeps its own, and the
// blank after c is trimmed. A flag is true for any non-zero number, here Debug=2, while text such
// as x leaves the default.
TEST(Settings, TextValuesKeepCaseAndEqualsSigns) {
    TempDir dir;
    const LauncherSettings s = loadIni(dir,
        "[LINKS]\nsiteurl = https://Example.ORG/?a=b=c \nForumUrl=\n[Options]\nDebug=2\nKey1=0x1F\n"
        "[GuildIcons]\nEnabled=0\nAutoUpdate=x\n");
    EXPECT_EQ(s.SiteUrl, L"https://Example.ORG/?a=b=c");
    EXPECT_EQ(s.ForumUrl, L"");  // present but empty stays empty
    // The missing SupportUrl falls back to the built-in site address, not to the SiteUrl this file
    // has just supplied.
    EXPECT_EQ(s.SupportUrl, community::kSiteUrl);
    EXPECT_TRUE(s.Debug);
    EXPECT_EQ(s.Key1, L"0x1F");
    EXPECT_FALSE(s.Enabled);
    EXPECT_TRUE(s.AutoUpdate);
}

// A server's number comes from its key and is not its index in updateServers. CurrentServer holds
// such a number, so code that picks a server must search by number.
TEST(Settings, ServerListRules) {
    TempDir dir;
    std::string ini = "[UpdateServers]\nServerCount=100\nCurrentServer=7\n";
    for (int n = 1; n <= 70; ++n)
        ini += "UpdateServerHost_" + std::to_string(n) + "=http://h" + std::to_string(n) + "/\n";
    // The second UpdateServerHost_2 overrides the one from the loop with an empty value, and a
    // server without a host is left out of the list.
    ini += "UpdateServerHost_2=\nUpdateServerName_1=First\n";
    const LauncherSettings s = loadIni(dir, ini);
    // ServerCount=100 is cut to 64, so hosts 65 to 70 are never taken; minus number 2 this leaves
    // 63.
    ASSERT_EQ(s.updateServers.size(), 63u);  // 1..64 without the emptied 2
    EXPECT_EQ(s.updateServers[0].name, L"First");
    EXPECT_EQ(s.updateServers[1].number, 3);
    // A server without a name gets one built from its number, so entry 1 is Patch_3 and not
    // Patch_2.
    EXPECT_EQ(s.updateServers[1].name, L"Patch_3");
    EXPECT_EQ(s.updateServers.back().number, 64);
    // Number 7 exists in this list and is kept. In the next case the list ends at 2, so the same 7
    // falls back to 1, and the file is corrected too.
    EXPECT_EQ(s.CurrentServer, 7);

    TempDir other;
    const LauncherSettings t = loadIni(other,
        "[UpdateServers]\nServerCount=2\nCurrentServer=7\nUpdateServerHost_1=http://a/\nUpdateServerHost_2=http://b/\n");
    EXPECT_EQ(t.CurrentServer, 1);
    EXPECT_NE(iniText(other).find("CurrentServer=1\r\n"), std::string::npos);

    TempDir none;
    // With no usable server the two built-in ones are used. The choice is reset along with the
    // list: CurrentServer=2 becomes 1 although the default list has a second entry.
    const LauncherSettings u = loadIni(none, "[UpdateServers]\nServerCount=-4\nCurrentServer=2\n");
    ASSERT_EQ(u.updateServers.size(), 2u);
    EXPECT_EQ(u.updateServers[1].name, L"Vornela2");
    EXPECT_EQ(u.CurrentServer, 1);
}

// ServerCount is written as the highest number, not as the number of entries. Servers 1 and 3 are
// two entries but must save as 3; with 2, the next load would stop before server 3 and lose the
// player's choice.
TEST(Settings, ServersWithGapsSurviveSaveAndReload) {
    TempDir dir;
    loadIni(dir,
        "[UpdateServers]\nServerCount=3\nCurrentServer=3\nUpdateServerName_1=One\nUpdateServerHost_1=http://one/\n"
        "UpdateServerName_3=Three\nUpdateServerHost_3=http://three/\n");
    EXPECT_NE(iniText(dir).find("ServerCount=3\r\n"), std::string::npos);
    const LauncherSettings again = loadSettings(platform::widePath(dir.path));
    ASSERT_EQ(again.updateServers.size(), 2u);
    EXPECT_EQ(again.updateServers[1].number, 3);
    EXPECT_EQ(again.updateServers[1].name, L"Three");
    EXPECT_EQ(again.updateServers[1].baseUrl, L"http://three/");
    EXPECT_EQ(again.CurrentServer, 3);
}

// A save builds a temporary file and then moves it over launcher.ini, so a failure at any of these
// steps must leave the old file whole. Failing to open the temporary has its own message; the
// later steps share one.
TEST(Settings, FailedSavesLeaveTheOldFile) {
    TempDir dir;
    LauncherSettings s = loadSettings(platform::widePath(dir.path));
    const std::string before = iniText(dir);
    const std::pair<platform::FileOp, const char*> failures[] = {
        {platform::FileOp::Open, "cannot create launcher.ini temporary file"},
        {platform::FileOp::Write, "cannot replace launcher.ini"},
        {platform::FileOp::Flush, "cannot replace launcher.ini"},
        {platform::FileOp::Move, "cannot replace launcher.ini"},
    };
    for (const auto& [op, text] : failures) {
        // The guard is rebuilt on each pass and gone after the loop, which lets the final save
        // succeed.
        FaultGuard fault(failEvery(op, platform::kErrorAccessDenied));
        EXPECT_EQ(errorOf([&] { saveClientVersion(s, 42); }), text);
        // The caller's struct must still hold the old number after a failed save, or the launcher
        // would believe in a version that a restart forgets.
        EXPECT_EQ(s.Version, 0);  // memory and disk agree
        EXPECT_EQ(errorOf([&] { saveGuildIconVersion(s, 42); }), text);
        EXPECT_EQ(s.GuildIconVer, 0);
    }
    EXPECT_EQ(iniText(dir), before);
    // A single entry means that failed saves also removed their temporary files.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), std::filesystem::directory_iterator()), 1);

    saveClientVersion(s, 42);
    EXPECT_EQ(loadSettings(platform::widePath(dir.path)).Version, 42);
}

// The version saved at the end of an update survives a scanner holding
// launcher.ini for a moment.
TEST(Settings, LauncherIniHeldForAMomentIsReplacedOnceReleased) {
    TempDir dir;
    LauncherSettings s = loadSettings(platform::widePath(dir.path));
    int attempts = 0;
    {
        // Only the move onto launcher.ini is disturbed. Attempts 1, 2 and 3 report a sharing
        // violation and the fourth goes through, so a count of 4 shows both that the save retried
        // and that it stopped once it had succeeded.
        FaultGuard fault([&](platform::FileOp op, const std::wstring& path) -> std::uint32_t {
            if (op != platform::FileOp::Move || path != s.iniPath) return 0;
            return ++attempts <= 3 ? platform::kErrorSharingViolation : 0u;
        });
        saveClientVersion(s, 42);
    }
    EXPECT_EQ(attempts, 4);
    EXPECT_EQ(loadSettings(platform::widePath(dir.path)).Version, 42);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), std::filesystem::directory_iterator()), 1);
}

// A directory of that name must not pass for a missing file, which would send the load on to
// writing defaults.
TEST(Settings, FolderInPlaceOfTheFileCannotBeRead) {
    TempDir dir;
    std::filesystem::create_directory(dir.path / "launcher.ini");
    EXPECT_EQ(errorOf([&] { loadSettings(platform::widePath(dir.path)); }), "cannot read launcher.ini");
}

// A link that points to itself can never be resolved, so asking whether the file exists fails
// instead of answering no. That failure has to surface as an exception and not be taken for a
// missing file.
TEST(Settings, FailingTypeQueryRaisesExists) {
    TempDir loop;
    std::error_code ec;
    // The overload with an error code does not throw, so a system that refuses symbolic links
    // skips the test.
    std::filesystem::create_symlink("launcher.ini", loop.path / "launcher.ini", ec);
    if (ec) GTEST_SKIP() << "no symbolic links here";
    try {
        loadSettings(platform::widePath(loop.path));
        FAIL() << "no error";
    } catch (const platform::FileSystemError& e) {
        EXPECT_NE(std::string(e.what()).find("exists"), std::string::npos) << e.what();
    }
}

// The names in the folder, sorted.
std::vector<std::string> namesIn(const TempDir& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path))
        names.push_back(entry.path().filename().string());
    // directory_iterator gives no fixed order, and the callers compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

// Returns the notice, as that is what the callers check first; pass loaded to get the settings as
// well.
SettingsNotice loadWithNotice(const TempDir& dir, SettingsLoad mode, LauncherSettings* loaded = nullptr) {
    SettingsNotice notice;
    LauncherSettings s = loadSettings(platform::widePath(dir.path), mode, &notice);
    if (loaded != nullptr) *loaded = s;
    return notice;
}

// Repeatable pseudo-random bytes: the same size and seed give the same data, so a test can call
// this again for its expected value. The unsigned state wraps at 32 bits and its top byte is used,
// because the low bits of such a generator repeat quickly. Seed 1 becomes 0x41C67EA6, so the first
// byte is 0x41.
Bytes noise(std::size_t size, std::uint32_t seed) {
    Bytes bytes(size);
    for (auto& b : bytes) b = static_cast<std::uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
    return bytes;
}

// What a player's editor makes of a file saved as "Unicode": UTF-16LE with
// its byte-order mark, which is neither UTF-8 nor text in the ANSI code page.
Bytes utf16File(const std::wstring& text) {
    Bytes bytes{0xFF, 0xFE};
    const Bytes body = toUtf16LeBytes(text);
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

// Each is read as the defaults: not one setting can be taken from it.
struct UnreadableCase {
    const char* what;
    Bytes bytes;
};

// The last case is plain ASCII and decodes well; it counts as unreadable because its keys belong
// to no section.
std::vector<UnreadableCase> unreadableCases() {
    return {
        {"random bytes", noise(700, 11)},
        {"UTF-16",
         utf16File(L"[Options]\r\nVersion=12\r\n[UpdateServers]\r\nServerCount=1\r\nUpdateServerHost_1=http://a/\r\n")},
        {"keys before any section", bytesOf("Version=12\r\nUpdateServerHost_1=http://a/\r\n")},
    };
}

// The order matters: the player's bytes must be in the copy before defaults replace the file. The
// notice names the copy without its folder, while backupPath is the full path.
TEST(Settings, AFileThatCannotBeReadIsKeptBeforeTheDefaultsAreWritten) {
    for (const UnreadableCase& c : unreadableCases()) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        writeAllBytes(dir.path / "launcher.ini", c.bytes);
        LauncherSettings s;
        const SettingsNotice notice = loadWithNotice(dir, SettingsLoad::WriteBack, &s);

        const std::string backup = platform::fsPath(notice.backupPath).filename().string();
        // regex_match covers the whole name, so a numbered suffix such as -2 would fail here; in a
        // fresh folder there is nothing to collide with.
        EXPECT_TRUE(std::regex_match(backup, std::regex(R"(launcher\.ini\.bad-20\d\d-\d\d-\d\d-\d{6})"))) << backup;
        EXPECT_EQ(platform::fsPath(notice.backupPath).parent_path(), std::filesystem::absolute(dir.path));
        EXPECT_EQ(readAllBytes(platform::fsPath(notice.backupPath)), c.bytes);
        EXPECT_EQ(notice.line, L"launcher.ini не удалось прочитать; копия сохранена как " + fromUtf8(backup) +
                                   L", настройки сброшены");
        EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"launcher.ini", backup}));
        TempDir fresh;
        // An in-memory load of an empty folder supplies the plain defaults. Comparing the
        // formatted text leaves out the folder paths, which differ between the two.
        EXPECT_EQ(formatSettings(s), formatSettings(loadSettings(platform::widePath(fresh.path), SettingsLoad::InMemory)));
        EXPECT_EQ(iniText(dir), toUtf8(formatSettings(s)));
    }
}

// The other side of the line drawn by unreadableCases: these files have keys under a section, or
// hold nothing but blanks. Bad numbers, unknown names and servers past the limit are put right
// silently, since a backup for each would clutter the folder.
TEST(Settings, AReadableFileIsNormalisedWithoutACopyOrAWord) {
    const std::pair<const char*, const char*> cases[] = {
        {"LauncherVer=0", "[Options]\r\nLauncherVer=0\r\nGuildIconVer=-3\r\n"},
        {"CurrentServer 7",
         "[UpdateServers]\r\nServerCount=2\r\nCurrentServer=7\r\nUpdateServerHost_1=http://a/\r\n"
         "UpdateServerHost_2=http://b/\r\n"},
        {"ServerCount 100",
         "[UpdateServers]\r\nServerCount=100\r\nUpdateServerHost_1=http://a/\r\nUpdateServerHost_65=http://z/\r\n"},
        {"unknown keys and sections", "[Options]\r\nVersion=4\r\nColour=blue\r\n[Mine]\r\nx=1\r\n; note\r\n"},
        {"an empty value", "[Options]\r\nVersion=\r\n"},
        {"values that are not numbers",
         "[Options]\r\nVersion=abc\r\nLauncherVer=5\r\nGuildIconVer=99999999999\r\n[UpdateServers]\r\n"
         "ServerCount=x\r\nUpdateServerHost_1=http://mine/\r\n"},
        {"a server key alone", "[UpdateServers]\r\nUpdateServerHost_1=http://a/\r\n"},
        {"empty", ""},
        {"blanks and a byte-order mark", "\xEF\xBB\xBF \r\n\t\r\n"},
    };
    for (const auto& [what, ini] : cases) {
        SCOPED_TRACE(what);
        TempDir dir;
        writeIni(dir, ini);
        LauncherSettings s;
        const SettingsNotice notice = loadWithNotice(dir, SettingsLoad::WriteBack, &s);
        EXPECT_EQ(notice.line, L"");
        EXPECT_EQ(notice.backupPath, L"");
        EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"launcher.ini"}));
        // The file must equal what the loaded settings format to, so memory and disk agree after a
        // repair.
        EXPECT_EQ(iniText(dir), toUtf8(formatSettings(s)));
    }
    TempDir missing;
    EXPECT_EQ(loadWithNotice(missing, SettingsLoad::WriteBack).line, L"");
    EXPECT_EQ(namesIn(missing), (std::vector<std::string>{"launcher.ini"}));
}

// Two folders get the same bytes, one loaded in each mode. The settings must match, while the
// in-memory folder keeps its original bytes and gains no copy, and the notice says that the file
// was left unchanged.
TEST(Settings, AnInMemoryLoadNormalisesAndWritesNothing) {
    struct Case {
        std::string what;
        Bytes bytes;
        std::wstring line;
    };
    std::vector<Case> cases;
    for (const UnreadableCase& c : unreadableCases()) {
        cases.push_back(
            {c.what, c.bytes, L"launcher.ini не удалось прочитать; файл не изменён, используются настройки по умолчанию"});
    }
    cases.push_back({"to be normalised",
                     bytesOf("[UpdateServers]\r\nServerCount=2\r\nCurrentServer=7\r\n"
                             "UpdateServerHost_1=http://a/\r\nUpdateServerHost_2=http://b/\r\n"),
                     L""});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir, copy;
        writeAllBytes(dir.path / "launcher.ini", c.bytes);
        writeAllBytes(copy.path / "launcher.ini", c.bytes);
        LauncherSettings inMemory, written;
        const SettingsNotice notice = loadWithNotice(dir, SettingsLoad::InMemory, &inMemory);
        loadWithNotice(copy, SettingsLoad::WriteBack, &written);

        EXPECT_EQ(notice.line, c.line);
        EXPECT_EQ(notice.backupPath, L"");
        EXPECT_EQ(readAllBytes(dir.path / "launcher.ini"), c.bytes);
        EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"launcher.ini"}));
        // The same settings as a load that writes them.
        EXPECT_EQ(formatSettings(inMemory), formatSettings(written));
        // The path is filled in even though nothing was written, so the settings still know their
        // file.
        EXPECT_EQ(inMemory.iniPath, platform::widePath(std::filesystem::absolute(dir.path) / "launcher.ini"));
    }
    TempDir missing;
    // A missing file gives the defaults with their two servers and is not created in this mode.
    EXPECT_EQ(loadSettings(platform::widePath(missing.path), SettingsLoad::InMemory).updateServers.size(), 2u);
    EXPECT_TRUE(namesIn(missing).empty());
}

// "launcher.ini.bad-" and the local time as the copy is named.
std::wstring backupStem(const TempDir& dir) {
    const platform::LocalTime t = platform::localTime();
    char name[64];
    // Each field is padded with zeros, so 04:05:06 becomes 040506 and names sort by time. The
    // result is 34 characters long, well within the buffer.
    std::snprintf(name, sizeof name, "launcher.ini.bad-%04d-%02d-%02d-%02d%02d%02d", t.year, t.month, t.day, t.hour,
                  t.minute, t.second);
    return platform::widePath(std::filesystem::absolute(dir.path) / name);
}

TEST(Settings, ALaterBadFileNeverOverwritesAnEarlierCopy) {
    TempDir dir;
    const Bytes earlier = bytesOf("an earlier copy");
    // Within one second the name is taken; tried again should the clock
    // turn over between the two.
    bool collided = false;
    // With the plain name and -2 both taken, the copy must become -3. If the second changes after
    // the stem is built, the copy gets a free name instead and the attempt is repeated; the
    // content checks hold either way.
    for (int attempt = 0; attempt < 5 && !collided; ++attempt) {
        const std::wstring stem = backupStem(dir);
        writeAllBytes(platform::fsPath(stem), earlier);
        writeAllBytes(platform::fsPath(stem + L"-2"), earlier);
        writeAllBytes(dir.path / "launcher.ini", noise(64, 1));
        const SettingsNotice notice = loadWithNotice(dir, SettingsLoad::WriteBack);
        collided = notice.backupPath == stem + L"-3";
        EXPECT_EQ(readAllBytes(platform::fsPath(notice.backupPath)), noise(64, 1));
        EXPECT_EQ(readAllBytes(platform::fsPath(stem)), earlier);
        EXPECT_EQ(readAllBytes(platform::fsPath(stem + L"-2")), earlier);
    }
    EXPECT_TRUE(collided);

    // Three bad files one after the other: three copies, each of its own.
    TempDir again;
    std::vector<std::wstring> copies;
    // Each load replaces the bad file with defaults, so it has to be spoiled again every time. The
    // final count of 4 is three copies plus launcher.ini.
    for (std::uint32_t seed = 1; seed <= 3; ++seed) {
        writeAllBytes(again.path / "launcher.ini", noise(100, seed));
        copies.push_back(loadWithNotice(again, SettingsLoad::WriteBack).backupPath);
    }
    for (std::uint32_t seed = 1; seed <= 3; ++seed)
        EXPECT_EQ(readAllBytes(platform::fsPath(copies[seed - 1])), noise(100, seed));
    EXPECT_EQ(namesIn(again).size(), 4u);
}

TEST(Settings, ACopyThatCannotBeMadeLeavesTheFileAlone) {
    for (const platform::FileOp op : {platform::FileOp::Open, platform::FileOp::Write, platform::FileOp::Flush}) {
        SCOPED_TRACE(static_cast<int>(op));
        TempDir dir;
        const Bytes bad = noise(300, 5);
        writeAllBytes(dir.path / "launcher.ini", bad);
        {
            // Writes and flushes name no path: those after the copy is opened are its own.
            bool copying = false;
            // The flag is updated before it is tested, so for Open the opening of the copy itself
            // fails. Reading launcher.ini opens a path without .bad- and passes. For Write, the
            // copy opens normally and the write after it reports a full disk.
            FaultGuard fault([op, &copying](platform::FileOp seen, const std::wstring& path) -> std::uint32_t {
                if (seen == platform::FileOp::Open) copying = path.find(L".bad-") != std::wstring::npos;
                return seen == op && copying ? platform::kErrorDiskFull : 0u;
            });
            EXPECT_EQ(errorOf([&] { loadSettings(platform::widePath(dir.path)); }), "cannot back up launcher.ini");
        }
        // Without a copy the load must give up before writing defaults, and the half-made copy
        // must be gone.
        EXPECT_EQ(readAllBytes(dir.path / "launcher.ini"), bad);
        EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"launcher.ini"}));
    }
}

// Works on the parsed map without a file. The fallback is returned for a missing key, and also by
// settingInt when the key exists but its text v is no number.
TEST(Settings, LookupsIgnoreNameCase) {
    SettingsMap map = parseSettingsBytes(bytesOf("[Sec]\nKey = v\n"));
    EXPECT_EQ(settingText(map, L"SEC", L"kEy", L"d"), L"v");
    EXPECT_EQ(settingText(map, L"sec", L"other", L"d"), L"d");
    EXPECT_EQ(settingInt(map, L"sec", L"key", -1), -1);
}

}  // namespace
