// What the launcher reads from an update server: version.ini, the update
// lists and the launcher file, through the service and the fetch helpers.

#include <gtest/gtest.h>

#include "core/http.h"
#include "core/manifest.h"
#include "core/text.h"
#include "core/update_list.h"
#include "core/zlib.h"
#include "support/error_of.h"
#include "support/test_http_server.h"
#include "update/launcher_service.h"

namespace {

// Puts the little-endian byte order mark in front of the UTF-16 text: "A" becomes FF FE 41 00.
Bytes utf16Bom(const std::wstring& text) {
    Bytes bytes = {0xFF, 0xFE};
    const Bytes body = toUtf16LeBytes(text);
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

// Keeps status lines and log lines apart, so a test can tell which of the two callbacks a text
// went to.
struct Recorded {
    std::vector<std::wstring> status, log;
};

class ServerFiles : public ::testing::Test {
protected:
    // Both callbacks hold a reference to seen, so the Recorded has to outlive the returned
    // service. Tests set settings.Debug before calling this.
    LauncherService makeService(Recorded& seen) {
        return LauncherService(
            settings, [&](const std::wstring& text) { seen.status.push_back(text); }, nullptr,
            [&](const std::wstring& text) { seen.log.push_back(text); });
    }

    TestHttpServer server;
    LauncherSettings settings;
    // Initialised from server, so it must stay declared after it.
    UpdateServer updateServer{1, L"Test", server.url("/patch")};
};

TEST_F(ServerFiles, FetchVersionReadsTheManifestAndLogsOnlyInDiagnosticMode) {
    server.put("/patch/version.ini", utf16Bom(L"[Server]\r\nVersion=12\r\nLauncherVer=3\r\nLauncherMd5=abc\r\n"));
    Recorded quiet;
    settings.Debug = false;
    const ServerManifest manifest = makeService(quiet).fetchVersion(updateServer, nullptr);
    EXPECT_EQ(manifest.version, 12);
    EXPECT_EQ(manifest.launcherVersion, 3);
    // The manifest file holds the digest in lower case; reading it turns "abc" into "ABC".
    EXPECT_EQ(manifest.launcherMd5, L"ABC");
    EXPECT_TRUE(quiet.log.empty());
    EXPECT_TRUE(quiet.status.empty());

    Recorded verbose;
    settings.Debug = true;
    makeService(verbose).fetchVersion(updateServer, nullptr);
    EXPECT_EQ(verbose.log, (std::vector<std::wstring>{L"[VERSION] url=" + server.url("/patch/version.ini"),
                                                      L"[VERSION] client=12 launcher=3"}));

    // Every request for the manifest carries a fresh cache-busting token.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // rfind with start position 0 can match at the very beginning alone, so this is a prefix test
    // that leaves the token itself open.
    EXPECT_EQ(requests[0].target.rfind("/patch/version.ini?_vornela_nc=", 0), 0u);
    EXPECT_NE(requests[0].target, requests[1].target);
}

TEST_F(ServerFiles, FetchVersionPassesDownloadFailuresOn) {
    Recorded seen;
    settings.Debug = true;
    LauncherService service = makeService(seen);
    // No file was put on the server, which is what makes it answer 404. The error text reaches the
    // caller unchanged besides being logged.
    EXPECT_EQ(errorOf([&] { service.fetchVersion(updateServer, nullptr); }), "HTTP status 404");
    // The failure goes to the log with the URL it concerns.
    const std::wstring url = server.url("/patch/version.ini");
    EXPECT_EQ(seen.log, (std::vector<std::wstring>{L"[VERSION] url=" + url,
                                                   L"ERROR stage=version url=" + url + L" reason=HTTP status 404"}));
    // A stop is no failure to log.
    seen.log.clear();
    CancelFlag cancel{true};
    EXPECT_EQ(errorOf([&] { service.fetchVersion(updateServer, &cancel); }), "operation cancelled");
    // The URL line is written before the stop is noticed, so it still appears; the missing ERROR
    // line is what sets a stop apart from a failure.
    EXPECT_EQ(seen.log, std::vector<std::wstring>{L"[VERSION] url=" + url});
}

TEST_F(ServerFiles, TruncatedChunkedVersionIniIsAFailedReadNotAShorterFile) {
    // Cut where the rest of the file would still parse: only the missing last
    // chunk tells that something is missing.
    const Bytes full = utf16Bom(L"[Server]\r\nVersion=12\r\nLauncherVer=3\r\nLauncherMd5=abc\r\n");
    server.put("/patch/version.ini", full);
    server.fault("/patch/version.ini", "chunked 16\nclose 32\n");
    Recorded seen;
    LauncherService service = makeService(seen);
    // Wine's WinHTTP ends such a body as if it were complete; curl's report
    // of it is a failed read.
    if (!runningUnderWine()) {
        // The error comes from reading the body, after the server had already answered, so the
        // shortened text is not handed back as a manifest.
        EXPECT_EQ(errorOf([&] { service.fetchVersion(updateServer, nullptr); }), "WinHttpReadData (Win32=12030)");
    }
}

TEST_F(ServerFiles, FetchUpdateListDownloadsTheVersionsList) {
    // One good line and one bad. The good one has a byte order mark in front, a forward slash and
    // a digest in mixed case; the result has no mark, a backslash and upper case. The line without
    // a digest is dropped without failing the list.
    const std::wstring text = L"\uFEFFdata/a.txt=0123456789abcdef0123456789ABCDEF\r\nbad line\r\n";
    server.put("/patch/update7.list", deflateZlib(toUtf16LeBytes(text)));
    platform::HttpSession session = openHttpSession();
    const UpdateList list = fetchUpdateList(session, updateServer, 7, nullptr);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].path, L"data\\a.txt");
    EXPECT_EQ(list[0].md5, L"0123456789ABCDEF0123456789ABCDEF");
    EXPECT_EQ(server.requests().at(0).target, "/patch/update7.list");  // lists are not cache-busted

