/*
 * Follows a server manifest from raw bytes to settings: decodeManifestText makes text of the
 * bytes, parseIniText makes a key map of the text, and manifestFromIni fills a ServerManifest from
 * the map. parseServerManifest is tested as the whole chain, the stages also on their own, so a
 * failure points at one of them. The last tests cover joinUrl and launcherFileUrl, which build the
 * addresses.
 */
#include <gtest/gtest.h>

#include <climits>

#include "core/error.h"
#include "core/manifest.h"
#include "core/text.h"
#include "core/url.h"
#include "support/error_of.h"

namespace {

Bytes utf8Bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The mark FF FE in front is what makes the decoder read UTF-16; the tests' bytes without it are
// read as UTF-8.
Bytes utf16Bytes(const std::wstring& text) {
    Bytes bytes{0xFF, 0xFE};
    const Bytes body = toUtf16LeBytes(text);
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

// Flattens the list to "number name url;" per server, so one comparison covers order, count and
// fields. An empty name shows as two blanks in a row.
std::string describe(const std::vector<UpdateServer>& servers) {
    std::string s;
    for (const auto& server : servers)
        s += std::to_string(server.number) + " " + toUtf8(server.name) + " " + toUtf8(server.baseUrl) + ";";
    return s;
}

TEST(Manifest, Utf16WithMarkAndCrlfReadsLikeUtf8) {
    const std::wstring text =
        L"[Launcher]\r\nVersion=42\r\nLauncherVer=7\r\nLauncherFile=files/Лаунчер.exe\r\n"
        L"LauncherMD5=d41d8cd98f00b204e9800998ecf8427e\r\nProtectKey=k\U0001F600\r\nOldProtectKey=old\r\n"
        L"UpdateServersCount=1\r\nUpdateServerHost_1=http://mirror/\r\nUpdateServerName_1=Зеркало\r\n";
    const ServerManifest wide = parseServerManifest(utf16Bytes(text));
    const ServerManifest narrow = parseServerManifest(utf8Bytes(toUtf8(text)));
    for (const ServerManifest* m : {&wide, &narrow}) {
        EXPECT_EQ(m->version, 42);
        EXPECT_EQ(m->launcherVersion, 7);
        EXPECT_EQ(m->launcherFile, L"files/Лаунчер.exe");
        // The input spells the digest in lower case; parsing turns it to upper case.
        EXPECT_EQ(m->launcherMd5, L"D41D8CD98F00B204E9800998ECF8427E");
        // This character takes two units in UTF-16 and four bytes in UTF-8, so decoding unit by
        // unit would break it.
        EXPECT_EQ(m->protectKey, L"k\U0001F600");
        EXPECT_EQ(m->oldProtectKey, L"old");
        EXPECT_EQ(describe(m->servers), "1 Зеркало http://mirror/;");
    }
}

TEST(Manifest, BodyDecoding) {
    // A UTF-8 mark survives decoding and is dropped by the INI reader, so the
    // first key is found.
    const Bytes marked = utf8Bytes("\xEF\xBB\xBFVersion=5\nLauncherVer=2");
    EXPECT_EQ(decodeManifestText(marked), L"\uFEFFVersion=5\nLauncherVer=2");
    EXPECT_EQ(parseServerManifest(marked).version, 5);
    // Invalid UTF-8 is replaced, never refused.
    EXPECT_EQ(decodeManifestText(utf8Bytes("A=\xFF\xC3")), L"A=\uFFFD\uFFFD");
    // The nine bytes after the mark pair up into four unrelated characters, and the ninth is
    // dropped.
    EXPECT_EQ(parseServerManifest(utf8Bytes("\xFF\xFEVersion=3")).version, 0);  // as UTF-16: garbage, no keys
    // UTF-16: the mark is not part of the text, an odd last byte is dropped.
    Bytes odd = utf16Bytes(L"Version=9");
    odd.push_back('7');
    EXPECT_EQ(decodeManifestText(odd), L"Version=9");
    EXPECT_EQ(decodeManifestText(Bytes{0xFF, 0xFE, 0x41}), L"");
    // One byte is too short to be a mark, so it is decoded as UTF-8 and replaced as invalid.
    EXPECT_EQ(decodeManifestText(Bytes{0xFF}), L"\uFFFD");
    EXPECT_EQ(decodeManifestText(Bytes{}), L"");
    EXPECT_EQ(parseServerManifest(Bytes{}).version, 0);
}

TEST(Manifest, IniTextRules) {
    const IniMap map = parseIniText(
        L" \uFEFF First = 1 \r; Comment=x\n# Hash=x\r\n[Other Section]\n  Key = a=b = c  \n"
        L"NoEquals\n = empty key\nversion=5\nDup=1\nDup=2\n\uFEFFMarked=3\nEmpty=\n\n[Last");
    // Section names play no part: Key is found without its section. Only the first "=" splits, so
    // "a=b = c" stays whole, blanks around key and value go, and the later Dup wins. Lines with no
    // "=" or with an empty key leave nothing behind.
    const IniMap expected = {{L"First", L"1"}, {L"Key", L"a=b = c"}, {L"version", L"5"}, {L"Dup", L"2"},
                             {L"\uFEFFMarked", L"3"},  // only the first line loses a mark
                             {L"Empty", L""}};
    EXPECT_EQ(map, expected);
    // Keys are case-sensitive: "version" is not "Version".
    EXPECT_EQ(manifestFromIni(map).version, 0);
    EXPECT_TRUE(parseIniText(L"").empty());
}

TEST(Manifest, IniIntReadsLeadingDigits) {
    struct Case {
        const wchar_t* value;
        std::int32_t expected;
    };
    // Outer blanks are skipped, then a sign and digits are read up to the first other character:
    // "12abc" gives 12 and "0x10" stops after its 0. A number outside 32 bits becomes 0 and is not
    // clamped, so 2147483648, one past INT32_MAX, gives 0.
    const Case cases[] = {
        {L"15", 15},           {L" 15 ", 15},        {L"15 comment", 15},   {L"12abc", 12},
        {L"abc", 0},           {L"", 0},             {L"-15", -15},         {L"+15", 15},
        {L"- 5", 0},           {L"0x10", 0},         {L"2147483647", INT32_MAX},
        {L"-2147483648", INT32_MIN},                 {L"2147483648", 0},    {L"-2147483649", 0},
        {L"99999999999999999999 x", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(iniInt({{L"N", c.value}}, L"N"), c.expected) << toUtf8(c.value);
    // A missing key also reads as 0, and "n" does not stand in for "N".
    EXPECT_EQ(iniInt({{L"n", L"3"}}, L"N"), 0);
}

TEST(Manifest, FieldsFallBackByKeyPresence) {
    struct Case {
        const wchar_t* ini;
        const wchar_t* launcherFile;
        const wchar_t* launcherMd5;
    };
    // The presence of a key decides, not its value. The file is looked up as LauncherFile,
    // LauncherUpdate, LauncherUrl, the digest as LauncherMD5, LauncherMd5, LauncherHash. So
    // "LauncherMd5=cc" beside an empty LauncherMD5 gives an empty digest, not "CC".
    const Case cases[] = {
        {L"", L"", L""},
        {L"LauncherUrl=u\nLauncherUpdate=up", L"up", L""},
        {L"LauncherUrl=u", L"u", L""},
        {L"LauncherUrl=u\nLauncherFile=", L"", L""},  // present but empty hides the others
        {L"LauncherFile=f\nLauncherUpdate=up\nLauncherUrl=u", L"f", L""},
        {L"LauncherHash=aa\nLauncherMD5=bb", L"", L"BB"},
        {L"LauncherHash=aa\nLauncherMd5=cc", L"", L"CC"},
        {L"LauncherMd5=cc\nLauncherMD5=", L"", L""},
        {L"LauncherHash=abcdef0123", L"", L"ABCDEF0123"},
        {L"Launchermd5=aa\nLAUNCHERFILE=x", L"", L""},
    };
    for (const auto& c : cases) {
        const ServerManifest m = manifestFromIni(parseIniText(c.ini));
        EXPECT_EQ(m.launcherFile, c.launcherFile) << toUtf8(c.ini);
        EXPECT_EQ(m.launcherMd5, c.launcherMd5) << toUtf8(c.ini);
    }
    // An empty map is no error: numbers are 0, texts and the server list are empty.
    const ServerManifest none = manifestFromIni({});
    EXPECT_EQ(none.version, 0);
    EXPECT_EQ(none.launcherVersion, 0);
    EXPECT_TRUE(none.protectKey.empty() && none.oldProtectKey.empty() && none.servers.empty());
}

TEST(Manifest, ServerListKeepsGapsAndDefaultNames) {
    const auto servers = [](const std::wstring& ini) { return describe(manifestFromIni(parseIniText(ini)).servers); };
    // The result follows the numbers, not the lines of the text. Server 2 has no host and is left
    // out, while 3 keeps its own number instead of moving up.
    EXPECT_EQ(servers(L"UpdateServersCount=3\nUpdateServerHost_3=http://c/\nUpdateServerHost_1=http://a/"),
              "1 Patch_1 http://a/;3 Patch_3 http://c/;");
    // The default Patch_N applies only when the name key is missing; a name present but empty
    // stays empty. An empty host drops server 2 despite its name, and host 4 lies beyond the count
    // of 3.
    EXPECT_EQ(servers(L"UpdateServersCount=3\nUpdateServerHost_1=http://a/\nUpdateServerName_1=\n"
                      L"UpdateServerHost_2=\nUpdateServerName_2=Two\nUpdateServerHost_3=http://c/\n"
                      L"UpdateServerName_3=Three\nUpdateServerHost_4=http://d/"),
              "1  http://a/;3 Three http://c/;");
    // Only the exact decimal spelling of a number in range counts.
    EXPECT_EQ(servers(L"UpdateServersCount=5\nUpdateServerHost_01=x\nUpdateServerHost_+2=x\n"
                      L"UpdateServerHost_ 3=x\nUpdateServerHost_0=x\nUpdateServerHost_-1=x\nUpdateServerHost_5=e"),
              "5 Patch_5 e;");
    // A count that is zero, negative or missing gives no servers, even though host 1 is present.
    EXPECT_EQ(servers(L"UpdateServersCount=0\nUpdateServerHost_1=a"), "");
    EXPECT_EQ(servers(L"UpdateServersCount=-3\nUpdateServerHost_1=a"), "");
    EXPECT_EQ(servers(L"UpdateServerHost_1=a"), "");
    // Numbers in numeric order, and a count near the 32-bit limit answers at once.
    EXPECT_EQ(servers(L"UpdateServersCount=2147483647\nUpdateServerHost_2147483647=z\nUpdateServerHost_10=y\n"
                      L"UpdateServerHost_2=x"),
              "2 Patch_2 x;10 Patch_10 y;2147483647 Patch_2147483647 z;");
}

TEST(Manifest, JoinUrl) {
    EXPECT_EQ(joinUrl(L"http://h/pw", L"version.ini"), L"http://h/pw/version.ini");
    EXPECT_EQ(joinUrl(L"http://h/pw/", L"version.ini"), L"http://h/pw/version.ini");
    // An empty base adds no slash, so the path stays relative.
    EXPECT_EQ(joinUrl(L"", L"version.ini"), L"version.ini");
    EXPECT_EQ(joinUrl(L"http://h/", L"/x"), L"http://h//x");  // the path is never changed
}

TEST(Manifest, LauncherFileUrlRules) {
    struct Case {
        const wchar_t* file;
        const char* result;  // the URL, or the error text
    };
    const Case cases[] = {
        {L"\\files\\Launcher.exe", "http://h/pw/files/Launcher.exe"},
        {L"//files/Launcher.exe", "http://h/pw/files/Launcher.exe"},
        {L"Launcher.exe", "http://h/pw/Launcher.exe"},
        {L"https://cdn/a/../L.exe", "https://cdn/a/../L.exe"},
        {L"http://cdn:8080/L.exe", "http://cdn:8080/L.exe"},
        {L"", "LauncherFile is empty"},
        {L"../Launcher.exe", "unsafe LauncherFile path"},
        {L"files/../../Launcher.exe", "unsafe LauncherFile path"},
        {L"files\\..\\Launcher.exe", "unsafe LauncherFile path"},
        {L"files/Launcher..exe", "unsafe LauncherFile path"},
        {L"C:\\Launcher.exe", "unsafe LauncherFile path"},
        {L"//", "unsafe LauncherFile path"},
        {L"\\/\\", "unsafe LauncherFile path"},
        {L"HTTP://cdn/L.exe", "unsafe LauncherFile path"},
        {L"Https://cdn/L.exe", "unsafe LauncherFile path"},
    };
    for (const auto& c : cases) {
        std::string result;
        try {
            result = toUtf8(launcherFileUrl(L"http://h/pw", c.file));
        } catch (const LauncherError& e) {
            // Only LauncherError is turned into text to compare; an exception of another type
            // leaves the loop and fails the test.
            result = e.what();
        }
        EXPECT_EQ(result, c.result) << toUtf8(c.file);
    }
    EXPECT_EQ(launcherFileUrl(L"http://h/pw/", L"a/L.exe"), L"http://h/pw/a/L.exe");
}

}  // namespace
