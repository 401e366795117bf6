// A launcher built with release keys against mirrors written and signed by
// vornela-publish: what it takes, what it refuses, and that a refusal leaves
// the player's folder as it was.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>

#include "app/operations.h"
#include "core/http.h"
#include "core/md5.h"
#include "core/text.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/std_filesystem.h"
#include "publish.h"
#include "release_sign.h"
#include "selfupdate/self_update.h"
#include "support/client_fixture.h"
#include "support/pck_image.h"
#include "support/pe_image.h"
#include "support/release_fixture.h"
#include "support/test_http_server.h"
#include "update/payload_fetch.h"

namespace {

namespace fs = std::filesystem;

using Snapshot = std::map<std::string, Bytes>;

// Every file below `folder` but the log, by path.
Snapshot snapshot(const fs::path& folder) {
    // Keys are paths relative to the folder, so comparing two snapshots with == finds changed
    // bytes and also a file added, left behind or removed. Empty folders do not show, since only
    // regular files are recorded.
    Snapshot files;
    for (const fs::directory_entry& item : fs::recursive_directory_iterator(folder)) {
        if (!item.is_regular_file() || item.path().filename() == "launcher.log") continue;
        files[toUtf8(platform::widePath(item.path().lexically_relative(folder)))] = readAllBytes(item.path());
    }
    return files;
}

// A file's content: the word repeated, so that zlib shortens it and its
// payload is a zlib stream (a changed stream can then keep the file's MD5).
Bytes content(const std::string& word) {
    std::string text;
    for (int i = 0; i < 40; ++i) text += word;
    return bytesOf(text);
}

// Writes the whole client these tests use: a loose data\a.txt and configs.pck with the single
// member configs\b.txt. Tests call it on the publisher's folder to make new content and on the
// player's folder to put that back to version 1.
void writeClient(const fs::path& element, const std::string& a, const std::string& member) {
    fs::create_directories(element / "data");
    writeAllBytes(element / "data" / "a.txt", content(a));
    // The archive is made anew on each call instead of being added to. In a folder that has none
    // yet, remove returns false and does not throw.
    fs::remove(element / "configs.pck");
    makeArchive(element / "configs.pck", {{L"configs\\b.txt", content(member)}});
}

// Each test gets its own signed mirror at version 2, two servers offering it and a player at
// version 1. Member order matters: the servers are declared before one and two, whose initialisers
// ask them for their URLs. Services made by service() write to shown and logged through this, so
// they must not outlive the fixture.
class SignedMirror : public ::testing::Test {
protected:
    // Signing comes after both publishes and before serving, so the release describes the finished
    // version 2 and the servers have the release and its signature to offer.
    SignedMirror() {
        // Version 1, then version 2 changing a loose file and an archive
        // member, with a launcher; signed by key a.
        writeClient(client.path, "one", "member one");
        publish(1);
        writeClient(client.path, "two", "member two");
        // Must exist before publish(2, 7), which hands its path to the publisher. The size 5000
        // comes back in the self-update test, where the expected error names it as the signed
        // size.
        writeAllBytes(launcherFile(), peImage({.size = 5000}));
        publish(2, 7);
        signMirror(platform::widePath(mirror.path), keyA, std::nullopt);
        serveFolder(first, mirror.path);
        serveFolder(second, mirror.path);

        // A player at version 1.
        const fs::path element = game.path / "element";
        writeClient(element, "one", "member one");
        settings = settingsWithServers(game.path, {one, two}, 1);
        // settingsWithServers has already saved launcher.ini, so this assignment and the next
        // change only the object in memory until a test calls saveSettings.
        settings.Enabled = false;
        // Equal to the launcher version published above, so the mirror has no newer launcher to
        // offer; the self-update test lowers it to 6.
        settings.LauncherVer = 7;
        // Status texts go to the same list as the messages of the service, so shown.back() is the
        // last text of either source.
        frontEnd.postStatus = [this](const std::wstring& text) { shown.push_back(text); };
        frontEnd.postVersionInfo = [](const VersionInfo&) {};
    }

    fs::path launcherFile() const { return scratch.path / "Launcher.exe"; }

