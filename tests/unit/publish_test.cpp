// vornela-publish: naming, list and version.ini files, what a client folder
// yields, and the guards that keep a mirror from offering what the launcher
// would refuse.

#include "publish.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>

#include "core/manifest.h"
#include "core/md5.h"
#include "core/text.h"
#include "core/update_list.h"
#include "core/zlib.h"
#include "platform/files.h"
#include "platform/std_filesystem.h"
#include "launcher_version.h"
#include "support/error_of.h"
#include "support/pck_image.h"
#include "support/pe_image.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Backslashes, device names and bytes that are no UTF-8 can be file names
// only where the file system is not Windows'.
bool windowsFileNames() { return fs::path::preferred_separator == L'\\'; }

// Makes missing parent folders and overwrites a file already there, which the publication tests
// use to change a client file between two runs. Folders are written with "/" here; a backslash
// stays part of the name where the system allows it.
void putFile(const fs::path& root, const std::wstring& relative, const Bytes& content) {
    const fs::path file = root / platform::fsPath(relative);
    fs::create_directories(file.parent_path());
    writeAllBytes(file, content);
}

// Collects the report lines in the order they come. The sink holds a pointer to this object, so a
// Reports must stay in place and outlive the calls it was passed to. has compares whole lines, so
// one changed word in a report fails a test.
struct Reports {
    std::vector<std::wstring> lines;
    ReportSink sink() {
        return [this](const std::wstring& line) { lines.push_back(line); };
    }
    bool has(const std::wstring& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
};

std::vector<std::wstring> pathsOf(const ClientTree& tree) {
    std::vector<std::wstring> paths;
    for (const ClientEntry& entry : tree.entries) paths.push_back(entry.path);
    return paths;
}

// The pattern has to cover the path from start to end. A "/" in it matches the path's backslash,
// and a leading one is ignored. "*" takes any number of characters, none included, while "?" takes
// exactly one: video\?.bik matches video\1.bik but neither video\12.bik nor video\.bik.
TEST(RawPattern, GlobOverTheWholeVirtualPath) {
    struct Case {
        const wchar_t* pattern;
        const wchar_t* path;
        bool matches;
    };
    const Case cases[] = {
        {L"*.mp4", L"video\\intro.MP4", true},
        {L"*.mp4", L"video\\intro.mp4.bak", false},
        {L"video/*", L"Video\\a\\b.bik", true},  // "*" crosses separators
        {L"/video/*", L"video\\b.bik", true},
        {L"video\\?.bik", L"video\\1.bik", true},
        {L"video\\?.bik", L"video\\12.bik", false},
        {L"video\\?.bik", L"video\\.bik", false},
        {L"a*b*c", L"aXXbYYc", true},
        {L"a*b*c", L"aXXbYY", false},
        {L"**c", L"abc", true},
        {L"*", L"x64\\elementclient_64.exe", true},
        {L"Данные\\*", L"Данные\\файл", true},
        {L"данные\\*", L"Данные\\файл", false},  // only ASCII letters fold
        {L"configs\\skills.txt", L"configs\\skills.txt.old", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(matchesRawPattern(c.pattern, c.path), c.matches) << toUtf8(c.pattern) << " ~ " << toUtf8(c.path);
}

// Each path component becomes the Base64 of its UTF-16LE bytes, with ASCII letters made small
// first: "data" and "DATA" both give 64 00 61 00 74 00 61 00 and so ZABhAHQAYQA=. Other letters
// keep their case; the last name begins with the bytes 14 04, a capital Д.
TEST(PayloadFileName, IsTheServerPathWithItsEscapesDecoded) {
    const std::pair<std::wstring, std::wstring> cases[] = {
        {L"data", L"ZABhAHQAYQA="},
        {L"data\\Models.pck", L"ZABhAHQAYQA=/bQBvAGQAZQBsAHMALgBwAGMAawA="},
        {L"DATA/models.PCK", L"ZABhAHQAYQA=/bQBvAGQAZQBsAHMALgBwAGMAawA="},
        {L"øп", L"+AA~BA=="},  // Base64 "+", "/" (kept as "~") and "=" in one name
        {L"Данные", L"FAQwBD0EPQRLBDUE"},
    };
    for (const auto& [path, name] : cases) EXPECT_EQ(payloadFileName(path), name) << toUtf8(path);
    EXPECT_EQ(errorOf([] { payloadFileName(L"a/../b"); }), "unsafe virtual path component");
}

TEST(ListFile, Utf16WithMarkAndCrlfInsideZlib) {
    const std::vector<std::pair<std::wstring, std::wstring>> lines = {
        {L"configs\\skills.txt", L"0123456789ABCDEF0123456789ABCDEF"},
        {L"Данные\\\U0001F600.txt", L"D41D8CD98F00B204E9800998ECF8427E"}};
    const Bytes file = encodeUpdateList(lines);
    const std::wstring text =
        L"\uFEFFconfigs\\skills.txt=0123456789ABCDEF0123456789ABCDEF\r\n"
        L"Данные\\\U0001F600.txt=D41D8CD98F00B204E9800998ECF8427E\r\n";
    // The inflated bytes are compared whole, so the mark, the CRLF after the last line and the "="
    // between path and digest are all fixed. The path with a character beyond 16 bits has to come
    // out as a surrogate pair.
    EXPECT_EQ(inflateZlib(file, 1 << 20), toUtf16LeBytes(text));
    const UpdateList parsed = parseUpdateList(file);
    ASSERT_EQ(parsed.size(), 2u);
    EXPECT_EQ(parsed[1].path, lines[1].first);

    // An empty list is still a file: the mark alone, FF FE, which the parser reads as no entries.
    EXPECT_EQ(inflateZlib(encodeUpdateList({}), 16), (Bytes{0xFF, 0xFE}));
    EXPECT_TRUE(parseUpdateList(encodeUpdateList({})).empty());
}

TEST(VersionIni, SetsItsKeysAndKeepsEverythingElse) {
    const std::vector<std::pair<std::wstring, std::wstring>> versionOnly = {{L"Version", L"1"}};
    EXPECT_EQ(updateVersionIni(L"", versionOnly, {}), "Version=1\r\n");

    // A community's own keys, comments and sections stay; a duplicate of a
    // set key would override it for the launcher, so it goes; aliases of the
    // launcher keys go when asked.
    const std::wstring previous =
        L"\uFEFF[Main]\r\n; patch server\r\nVersion = 3\r\nProtectKey=abc\n"
        L"UpdateServersCount=1\r\nLauncherUrl=old.exe\r\nLauncherVer=2\r\n"
        L"Version=9\r\n\r\n\r\n";
    const std::vector<std::pair<std::wstring, std::wstring>> values = {
        {L"Version", L"4"},
        {L"LauncherFile", L"Launcher.exe"},
        {L"LauncherVer", L"5"},
        {L"LauncherMD5", L"0123456789ABCDEF0123456789ABCDEF"}};
    // Version is set where its first line stood and the later Version=9 is dropped; LauncherVer
    // also keeps its place. LauncherFile and LauncherMD5, not there before, go to the end in the
    // order of values. LauncherUrl goes because the third argument names it. The byte order mark,
    // the blanks around "=", the lone line feed and the trailing empty lines are evened out.
    const std::string updated = updateVersionIni(previous, values, {L"LauncherUrl", L"LauncherHash"});
    EXPECT_EQ(updated,
              "[Main]\r\n; patch server\r\nVersion=4\r\nProtectKey=abc\r\nUpdateServersCount=1\r\nLauncherVer=5\r\n"
              "LauncherFile=Launcher.exe\r\nLauncherMD5=0123456789ABCDEF0123456789ABCDEF\r\n");
    const ServerManifest manifest = parseServerManifest(Bytes(updated.begin(), updated.end()));
    EXPECT_EQ(manifest.version, 4);
    EXPECT_EQ(manifest.launcherVersion, 5);
    EXPECT_EQ(manifest.launcherFile, L"Launcher.exe");
    EXPECT_EQ(manifest.protectKey, L"abc");

    // Publishing again changes the value, not the shape.
    EXPECT_EQ(updateVersionIni(fromUtf8(updated), {{L"Version", L"5"}}, {}),
              "[Main]\r\n; patch server\r\nVersion=5\r\nProtectKey=abc\r\nUpdateServersCount=1\r\nLauncherVer=5\r\n"
              "LauncherFile=Launcher.exe\r\nLauncherMD5=0123456789ABCDEF0123456789ABCDEF\r\n");
}

TEST(LauncherBuildVersion, ReadFromTheVersionResourceOrNothing) {
    EXPECT_EQ(launcherBuildVersion(peImageWithVersion(7)), 7);
    EXPECT_EQ(launcherBuildVersion(peImageWithVersion(65535)), 65535);
    EXPECT_EQ(launcherBuildVersion(peImage()), std::nullopt);  // no resource section
    EXPECT_EQ(launcherBuildVersion(bytesOf("MZ")), std::nullopt);
    Bytes image = peImageWithVersion(7);
    // Each head is a copy of exactly cut bytes and the whole image is not among them, so none may
    // give a version. The step of 7 is odd and so cuts inside fields as well as between them.
    for (std::size_t cut = 0; cut < image.size(); cut += 7) {  // never reads past the end
        const Bytes head(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(cut));
        EXPECT_EQ(launcherBuildVersion(head), std::nullopt) << cut;
    }
    // One flipped bit in an image that gave 7 above, so the signature alone decides the result.
    image[0x200 + 0x58 + 40] ^= 1;  // not VS_FIXEDFILEINFO's signature
    EXPECT_EQ(launcherBuildVersion(image), std::nullopt);
}

TEST(ScanClient, MembersInsideTheirArchiveFolderAndLooseFiles) {
    TempDir client;
    putFile(client.path, L"a.txt", bytesOf("loose a"));
    // The archive has a member of this path, and the member wins; the different contents show
    // which one was read.
    putFile(client.path, L"configs/shadowed.txt", bytesOf("loose copy"));
    // Archives are opened only at the top level; below it a .pck is published as an ordinary file,
    // so these bytes need not be a real archive.
    putFile(client.path, L"x64/data.pck", bytesOf("not an archive below the top level"));
    putFile(client.path, L"gfx.pkx", bytesOf("part without its archive"));
    PckBuilder archive(3);
    archive.member("configs\\skills.txt", bytesOf("skills"), true)
        .member(gbk(L"Configs/Папка/Б.txt"), bytesOf("cyrillic member"))
        .member("surfaces\\stray.dds", bytesOf("outside"))
        .member("configs\\dup.txt", bytesOf("first"))
        .member("CONFIGS\\DUP.TXT", bytesOf("second"))
        .member("configs", bytesOf("no folder"))
        .member("configs\\shadowed.txt", bytesOf("member copy"))
        .build();
    writeImage(client.file(L"Configs.pck"), archive.image);
    // An archive continued in surfaces.pkx, a member across the boundary.
    PckBuilder parted(3);
    // The data begins 1000 bytes before the end of the first part, so the 5000-byte member cannot
    // fit there. The ASSERT_TRUE on surfaces.pkx makes sure the test really has a second part to
    // read.
    parted.dataPos = kPckFirstPartCapacity - 1000;  // sparse up to the boundary
    parted.member("surfaces\\span.dds", pattern(5000, 4)).build();
    writeImage(client.file(L"surfaces.pck"), parted.image);
    ASSERT_TRUE(fs::exists(client.path / "surfaces.pkx"));

    Reports reports;
    const ClientTree tree =
        scanClient(platform::widePath(client.path), static_cast<std::int32_t>(kKey1), kKey2, reports.sink());
    // Sorted without regard to letter case: by plain character codes CONFIGS would come before
    // a.txt. The duplicate has the spelling of the member that replaced the first,
    // CONFIGS\DUP.TXT.
    EXPECT_EQ(pathsOf(tree), (std::vector<std::wstring>{L"a.txt", L"CONFIGS\\DUP.TXT", L"configs\\shadowed.txt",
                                                        L"configs\\skills.txt", L"Configs\\Папка\\Б.txt",
                                                        L"surfaces\\span.dds", L"x64\\data.pck"}));
    const std::pair<std::wstring, Bytes> contents[] = {{L"CONFIGS\\DUP.TXT", bytesOf("second")},
                                                       {L"configs\\shadowed.txt", bytesOf("member copy")},
                                                       {L"configs\\skills.txt", bytesOf("skills")},
                                                       {L"Configs\\Папка\\Б.txt", bytesOf("cyrillic member")},
                                                       {L"surfaces\\span.dds", pattern(5000, 4)}};
    for (const auto& [path, content] : contents) {
        const auto entry = std::find_if(tree.entries.begin(), tree.entries.end(),
                                        [&](const ClientEntry& e) { return e.path == path; });
        ASSERT_NE(entry, tree.entries.end());
        EXPECT_EQ(readClientEntry(*entry), content) << toUtf8(path);
    }
    EXPECT_TRUE(
        reports.has(L"left out Configs.pck member surfaces\\stray.dds: not inside the archive's folder Configs"));
    EXPECT_TRUE(reports.has(L"left out Configs.pck member configs: not inside the archive's folder Configs"));
    EXPECT_TRUE(
        reports.has(L"left out Configs.pck member configs\\dup.txt: a later member of the same name replaces it"));
    EXPECT_TRUE(
        reports.has(L"left out configs\\shadowed.txt: the archive member Configs.pck member "
                    L"configs\\shadowed.txt has the same path"));
    EXPECT_TRUE(reports.has(L"left out gfx.pkx: an archive part without its .pck"));
    // Once per archive, counting the members outside its folder.
    EXPECT_TRUE(reports.has(L"hint: only the members of Configs.pck below Configs\\ reach players (as "
                            L"element\\Configs\\...); add the 2 left out above to the archive of their own "
                            L"folder, or publish them as loose files"));
    // Two members outside the folder, one replaced duplicate, one shadowed loose file, one part
    // without its archive and the hint make 6. The exact count also shows that surfaces.pkx, which
    // has its archive, is not reported.
    EXPECT_EQ(reports.lines.size(), 6u);
}

TEST(ScanClient, RefusesEveryNameTheLauncherWouldRefuse) {
    TempDir client;
    putFile(client.path, L"good.txt", bytesOf("good"));
    putFile(client.path, L" lead.txt", bytesOf("a blank that trimming would lose"));
    std::vector<std::wstring> expected = {L"cannot publish  lead.txt: white space at the start or end of the path",
                                          L"cannot publish configs.pck member configs\\con.txt: reserved Windows "
                                          L"device name in virtual path",
                                          L"cannot publish configs.pck member configs\\a|b.txt: invalid character in "
                                          L"virtual path"};
    if (!windowsFileNames()) {
        putFile(client.path, L"nul.txt", bytesOf("device"));
        putFile(client.path, L"dir\\name.txt", bytesOf("backslash inside a name"));
        putFile(client.path, L"Same.txt", bytesOf("1"));
        putFile(client.path, L"same.TXT", bytesOf("2"));
        // Written through a narrow string because the byte FF is no UTF-8 and the name could not
        // be given as wide text; the report shows it as U+FFFD.
        writeAllBytes(client.path / std::string("bad\xff.txt"), bytesOf("not UTF-8"));
        expected.push_back(L"cannot publish nul.txt: reserved Windows device name in virtual path");
        expected.push_back(L"cannot publish dir\\name.txt: the file name cannot be written in a list");
        expected.push_back(L"cannot publish bad\uFFFD.txt: the file name cannot be written in a list");
    }
    PckBuilder archive(2);
    archive.member("configs\\con.txt", bytesOf("x")).member("configs\\a|b.txt", bytesOf("y")).build();
    writeImage(client.file(L"configs.pck"), archive.image);

    Reports reports;
    // The scan goes on after a refusal and throws once at the end, so a single run names each file
    // that has to change. The thrown text carries just the number; the names are in the reports.
    const std::string error = errorOf(
        [&] { scanClient(platform::widePath(client.path), static_cast<std::int32_t>(kKey1), kKey2, reports.sink()); });
    for (const std::wstring& line : expected) EXPECT_TRUE(reports.has(line)) << toUtf8(line);
    if (!windowsFileNames()) {
        // Which of the two is named first depends on the folder's order.
        EXPECT_TRUE(
            reports.has(L"cannot publish same.TXT: the servers would keep it under the same name as Same.txt") ||
            reports.has(L"cannot publish Same.txt: the servers would keep it under the same name as same.TXT"));
    }
    // Of the two names that differ only in case one is refused and one kept, hence 1 more: 7 lines
    // where such names can be created, 3 on Windows.
    const std::size_t refused = expected.size() + (windowsFileNames() ? 0 : 1);
    EXPECT_EQ(reports.lines.size(), refused);
    EXPECT_EQ(error, "the client folder holds " + std::to_string(refused) + " file(s) that cannot be published");
}

TEST(ScanClient, AnUnreadableArchiveFailsWithItsName) {
    TempDir client;
    // At the top level the name alone makes this an archive, so unreadable content stops the scan
    // instead of being published as a loose file, and the error starts with the archive's name.
    putFile(client.path, L"configs.pck", bytesOf("not an archive"));
    Reports reports;
    EXPECT_EQ(errorOf([&] {
                  scanClient(platform::widePath(client.path), static_cast<std::int32_t>(kKey1), kKey2, reports.sink());
              }),
              "configs.pck: unknown PCK signature");
}

TEST(ScanClient, AnInterruptedArchiveWriteIsNotPublished) {
    TempDir client;
    // The journal alone is enough, without the archive beside it, and its name is recognised
    // although part of it is in capitals.
    putFile(client.path, L"Configs.PCK-journal", bytesOf("a journal"));
    Reports reports;
    EXPECT_EQ(errorOf([&] {
                  scanClient(platform::widePath(client.path), static_cast<std::int32_t>(kKey1), kKey2, reports.sink());
              }),
              "Configs.PCK-journal: a write into its archive was interrupted; roll it back first (vornela-pck rollback)");
}

// A client folder and a mirror folder beside it.
struct Scene {
    PublishOptions options(std::int32_t version) const {
        PublishOptions o;
        o.clientDir = platform::widePath(client.path);
        o.mirrorDir = platform::widePath(out());
        o.version = version;
        return o;
    }
    // Not created here: a first publication has to make the folder itself, and the tests can put
    // files beside it that are outside both client and mirror, such as a launcher to offer.
    fs::path out() const { return mirror.path / "out"; }
    // The name from payloadFileName may contain "/", which then makes subfolders under element, as
    // for video\intro.bik.
    fs::path payload(const std::wstring& path) const {
        return out() / "element" / platform::fsPath(payloadFileName(path));
    }

    // Two separate temporary folders, since publishClient refuses a mirror inside the client.
    TempDir client, mirror;
    Reports reports;
};

// Long enough that zlib makes them shorter.
Bytes text(std::string_view word) {
    std::string repeated;
    // The longest used, "raw video", comes to 450 bytes, below the limit of 1000 that the tests
    // give inflateZlib.
    for (int i = 0; i < 50; ++i) repeated += word;
    return bytesOf(repeated);
}

TEST(Publish, RewritesOnlyPayloadsWhoseBytesChange) {
    Scene s;
    putFile(s.client.path, L"a.txt", text("same"));
    putFile(s.client.path, L"b.txt", text("before"));
    putFile(s.client.path, L"video/intro.bik", text("raw video"));
    publishClient(s.options(1), s.reports.sink());

    std::map<std::wstring, fs::file_time_type> stamps;
    for (const wchar_t* path : {L"a.txt", L"b.txt", L"video\\intro.bik"}) {
        // Set a day back because a rewrite within the clock's resolution could leave the time
        // unchanged and pass unseen. The stamp is then read back from the file, as the file system
        // may round what it was given.
        fs::last_write_time(s.payload(path), fs::file_time_type::clock::now() - std::chrono::hours(24));
        stamps[path] = fs::last_write_time(s.payload(path));
    }
    putFile(s.client.path, L"b.txt", text("after"));
    PublishOptions second = s.options(2);
    // The pattern folds case, so it covers intro.bik. The file's content is the same as before;
    // only its payload goes from compressed to plain.
    second.rawPatterns = {L"*.BIK"};
    const PublishSummary summary = publishClient(second, s.reports.sink());

    EXPECT_EQ(fs::last_write_time(s.payload(L"a.txt")), stamps[L"a.txt"]);
    EXPECT_NE(fs::last_write_time(s.payload(L"b.txt")), stamps[L"b.txt"]);
    EXPECT_NE(fs::last_write_time(s.payload(L"video\\intro.bik")), stamps[L"video\\intro.bik"]);  // now raw
    EXPECT_EQ(readAllBytes(s.payload(L"video\\intro.bik")), text("raw video"));
    EXPECT_EQ(inflateZlib(readAllBytes(s.payload(L"b.txt")), 1000), text("after"));
    // The payloads written are those of b.txt and intro.bik, but changed counts 1, as only b.txt
    // has new content: the switch to raw is a rewrite, not a changed file.
    EXPECT_EQ(summary.payloadsWritten, 2u);
    EXPECT_EQ(summary.changed, 1u);
    EXPECT_TRUE(s.reports.lines.empty());
}

TEST(Publish, APayloadZlibWouldLengthenGoesAsTheFileIs) {
    Scene s;
    const Bytes noisy = noise(3000);
    ASSERT_GT(compressZlib(noisy).size(), noisy.size());
    putFile(s.client.path, L"short.txt", bytesOf("tiny"));
    putFile(s.client.path, L"empty.txt", {});
    putFile(s.client.path, L"data/noise.bin", noisy);
    putFile(s.client.path, L"long.txt", text("long "));
    publishClient(s.options(1), s.reports.sink());

    EXPECT_EQ(readAllBytes(s.payload(L"short.txt")), bytesOf("tiny"));
    EXPECT_EQ(readAllBytes(s.payload(L"empty.txt")), Bytes{});
    EXPECT_EQ(inflateZlib(readAllBytes(s.payload(L"long.txt")), 1000), text("long "));
    // One line for each, with both sizes; none for the file zlib shortens.
    ASSERT_EQ(s.reports.lines.size(), 3u);
    // The lines follow the sorted paths, not the order in which the files were made.
    EXPECT_EQ(s.reports.lines[0], L"published raw: data\\noise.bin (zlib would make its 3000 bytes " +
                                      decimal(static_cast<std::uint64_t>(compressZlib(noisy).size())) + L")");
    // 8 bytes for nothing: 2 of zlib header, 2 for an empty block and 4 of Adler-32. For "tiny"
    // the block takes 6, making 12.
    EXPECT_EQ(s.reports.lines[1], L"published raw: empty.txt (zlib would make its 0 bytes 8)");
    EXPECT_EQ(s.reports.lines[2], L"published raw: short.txt (zlib would make its 4 bytes 12)");

    // Written once, told once: the same payload again is left as it is.
    s.reports.lines.clear();
    const PublishSummary summary = publishClient(s.options(2), s.reports.sink());
    EXPECT_EQ(summary.payloadsWritten, 0u);
    EXPECT_TRUE(s.reports.lines.empty());
}

TEST(Publish, RefusesBeforeWritingWhatTheMirrorCouldNotServe) {
    const std::string badLauncherName =
        " cannot be offered: use letters, digits, \"-\", \"_\", \"~\" and single dots, and no name the mirror "
        "uses itself";
    // setup runs on a scene that already holds ok.txt and options for version 1, and spoils one
    // thing in it, so that the error can be traced to that. errorInScene serves where the text
    // contains temporary paths known only at run time.
    struct Case {
        const char* what;
        std::function<void(Scene&, PublishOptions&)> setup;
        std::string error;
        // For a text that names the scene's folders, instead of `error`.
        std::function<std::string(const Scene&, const PublishOptions&)> errorInScene = {};
    };
    const Case cases[] = {
        {"payload names equal but for letter case",
         [](Scene& s, PublishOptions&) {
             // Only ASCII letters are folded, so these are two different files: 30 00 10 04 gives
             // Q as its fourth character and 30 00 2A 04 gives q. A file system that ignores case
             // would store one over the other.
             putFile(s.client.path, L"0А", bytesOf("1"));  // MAAQBA==
             putFile(s.client.path, L"0Ъ", bytesOf("2"));  // MAAqBA==
         },
         "1 payload name(s) would collide on a case-insensitive file system"},
        {"a file the launcher cannot inflate",
         [](Scene& s, PublishOptions&) {
             putFile(s.client.path, L"zz.bin", {});
             platform::File f = platform::openFile(platform::widePath(s.client.path / "zz.bin"),
                                                   {platform::FileAccess::Write, platform::kShareNone,
                                                    platform::FileCreate::OpenExisting, platform::kHintNone});
             // One byte more than 2 GiB, which is 0x80000000, so the bound is tested from just
             // above.
             ASSERT_TRUE(platform::setFileSize(f, 0x80000001ull));  // sparse, and never read
         },
         "zz.bin is larger than the launcher inflates (2 GiB): publish it with --raw"},
        {"a launcher name the launcher refuses",
         [](Scene& s, PublishOptions& o) {
             // These two bytes are no executable, yet the error expected is about the name: the
             // name is checked before the content.
             putFile(s.mirror.path, L"Launcher..exe", bytesOf("MZ"));
             o.launcherFile = platform::widePath(s.mirror.path / "Launcher..exe");
         },
         "the launcher file name Launcher..exe" + badLauncherName},
        {"a launcher named like a list",
         [](Scene& s, PublishOptions& o) {
             // Names the mirror uses itself, such as update1.list, are refused here even with a
             // capital letter and a number not yet published.
             putFile(s.mirror.path, L"Update7.list", bytesOf("MZ"));
             o.launcherFile = platform::widePath(s.mirror.path / "Update7.list");
         },
         "the launcher file name Update7.list" + badLauncherName},
        {"a launcher that is no x64 executable",
         [](Scene& s, PublishOptions& o) {
             // 0x14C is the x86 machine type and 0x10B the 32-bit optional header, so this stands
             // for an executable of the wrong kind, not for damaged data.
             putFile(s.mirror.path, L"Launcher.exe", peImage({.machine = 0x14C, .magic = 0x10B}));
             o.launcherFile = platform::widePath(s.mirror.path / "Launcher.exe");
         },
         "the launcher file Launcher.exe is not a 64-bit Windows executable the launcher accepts "
         "(Обновление лаунчера должно быть x64)"},
        {"a launcher built as another version than announced",
         [](Scene& s, PublishOptions& o) {
             putFile(s.mirror.path, L"Launcher.exe", peImageWithVersion(3));
             o.launcherFile = platform::widePath(s.mirror.path / "Launcher.exe");
             o.launcherVersion = 2;
         },
         "the launcher file Launcher.exe was built as version 3, not 2: announce --launcher-version 3, or build "
         "it with -DVORNELA_LAUNCHER_VERSION=2"},
        {"a mirror inside the client",
         [](Scene& s, PublishOptions& o) { o.mirrorDir = platform::widePath(s.client.path / "mirror"); },
         "the mirror folder and the client folder must lie outside each other"},
        {"the game folder given for the client folder",
         [](Scene& s, PublishOptions&) { putFile(s.client.path, L"Element/ok.txt", bytesOf("one level too deep")); },
         "",
         [](const Scene& s, const PublishOptions& o) {
             return "the client folder " + toUtf8(o.clientDir) +
                    " holds an element folder, so it is the game folder above the client: give --client " +
                    toUtf8(platform::widePath(s.client.path / "Element")) +
                    " (from here players would get element\\Element\\...)";
         }},
        {"a file where the mirror folder goes",
         [](Scene& s, PublishOptions&) { putFile(s.mirror.path, L"out", bytesOf("a file")); }, "",
         [](const Scene&, const PublishOptions& o) {
             return "the mirror folder " + toUtf8(o.mirrorDir) + " is not a folder";
         }},
        {"a mirror that lost its md5files.list",
         [](Scene& s, PublishOptions& o) {
             // The new version 3 is above the mirror's 2, so the refusal comes from the missing
             // list and not from the version.
             putFile(s.out(), L"version.ini", bytesOf("Version=2\r\n"));
             o.version = 3;
         },
         "the mirror is at version 2 but has no md5files.list"},
    };
    for (const Case& c : cases) {
        Scene s;
        putFile(s.client.path, L"ok.txt", bytesOf("ok"));
        PublishOptions o = s.options(1);
        c.setup(s, o);
        const std::string error = c.errorInScene ? c.errorInScene(s, o) : c.error;
        const fs::path target = platform::fsPath(o.mirrorDir);
        // One case puts a version.ini there itself, so the check is that its presence does not
        // change, not that there is none.
        const bool hadIni = fs::exists(target / "version.ini");
        EXPECT_EQ(errorOf([&] { publishClient(o, s.reports.sink()); }), error) << c.what;
        EXPECT_FALSE(fs::exists(target / "element")) << c.what;
        EXPECT_EQ(fs::exists(target / "version.ini"), hadIni) << c.what;
    }
}

// A link where a file of the mirror goes is neither replaced nor written
// through, and nothing else is written either: every name is checked first.
TEST(Publish, ALinkInTheMirrorStopsThePublicationBeforeAnyWrite) {
    Scene s;
    putFile(s.client.path, L"ok.txt", text("ok"));
    putFile(s.mirror.path, L"elsewhere.list", bytesOf("not the mirror's"));
    // Made by hand so that the link can be in place before the first publication. update1.list is
    // the name that version 1 writes.
    fs::create_directories(s.out());
    std::error_code ec;
    fs::create_symlink(s.mirror.path / "elsewhere.list", s.out() / "update1.list", ec);
    if (ec) GTEST_SKIP() << "no symbolic links here";
    // Wine shows a Unix link as the file it points to.
    if (platform::nodeKind(platform::widePath(s.out() / "update1.list"), ec) != platform::NodeKind::Link)
        GTEST_SKIP() << "the system does not tell this link from a file";
    const std::wstring link = platform::widePath(s.out() / "update1.list");
    EXPECT_EQ(errorOf([&] { publishClient(s.options(1), s.reports.sink()); }),
              "cannot write " + toUtf8(link) +
                  ": it is a symbolic link, which is left as it is, and so is the file it points to; give that file "
                  "itself");
    // Three ways to go wrong are kept apart: the link replaced by a file, the file it points to
    // overwritten, and other files written before the link was met.
    EXPECT_TRUE(fs::is_symlink(s.out() / "update1.list"));
    EXPECT_EQ(readAllBytes(s.mirror.path / "elsewhere.list"), bytesOf("not the mirror's"));
    EXPECT_FALSE(fs::exists(s.out() / "element"));
    EXPECT_FALSE(fs::exists(s.out() / "md5files.list"));
    EXPECT_FALSE(fs::exists(s.out() / "version.ini"));
}

}  // namespace
