#include <gtest/gtest.h>

#include "community.h"
#include "core/error.h"
#include "core/text.h"
#include "platform/error.h"
#include "platform/std_filesystem.h"
#include "settings/settings.h"
#include "support/error_of.h"
#include "support/fault_guard.h"
#include "support/temp_dir.h"

namespace {

std::string iniText(const TempDir& dir) {
    const Bytes b = readAllBytes(dir.path / "launcher.ini");
    return std::string(b.begin(), b.end());
}

void writeIni(const TempDir& dir, const std::string& text) { writeAllBytes(dir.path / "launcher.ini", bytesOf(text)); }

LauncherSettings loadIni(const TempDir& dir, const std::string& text) {
    writeIni(dir, text);
    return loadSettings(platform::widePath(dir.path));
}

TEST(Settings, MissingFileIsCreatedWithDefaultsInExactLayout) {
    TempDir dir;
    const LauncherSettings s = loadSettings(platform::widePath(dir.path));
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

TEST(Settings, IntegerValuesAndTheirFallbacks) {
    struct Case {
        const char* ini;
        std::int32_t version, launcherVer, guildIconVer;
    };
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

TEST(Settings, TextValuesKeepCaseAndEqualsSigns) {
    TempDir dir;
    const LauncherSettings s = loadIni(dir,
        "[LINKS]\nsiteurl = https://Example.ORG/?a=b=c \nForumUrl=\n[Options]\nDebug=2\nKey1=0x1F\n"
        "[GuildIcons]\nEnabled=0\nAutoUpdate=x\n");
    EXPECT_EQ(s.SiteUrl, L"https://Example.ORG/?a=b=c");
    EXPECT_EQ(s.ForumUrl, L"");  // present but empty stays empty
    EXPECT_EQ(s.SupportUrl, community::kSiteUrl);
    EXPECT_TRUE(s.Debug);
    EXPECT_EQ(s.Key1, L"0x1F");
    EXPECT_FALSE(s.Enabled);
    EXPECT_TRUE(s.AutoUpdate);
}

TEST(Settings, ServerListRules) {
    TempDir dir;
    std::string ini = "[UpdateServers]\nServerCount=100\nCurrentServer=7\n";
    for (int n = 1; n <= 70; ++n)
        ini += "UpdateServerHost_" + std::to_string(n) + "=http://h" + std::to_string(n) + "/\n";
    ini += "UpdateServerHost_2=\nUpdateServerName_1=First\n";
    const LauncherSettings s = loadIni(dir, ini);
    ASSERT_EQ(s.updateServers.size(), 63u);  // 1..64 without the emptied 2
    EXPECT_EQ(s.updateServers[0].name, L"First");
    EXPECT_EQ(s.updateServers[1].number, 3);
    EXPECT_EQ(s.updateServers[1].name, L"Patch_3");
    EXPECT_EQ(s.updateServers.back().number, 64);
    EXPECT_EQ(s.CurrentServer, 7);

    TempDir other;
    const LauncherSettings t = loadIni(other,
        "[UpdateServers]\nServerCount=2\nCurrentServer=7\nUpdateServerHost_1=http://a/\nUpdateServerHost_2=http://b/\n");
    EXPECT_EQ(t.CurrentServer, 1);
    EXPECT_NE(iniText(other).find("CurrentServer=1\r\n"), std::string::npos);

    TempDir none;
    const LauncherSettings u = loadIni(none, "[UpdateServers]\nServerCount=-4\nCurrentServer=2\n");
    ASSERT_EQ(u.updateServers.size(), 2u);
    EXPECT_EQ(u.updateServers[1].name, L"Vornela2");
    EXPECT_EQ(u.CurrentServer, 1);
}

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
        FaultGuard fault(failEvery(op, platform::kErrorAccessDenied));
        EXPECT_EQ(errorOf([&] { saveClientVersion(s, 42); }), text);
        EXPECT_EQ(s.Version, 0);  // memory and disk agree
        EXPECT_EQ(errorOf([&] { saveGuildIconVersion(s, 42); }), text);
        EXPECT_EQ(s.GuildIconVer, 0);
    }
    EXPECT_EQ(iniText(dir), before);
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

TEST(Settings, FolderInPlaceOfTheFileCannotBeRead) {
    TempDir dir;
    std::filesystem::create_directory(dir.path / "launcher.ini");
    EXPECT_EQ(errorOf([&] { loadSettings(platform::widePath(dir.path)); }), "cannot read launcher.ini");
}

TEST(Settings, FailingTypeQueryRaisesExists) {
    TempDir loop;
    std::error_code ec;
    std::filesystem::create_symlink("launcher.ini", loop.path / "launcher.ini", ec);
    if (ec) GTEST_SKIP() << "no symbolic links here";
    try {
        loadSettings(platform::widePath(loop.path));
        FAIL() << "no error";
    } catch (const platform::FileSystemError& e) {
        EXPECT_NE(std::string(e.what()).find("exists"), std::string::npos) << e.what();
    }
}

TEST(Settings, LookupsIgnoreNameCase) {
    SettingsMap map = parseSettingsBytes(bytesOf("[Sec]\nKey = v\n"));
    EXPECT_EQ(settingText(map, L"SEC", L"kEy", L"d"), L"v");
    EXPECT_EQ(settingText(map, L"sec", L"other", L"d"), L"d");
    EXPECT_EQ(settingInt(map, L"sec", L"key", -1), -1);
}

}  // namespace