    EXPECT_EQ(errorOf([&] { fetchUpdateList(session, updateServer, 8, nullptr); }), "HTTP status 404");
    // The line would be a valid entry, but it is served without zlib compression. The check asks
    // just for some error and leaves its wording open.
    server.put("/patch/update9.list", toUtf16LeBytes(L"a=0123456789ABCDEF0123456789ABCDEF"));
    EXPECT_NE(errorOf([&] { fetchUpdateList(session, updateServer, 9, nullptr); }), "no error");
}

TEST_F(ServerFiles, FetchLauncherFileFollowsThePathRules) {
    server.put("/patch/files/Launcher.exe", bytesOf("MZ relative"));
    server.put("/elsewhere/Launcher.exe", bytesOf("MZ absolute"));
    platform::HttpSession session = openHttpSession();
    // Backslashes become slashes and the leading one does not reset the path to the server's root:
    // the request goes to /patch/files/Launcher.exe. The short body comes back as it is, so this
    // helper does not check for an executable.
    EXPECT_EQ(fetchLauncherFile(session, updateServer, L"\\files\\Launcher.exe", nullptr), bytesOf("MZ relative"));
    EXPECT_EQ(fetchLauncherFile(session, updateServer, server.url("/elsewhere/Launcher.exe"), nullptr),
              bytesOf("MZ absolute"));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target.rfind("/patch/files/Launcher.exe?_vornela_nc=", 0), 0u);
    EXPECT_EQ(requests[1].target.rfind("/elsewhere/Launcher.exe?_vornela_nc=", 0), 0u);

    // Climbing out directly, climbing out after entering a folder, a drive path, and a path of
    // nothing but slashes share one message. The empty string has its own, chosen below by its
    // first character being the terminator.
    for (const wchar_t* unsafe : {L"../Launcher.exe", L"files/../../x.exe", L"C:\\Launcher.exe", L"///", L""}) {
        SCOPED_TRACE(toUtf8(unsafe));
        EXPECT_EQ(errorOf([&] { fetchLauncherFile(session, updateServer, unsafe, nullptr); }),
                  *unsafe ? "unsafe LauncherFile path" : "LauncherFile is empty");
    }
    EXPECT_EQ(server.requests().size(), 2u);  // refused before any request
}

TEST(ErrorTextToWide, ConvertsForMessages) {
    EXPECT_EQ(errorTextToWide(nullptr), L"");
    EXPECT_EQ(errorTextToWide(""), L"");
    EXPECT_EQ(errorTextToWide("cannot open C:\\Игры\\x.pck"), L"cannot open C:\\Игры\\x.pck");
    // The lone byte 0xFF is not valid UTF-8. It becomes one replacement character and the text
    // around it is kept, so a damaged message can still be shown.
    EXPECT_EQ(errorTextToWide("bad \xFF byte"), L"bad \uFFFD byte");
}

}  // namespace