    // With the default launcherVersion of 0 the launcher options stay unset; a positive one needs
    // launcherFile() to have been written first.
    void publish(std::int32_t version, std::int32_t launcherVersion = 0) {
        PublishOptions options;
        options.clientDir = platform::widePath(client.path);
        options.mirrorDir = platform::widePath(mirror.path);
        options.version = version;
        if (launcherVersion > 0) {
            options.launcherFile = platform::widePath(launcherFile());
            options.launcherVersion = launcherVersion;
        }
        publishClient(options, [](const std::wstring&) {});
    }

    // Both mirrors serve this release in place of the one published.
    void serveRelease(const SignedRelease& release, const platform::P256KeyPair& key) {
        // The text is formatted once, and the same bytes are served and signed, so only the key
        // decides whether the signature is accepted.
        const std::string text = formatRelease(release);
        for (const TestHttpServer* server : {&first, &second}) {
            server->put("/vornela-release.txt", bytesOf(text));
            server->put("/vornela-release.sig", bytesOf(releaseSignatureOf(text, key)));
        }
    }

    // An empty key list gives a launcher that asks for no release and goes by MD5 alone. With
    // several keys, a signature by one of them is enough.
    LauncherService service(ReleaseKeys keys) {
        return LauncherService(
            settings, [this](const std::wstring& text) { shown.push_back(text); }, nullptr,
            [this](const std::wstring& line) { logged.push_back(line); }, 2, std::move(keys));
    }

    OperationResult run(const std::string& operation, LauncherService& engine) {
        // Cleared so that shown.back() belongs to this operation. The log is not cleared here and
        // gathers lines over several runs.
        shown.clear();
        return runOperation(
            [&] {
                if (operation == "check") return checkVersionWork(engine, one, nullptr, frontEnd);
                if (operation == "update") return updateClientWork(engine, one, std::nullopt, nullptr, frontEnd);
                // Reached for "verify", and equally for any name not matched above.
                return fullCheckWork(engine, one, nullptr, frontEnd);
            },
            frontEnd);
    }

    // Counts over both servers and everything they have logged, so a test either expects a total
    // or compares with a count taken beforehand. A shorter prefix covers more: "/vornela-release"
    // matches the text and the signature alike.
    std::size_t requestsFor(const std::string& prefix) const {
        std::size_t n = 0;
        for (const TestHttpServer* server : {&first, &second})
            for (const LoggedRequest& request : server->requests()) n += request.target.starts_with(prefix) ? 1 : 0;
        return n;
    }

