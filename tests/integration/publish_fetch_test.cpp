// A mirror written by vornela-publish, served by a plain file server that
// percent-decodes request paths, and read back by the launcher's own engine.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "core/http.h"
#include "core/manifest.h"
#include "core/md5.h"
#include "core/text.h"
#include "core/update_list.h"
#include "platform/std_filesystem.h"
#include "publish.h"
#include "selfupdate/self_update.h"
#include "support/pck_image.h"
#include "support/fetched_bytes.h"
#include "support/pe_image.h"
#include "support/test_http_server.h"
#include "update/payload_fetch.h"

namespace {

namespace fs = std::filesystem;

// Builds a small client folder, publishes it as version 1, and reads it back over HTTP. The
// expected map is the yardstick throughout: it seeds the loose files, then decides which list
// entries, hashes, bytes and compression choices are accepted. The steps depend on each other,
// since the server hands out what publishClient wrote and every fetch goes through the one
// service.
TEST(PublishedMirror, TheEngineFetchesAndAcceptsEveryFile) {
    TempDir client, mirror, game;
    // Cyrillic names, a name whose Base64 holds "+", "/" and "=", a raw
    // payload, payloads raw because zlib would make them longer, and archive
    // members, one of them stored compressed.
    std::map<std::wstring, Bytes> expected = {
        {L"Данные\\Файл.txt", bytesOf("кириллица")},
        {L"øп\\readme.txt", bytesOf("plus, slash and padding")},
        {L"video\\intro.bik", pattern(5000, 3)},
        {L"x64\\elementclient_64.exe", pattern(20000, 9)},
        {L"empty.txt", {}},
        {L"data\\noise.bin", noise(4000)},
    };
    // Keys use the backslash form that the update lists carry. The slashes are turned first
    // because a backslash is an ordinary file name character outside Windows, and no subfolder
    // would come of it.
    for (const auto& [path, content] : expected) {
        std::wstring relative = path;
        std::replace(relative.begin(), relative.end(), L'\\', L'/');
        const fs::path file = client.path / platform::fsPath(relative);
        fs::create_directories(file.parent_path());
        writeAllBytes(file, content);
    }
    PckBuilder archive(2);
    // The second member's name goes in as GBK bytes, yet it is expected back below as the same
    // wide string, so publishing has to decode it.
    archive.member("configs\\skills.txt", pattern(3000, 1), true).member(gbk(L"configs\\Папка\\б.txt"), bytesOf("б"));
    archive.build();
    writeImage(client.file(L"configs.pck"), archive.image);
    // Added only after the loop above, so the members exist inside the archive and not as loose
    // files. configs.pck itself gets no entry: the lists must hold 6 loose files plus 2 members, 8
    // in all.
    expected[L"configs\\skills.txt"] = pattern(3000, 1);
    expected[L"configs\\Папка\\б.txt"] = bytesOf("б");
    const Bytes launcher = peImage({.size = 7000});
    // Kept beside "out" rather than in it or in the client folder, so it is neither a client file
    // nor already in the served folder.
    writeAllBytes(mirror.path / "Launcher.exe", launcher);

    PublishOptions options;
    options.clientDir = platform::widePath(client.path);
    options.mirrorDir = platform::widePath(mirror.path / "out");
    options.version = 1;
    options.launcherFile = platform::widePath(mirror.path / "Launcher.exe");
    options.launcherVersion = 7;
    // Differs from video\intro.bik in both slash and letter case, and must match it all the same.
    options.rawPatterns = {L"video/*.BIK"};
    std::vector<std::wstring> reports;
    publishClient(options, [&](const std::wstring& line) { reports.push_back(line); });
    // What zlib would make longer goes raw as well: these short texts, the
    // empty file and the noise.
    const std::set<std::wstring> rawByPattern = {L"video\\intro.bik"};
    // Only these may be reported; a file that is raw by pattern must stay out of the reports.
    const std::set<std::wstring> rawBySize = {L"Данные\\Файл.txt", L"øп\\readme.txt", L"empty.txt",
                                              L"data\\noise.bin", L"configs\\Папка\\б.txt"};
    std::set<std::wstring> reported;
    for (const std::wstring& line : reports) {
        const std::wstring prefix = L"published raw: ";
        ASSERT_EQ(line.compare(0, prefix.size(), prefix), 0) << toUtf8(line);
        // The path lies between the prefix and the suffix. For empty.txt the suffix starts at 24
        // and the prefix is 15 long, which leaves 9 characters.
        reported.insert(line.substr(prefix.size(), line.find(L" (zlib would make its ") - prefix.size()));
    }
    EXPECT_EQ(reported, rawBySize);

    TestHttpServer http;
    serveFolder(http, mirror.path / "out");
    LauncherSettings settings;
    settings.baseDir = platform::widePath(game.path);
    settings.Debug = true;
    const UpdateServer server{1, L"Mirror", http.baseUrl()};
    settings.updateServers = {server};
    std::vector<std::wstring> log;
    LauncherService service(
        settings, [](const std::wstring&) {}, nullptr, [&](const std::wstring& line) { log.push_back(line); });

    const ServerManifest manifest = service.fetchVersion(server, nullptr);
    EXPECT_EQ(manifest.version, 1);
    EXPECT_EQ(manifest.launcherVersion, 7);
    EXPECT_EQ(manifest.launcherMd5, LegacyFormat::md5Hex(launcher));
    EXPECT_EQ(fetchLauncherFile(service.session, server, manifest.launcherFile, nullptr), launcher);
    // The launcher it announces is the one a player's launcher takes.
    settings.LauncherVer = 6;
    // Stays 0 unless selfUpdate reaches the callback, which records the version instead of
    // starting a program.
    std::int32_t started = 0;
    EXPECT_TRUE(selfUpdate(service, server, manifest, nullptr,
                           [&](const std::wstring&, std::int32_t version, std::wstring&) {
                               started = version;
                               return true;
                           }).ok());
    EXPECT_EQ(started, 7);
    EXPECT_EQ(readAllBytes(game.path / "Launcher.update.exe"), launcher);

    const UpdateList all = parseUpdateList(getUrl(service.session, http.url("/md5files.list"), nullptr));
    const UpdateList step = fetchUpdateList(service.session, server, 1, nullptr);
    // These stop the test on a mismatch, because the loop indexes both lists with the same i.
    ASSERT_EQ(all.size(), expected.size());
    ASSERT_EQ(step.size(), expected.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(step[i].path, all[i].path);
        // Must come before the lookup below: operator[] would quietly add an empty entry for an
        // unknown path.
        ASSERT_EQ(expected.count(all[i].path), 1u) << toUtf8(all[i].path);
        const Bytes& content = expected[all[i].path];
        EXPECT_EQ(all[i].md5, LegacyFormat::md5Hex(content));
        // Emptied for each file, so the compression line found below can only come from this
        // fetch.
        log.clear();
        EXPECT_EQ(fetchedBytes(service, server, all[i], L"UPDATE", 1, nullptr, game.path), content) << toUtf8(all[i].path);
        const bool raw = rawByPattern.count(all[i].path) + rawBySize.count(all[i].path) > 0;
        EXPECT_NE(std::find(log.begin(), log.end(), raw ? L"compression=raw" : L"compression=zlib"), log.end())
            << toUtf8(all[i].path);
    }
}

}  // namespace