    TempDir client, mirror, game, scratch;
    TestHttpServer first, second;
    const UpdateServer one{1, L"First", first.baseUrl()};
    const UpdateServer two{2, L"Second", second.baseUrl()};
    const platform::P256KeyPair keyA = releaseTestKey('a');
    const platform::P256KeyPair keyB = releaseTestKey('b');
    LauncherSettings settings;
    FrontEnd frontEnd;
    std::vector<std::wstring> shown, logged;
};

// The operations build on one another: the check only announces version 2, the update writes the
// files and the version, and the full check then finds both files current with nothing to repair.
TEST_F(SignedMirror, CheckUpdateAndVerifyTakeWhatTheReleaseSigned) {
    LauncherService engine = service({keyA.publicKey});
    EXPECT_EQ(run("check", engine), OperationResult::Ok);
    EXPECT_EQ(shown.back(), L"Доступно обновление клиента до версии 2");
    EXPECT_EQ(run("update", engine), OperationResult::Ok);
    EXPECT_EQ(shown.back(), L"Обновление клиента завершено");
    // Read back from disk, which shows that the new version was saved and not just held in memory.
    EXPECT_EQ(loadSettings(settings.baseDir).Version, 2);
    EXPECT_EQ(readAllBytes(game.path / "element" / "data" / "a.txt"), content("two"));
    EXPECT_EQ(archiveMember(game.path / "element" / "configs.pck", L"configs\\b.txt"), content("member two"));
    EXPECT_EQ(run("verify", engine), OperationResult::Ok);
    EXPECT_EQ(shown.back(), L"Проверено: 2; исправлено: 0; ошибок: 0; актуальны: 2; изменено: 0; отсутствовало: 0.");
    EXPECT_EQ(requestsFor("/vornela-release.sig"), 3u) << "one release per operation, from the selected server";
    EXPECT_NE(std::find(logged.begin(), logged.end(), L"[RELEASE] client=2 launcher=7 files=7"), logged.end());
}

TEST_F(SignedMirror, EachRefusalEndsEveryOperationBeforeItTouchesTheClient) {
    // Described from the mirror's own files, so each release served below is right in everything
    // except the one point its case is about.
    const SignedRelease published = describeMirror(platform::widePath(mirror.path), std::nullopt);
    SignedRelease expired = published;
    expired.expires = platform::unixTimeSeconds() - 60;
    const struct {
        const char* name;
        std::function<void()> serve;
        std::int32_t installed;
        const wchar_t* refusal;
    } cases[] = {
        {"no release",
         [&] {
             for (const TestHttpServer* server : {&first, &second}) server->fault("/vornela-release.txt", "status 404");
         },
         1, kReleaseUnsignedText},
        {"signed by a key the launcher does not know", [&] { serveRelease(published, keyB); }, 1, kReleaseUnsignedText},
        {"a signature of another text",
         [&] {
             // serveRelease puts a matching signature first; the loop then replaces it. The key is
             // one the launcher knows, so the refusal can only come from the signature belonging
             // to other text.
             serveRelease(published, keyA);
             for (const TestHttpServer* server : {&first, &second})
                 server->put("/vornela-release.sig", bytesOf(releaseSignatureOf("vornela-release 1\n", keyA)));
         },
         1, kReleaseUnsignedText},
        {"expired", [&] { serveRelease(expired, keyA); }, 1, kReleaseExpiredText},
        {"older than the installed client", [] {}, 3, kReleaseRollbackText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.serve();
        settings.Version = c.installed;
        // Saved before the snapshot is taken, because launcher.ini lies in the folder being
        // compared.
        saveSettings(settings);
        const Snapshot before = snapshot(game.path);
        const std::size_t payloadsBefore = requestsFor("/element/") + requestsFor("/update") + requestsFor("/md5");
        for (const char* operation : {"check", "update", "verify"}) {
            SCOPED_TRACE(operation);
            // A new engine for each operation, so that each one meets the refusal by itself and
            // none can reuse what an earlier one fetched.
            LauncherService engine = service({keyA.publicKey});
            EXPECT_EQ(run(operation, engine), OperationResult::Failed);
            // back() on an empty vector is undefined, so the test stops here if no message was
            // shown.
            ASSERT_FALSE(shown.empty());
            EXPECT_EQ(shown.back(), std::wstring(L"Ошибка: ") + c.refusal);
        }
        // Compared once after all three operations. The snapshot includes launcher.ini, so the
        // stored settings must be unchanged too.
        EXPECT_EQ(snapshot(game.path), before);
        EXPECT_EQ(requestsFor("/element/") + requestsFor("/update") + requestsFor("/md5"), payloadsBefore)
            << "nothing but the release was asked for";
        // Undoes what the case served. The rollback case depends on this: it serves nothing of its
        // own and needs the valid release of version 2, which is refused because 3 is installed.
        // With the expired release still in place it would fail for another reason.
        serveFolder(first, mirror.path);
        serveFolder(second, mirror.path);
        for (const TestHttpServer* server : {&first, &second}) server->fault("/vornela-release.txt", "");
    }
}

// The window keeps the start-up check's manifest for the update; one whose
// release has run out since is fetched again.
TEST_F(SignedMirror, AnUpdateFromACachedManifestFetchesARunOutReleaseAgain) {
    LauncherService engine = service({keyA.publicKey});
    const ServerManifest fresh = engine.fetchVersion(one, nullptr);
    ServerManifest stale = fresh;
    // Copying the manifest copies only the pointer, so stale and fresh share one release. The
    // expired one is therefore a separate object, and fresh keeps its valid release for the second
    // half of the test.
    auto expired = std::make_shared<SignedRelease>(*fresh.release);
    expired->expires = platform::unixTimeSeconds() - 1;
    stale.release = expired;
    // Taken after fetchVersion, whose own request for the signature must not count as the repeated
    // fetch.
    const std::size_t before = requestsFor("/vornela-release.sig");
    EXPECT_EQ(updateClientWork(engine, one, stale, nullptr, frontEnd), OperationResult::Ok);
    EXPECT_EQ(requestsFor("/vornela-release.sig"), before + 1);
    EXPECT_EQ(loadSettings(settings.baseDir).Version, 2);

    // The first update has brought the player to version 2. Files and stored version go back to 1
    // so that the second update has work to do, this time with the manifest whose release still
    // holds.
    writeClient(game.path / "element", "one", "member one");
    settings.Version = 1;
    saveSettings(settings);
    EXPECT_EQ(updateClientWork(engine, one, fresh, nullptr, frontEnd), OperationResult::Ok);
    EXPECT_EQ(requestsFor("/vornela-release.sig"), before + 1) << "a release that holds is used as it is";
}

TEST_F(SignedMirror, AMirrorWithoutAReleaseIsPassedOverForOneThatHasIt) {
    first.fault("/vornela-release.txt", "status 404");
    LauncherService engine = service({keyA.publicKey});
    EXPECT_EQ(run("check", engine), OperationResult::Ok);
    // The check succeeds through the second mirror, so the log is where the failure of the first
    // can be seen.
    EXPECT_NE(std::find(logged.begin(), logged.end(),
                        L"ERROR stage=release server=First reason=HTTP status 404"),
              logged.end());
}

// The release comes through the mirrors' one failover: cut short, it goes on
// where it stopped on the same server; its signature comes from that server.
TEST_F(SignedMirror, ACutReleaseGoesOnWhereItStoppedOnTheSameServer) {
    const Bytes release = readAllBytes(mirror.path / "vornela-release.txt");
    // More than 200 bytes means at least two resumed requests, from 100 and from 200, so the test
    // shows repeated resuming and not just a single retry.
    ASSERT_GT(release.size(), 200u);
    first.fault("/vornela-release.txt", "close 100");
    LauncherService engine = service({keyA.publicKey});
    EXPECT_EQ(run("check", engine), OperationResult::Ok);
    std::vector<std::string> ranges;
    for (const LoggedRequest& request : first.requests())
        if (request.target.starts_with("/vornela-release.txt")) ranges.push_back(request.header("Range"));
    // The first request carries no Range header. Each answer then ends after 100 bytes, so a
    // release of 250 bytes would give "", "bytes=100-" and "bytes=200-"; the loop stops before an
    // offset equal to the size, where nothing is left to ask for.
    std::vector<std::string> expected{""};
    for (std::size_t from = 100; from < release.size(); from += 100)
        expected.push_back("bytes=" + std::to_string(from) + "-");
    EXPECT_EQ(ranges, expected);
    EXPECT_EQ(requestsFor("/vornela-release.sig"), 1u);
    EXPECT_TRUE(second.requests().empty());
}

// One operation keeps one record of its servers: the selected server,
// found dead while the release was fetched, is not asked again for a list or
// a file, and the update comes from the others.
TEST_F(SignedMirror, AServerFoundDeadByTheReleaseIsNotAskedForAnyFile) {
    std::wstring deadUrl;
    {
        // The server lives only for this block. Its address stays in deadUrl with nobody answering
        // there any more.
        TestHttpServer gone;
        deadUrl = gone.baseUrl();
    }
    const UpdateServer dead{3, L"Dead", deadUrl};
    settings.updateServers.insert(settings.updateServers.begin(), dead);
    LauncherService engine = service({keyA.publicKey});
    EXPECT_EQ(updateClientWork(engine, dead, std::nullopt, nullptr, frontEnd), OperationResult::Ok);
    EXPECT_EQ(loadSettings(settings.baseDir).Version, 2);
    std::size_t deadErrors = 0, skipped = 0;
    for (const std::wstring& line : logged) {
        deadErrors += line.starts_with(L"ERROR ") && line.find(L"server=Dead") != std::wstring::npos ? 1 : 0;
        skipped += line == L"attempt skipped server=Dead reason=no answer earlier in this run" ? 1 : 0;
    }
    EXPECT_EQ(deadErrors, 1u) << "only the release asked it";
    EXPECT_EQ(skipped, 3u) << "the list, a loose file and an archive member passed it over";
}

TEST_F(SignedMirror, AKeyRotationNeedsALauncherThatKnowsTheNewKey) {
    // Signs the same files again with the other key, replacing the release in the mirror folder;
    // both servers then have to be filled again. No payload changes, so the key is the only reason
    // for the refusal below.
    signMirror(platform::widePath(mirror.path), keyB, 3600);
    serveFolder(first, mirror.path);
    serveFolder(second, mirror.path);
    LauncherService oldLauncher = service({keyA.publicKey});
    EXPECT_EQ(run("update", oldLauncher), OperationResult::Failed);
    EXPECT_EQ(shown.back(), std::wstring(L"Ошибка: ") + kReleaseUnsignedText);
    // The refused update left the player at version 1, so this launcher can still perform the
    // whole update.
    LauncherService both = service({keyA.publicKey, keyB.publicKey});
    EXPECT_EQ(run("update", both), OperationResult::Ok);
    EXPECT_EQ(loadSettings(settings.baseDir).Version, 2);
}

// A payload changed on the mirror after signing: on one mirror the other
// gives the signed one; on both, the file stays as it was and so does the
// version. The changed payload is the same zlib stream with another level
// in its header: as long, the same content, so no MD5 check could tell.
TEST_F(SignedMirror, AChangedPayloadCountsAsThatServersFailure) {
    // The path starts with "/element/". substr(1) drops the slash to get a path below the mirror
    // folder, and substr(9) further down drops all nine characters so that the expected messages
    // can spell the prefix themselves.
    const std::string payload = payloadPath(L"data\\a.txt");
    Bytes other = readAllBytes(mirror.path / platform::fsPath(fromUtf8(payload.substr(1))));
    // A zlib header is valid when its two bytes, read as a big-endian number, divide by 31. 0x78DA
    // is 30938 = 31 * 998 and 0x7801 is 30721 = 31 * 991, so the stream still unpacks after the
    // change. The assertion makes sure that the byte really is a different one before it is
    // replaced.
    ASSERT_EQ(other[1], 0xDA);
    other[1] = 0x01;
    first.put(payload, other);
    LauncherService engine = service({keyA.publicKey});
    EXPECT_EQ(run("update", engine), OperationResult::Ok);
    EXPECT_EQ(readAllBytes(game.path / "element" / "data" / "a.txt"), content("two"));

    // The same changed payload everywhere, for a player at version 1 again.
    writeClient(game.path / "element", "one", "member one");
    settings.Version = 1;
    saveSettings(settings);
    second.put(payload, other);
    // Covers the whole folder, so the comparison below also shows that the archive member, whose
    // payload is intact, was not written without the loose file, and that the stored version
    // stayed at 1.
    const Snapshot before = snapshot(game.path);
    // The first update logged lines as well; the search below must find those of the failed one.
    logged.clear();
    EXPECT_EQ(run("update", engine), OperationResult::Failed);
    EXPECT_EQ(shown.back(), L"Ошибка обновления: update2, data\\a.txt: element/" +
                                fromUtf8(payload.substr(9)) + L" does not match the signed release (SHA-256)");
    EXPECT_EQ(snapshot(game.path), before);
    EXPECT_NE(std::find(logged.begin(), logged.end(),
                        L"ERROR stage=payload-validation virtual=data\\a.txt server=Second reason=element/" +
                            fromUtf8(payload.substr(9)) + L" does not match the signed release (SHA-256)"),
              logged.end());

    // A launcher without keys takes it: its MD5 is right.
    LauncherService unsigned_ = service({});
    EXPECT_EQ(run("update", unsigned_), OperationResult::Ok);
}

// A hostile mirror serving a whole tree of its own: its own lists, payloads
// and version.ini, consistent among themselves, under the real release.
TEST_F(SignedMirror, AHostileMirrorsOwnTreeIsRefused) {
    const fs::path evil = scratch.path / "evil";
    // A copy, so that publishing version 3 into it leaves the real mirror as the source of the
    // genuine files served below.
    fs::copy(mirror.path, evil, fs::copy_options::recursive);
    writeClient(client.path, "evil", "member two");
    {
        PublishOptions options;
        options.clientDir = platform::widePath(client.path);
        options.mirrorDir = platform::widePath(evil);
        options.version = 3;
        publishClient(options, [](const std::wstring&) {});
    }
    // Its version 3 posing as 2: the list of 3 served as update2.list.
    for (const TestHttpServer* server : {&first, &second}) {
        // The whole tree goes up first and the single files after it, since each put replaces what
        // serveFolder placed there. With the real version.ini, release and signature, the early
        // checks pass and the lists are the first thing that can be refused.
        serveFolder(*server, evil);
        server->put("/update2.list", readAllBytes(evil / "update3.list"));
        server->put("/version.ini", readAllBytes(mirror.path / "version.ini"));
        server->put("/vornela-release.txt", readAllBytes(mirror.path / "vornela-release.txt"));
        server->put("/vornela-release.sig", readAllBytes(mirror.path / "vornela-release.sig"));
    }
    const Snapshot before = snapshot(game.path);
    LauncherService engine = service({keyA.publicKey});
    EXPECT_EQ(run("update", engine), OperationResult::Failed);
    EXPECT_TRUE(shown.back().starts_with(L"Ошибка обновления: update2.list: update2.list")) << toUtf8(shown.back());
    EXPECT_NE(shown.back().find(L"the signed release"), std::wstring::npos) << toUtf8(shown.back());
    EXPECT_EQ(run("verify", engine), OperationResult::Failed);
    // The full check goes on to report more after this failure, so the line is searched for among
    // all messages instead of being expected last.
    EXPECT_NE(std::find_if(shown.begin(), shown.end(),
                           [](const std::wstring& line) {
                               return line.starts_with(L"Не удалось загрузить md5files.list: md5files.list");
                           }),
              shown.end());
    EXPECT_EQ(snapshot(game.path), before);
    {
        // What the same tree does to a launcher that checks MD5 only.
        LauncherService unchecked = service({});
        EXPECT_EQ(run("update", unchecked), OperationResult::Ok);
        EXPECT_EQ(readAllBytes(game.path / "element" / "data" / "a.txt"), content("evil"));
        // The launcher without keys really installed the foreign file, so the player is put back
        // to version 1 before the next check.
        writeClient(game.path / "element", "one", "member one");
        settings.Version = 1;
        saveSettings(settings);
    }

    // And a version.ini of its own.
    for (const TestHttpServer* server : {&first, &second})
        server->put("/version.ini", readAllBytes(evil / "version.ini"));
    // The release is still the genuine one, so this time version.ini itself is what disagrees with
    // it.
    EXPECT_EQ(run("check", engine), OperationResult::Failed);
    EXPECT_TRUE(shown.back().starts_with(L"Ошибка: version.ini")) << toUtf8(shown.back());
    EXPECT_NE(shown.back().find(L"the signed release"), std::wstring::npos) << toUtf8(shown.back());
}

TEST_F(SignedMirror, ABodyPastItsSignedSizeIsCutWithinOneRead) {
    const std::string payload = payloadPath(L"data\\a.txt");
    // 8 MiB, which is 128 times the 65536 bytes allowed beyond the signed size below; reading the
    // body to its end could not go unnoticed.
    const Bytes flood = pattern(8u << 20, 5);
    first.put(payload, flood);
    // With one server in the list there is no other to fall back on, so the refusal surfaces as
    // the exception.
    settings.updateServers = {one};
    LauncherService engine = service({keyA.publicKey});
    const ServerManifest manifest = engine.fetchVersion(one, nullptr);
    // A service made from the engine and the manifest's release, so that the direct call to
    // fetchPayloadToFile checks against that release without a whole update around it.
    LauncherService signedRun(engine, manifest.release);
    const std::uint64_t signedSize = manifest.release->find(payloadReleasePath(L"data\\a.txt"))->size;
    const ListEntry entry{L"data\\a.txt", LegacyFormat::md5Hex(content("two"))};
    // An announced length can give the size away before the body is read. A chunked body or one
    // without a length shows it only by the bytes that arrive, so the limit has to work during
    // reading too.
    for (const char* how : {"", "chunked 65536", "nolength"}) {
        SCOPED_TRACE(how);
        first.fault(payload, how);
        PendingFile pending;
        // The counter runs on from one pass to the next, so each pass measures a difference.
        const std::uint64_t before = httpBytesReceived();
        EXPECT_THROW(fetchPayloadToFile(signedRun, one, entry, L"UPDATE", 2, nullptr,
                                        platform::widePath(scratch.path / "a.txt"), pending),
                     LauncherError);
        EXPECT_LE(httpBytesReceived() - before, signedSize + 65536);
    }
}

TEST_F(SignedMirror, SelfUpdateStartsOnlyTheLauncherTheReleaseSigned) {
    settings.LauncherVer = 6;
    LauncherService engine = service({keyA.publicKey});
    const ServerManifest manifest = engine.fetchVersion(one, nullptr);
    int started = 0;
    // Stands in for starting the program: it counts the calls and reports success, and no process
    // is launched.
    const UpdaterStarter starter = [&](const std::wstring&, std::int32_t, std::wstring&) {
        ++started;
        return true;
    };
    const fs::path staged = game.path / "Launcher.update.exe";

    // Another program on the mirrors, announced with its own MD5.
    const Bytes other = peImage({.size = 6000});
    for (const TestHttpServer* server : {&first, &second}) server->put("/Launcher.exe", other);
    ServerManifest forged = manifest;
    // The manifest now agrees with the foreign program, so its MD5 would pass and only the signed
    // release can refuse it.
    forged.launcherMd5 = LegacyFormat::md5Hex(other);
    shown.clear();
    const Outcome refused = selfUpdate(engine, one, forged, nullptr, starter);
    EXPECT_FALSE(refused.ok());
    // The error names the second server, the last one tried, and compares the announced 6000 bytes
    // with the signed 5000.
    EXPECT_EQ(refused.error, L"Не удалось получить Launcher.exe с " + two.baseUrl +
                                 L": Launcher.exe: the server announces 6000 bytes, the signed release 5000");
    EXPECT_EQ(started, 0);
    EXPECT_FALSE(fs::exists(staged));

    // A launcher somewhere else than the mirror is not in any release.
    ServerManifest elsewhere = manifest;
    // A full URL, although it points to a file on the first mirror. The release lists mirror
    // paths, so this name is not found in it.
    elsewhere.launcherFile = first.url("/Launcher.exe");
    EXPECT_NE(selfUpdate(engine, one, elsewhere, nullptr, starter).error.find(L"is not listed in the signed release"),
              std::wstring::npos);
    // Nor is a manifest that came without its release.
    ServerManifest bare = manifest;
    // Resets the pointer of this copy only; manifest keeps its release for the successful run
    // below.
    bare.release.reset();
    EXPECT_FALSE(selfUpdate(engine, one, bare, nullptr, starter).ok());
    EXPECT_EQ(started, 0);
    EXPECT_FALSE(fs::exists(staged));

    // Only the first mirror gets the signed launcher back. The second still serves the other
    // program, so the success comes from the first.
    serveFolder(first, mirror.path);
    EXPECT_TRUE(selfUpdate(engine, one, manifest, nullptr, starter).ok());
    EXPECT_EQ(started, 1);
    EXPECT_EQ(readAllBytes(staged), readAllBytes(launcherFile()));
}

TEST_F(SignedMirror, ALauncherWithoutKeysAsksForNoRelease) {
    // The mirrors do offer a release here, so the zero below comes from the launcher not asking.
    LauncherService engine = service({});
    EXPECT_EQ(run("check", engine), OperationResult::Ok);
    EXPECT_EQ(run("update", engine), OperationResult::Ok);
    EXPECT_EQ(run("verify", engine), OperationResult::Ok);
    EXPECT_EQ(requestsFor("/vornela-release"), 0u);
}

}  // namespace
