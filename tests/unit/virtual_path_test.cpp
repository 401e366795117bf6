/*
 * Checks the rules that turn a path from the file list into a place on disk or on the server. A
 * path is validated first, and toServerPath and toLocalPath throw for one that fails, so a path
 * can never lead out of the base folder. Normalising only tidies the spelling and refuses nothing.
 * The expected values are fixed strings, except in the last test, which builds them with
 * std::filesystem.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/text.h"
#include "core/virtual_path.h"
#include "platform/files.h"
#include "platform/std_filesystem.h"

namespace {

// Turns the verdict into a string that a table can hold: empty for a valid path, otherwise the
// message. Any exception other than LauncherError passes through and fails the test.
std::string validationError(const std::wstring& path) {
    try {
        validateVirtualPath(path);
        return "";
    } catch (const LauncherError& e) {
        return e.what();
    }
}

// Space around the whole path is trimmed, the wide U+3000 included, but a space or dot at the end
// of a component is refused, since Windows would drop it and open another name. Device names count
// in any letter case and with any extension, so "aux.tar.gz" is refused while COM0, COM10 and
// CONFIG are ordinary names.
TEST(VirtualPath, ValidationVerdicts) {
    struct Case {
        const wchar_t* path;
        const char* error;
    };
    const Case cases[] = {
        {L"data/models.pck", ""},
        {L"  x64/elementclient_64.exe \t", ""},
        {L"surfaces\\iconset\\iconlist_guild.txt", ""},
        {L"COM0/COM10/CONFIG/console.log", ""},
        {L"Папка/файл.txt", ""},
        {L"", "empty virtual path"},
        {L" \t\u3000", "empty virtual path"},
        {L"\\data\\a", "absolute/UNC virtual path is forbidden"},
        {L"/data/a", "absolute/UNC virtual path is forbidden"},
        {L"\\\\server\\share\\a", "absolute/UNC virtual path is forbidden"},
        {L"C:\\windows\\a", "drive/ADS virtual path is forbidden"},
        {L"data\\a.txt:stream", "drive/ADS virtual path is forbidden"},
        {L"data\\", "unsafe virtual path component"},
        {L"data\\\\a", "unsafe virtual path component"},
        {L"data/./a", "unsafe virtual path component"},
        {L"data/../../a", "unsafe virtual path component"},
        {L"data /a", "ambiguous Windows path component"},
        {L"data./a", "ambiguous Windows path component"},
        {L"data/con.txt", "reserved Windows device name in virtual path"},
        {L"Nul", "reserved Windows device name in virtual path"},
        {L"aux.tar.gz", "reserved Windows device name in virtual path"},
        {L"x/com1.log", "reserved Windows device name in virtual path"},
        {L"LPT9", "reserved Windows device name in virtual path"},
        {L"a|b", "invalid character in virtual path"},
        {L"a?b", "invalid character in virtual path"},
        {L"a\tb/c", "invalid character in virtual path"},
        {L"a\"b", "invalid character in virtual path"},
        {L"a*b<c>", "invalid character in virtual path"},
    };
    for (const auto& c : cases) EXPECT_EQ(validationError(c.path), c.error) << toUtf8(c.path);
}

// Each path here breaks two rules, and the message shows which was met first. In "con.\a|b" the
// dot at the end of the first component wins over the bad character in the second.
TEST(VirtualPath, FirstFailingCheckDecides) {
    // A colon is refused before the components are looked at.
    EXPECT_EQ(validationError(L"..\\c:x"), "drive/ADS virtual path is forbidden");
    // Components are checked in order, each check in order.
    EXPECT_EQ(validationError(L"con.\\a|b"), "ambiguous Windows path component");
    // The first component's bad character is found before the device name in the second.
    EXPECT_EQ(validationError(L"a|b\\con"), "invalid character in virtual path");
}

// Letter case is kept. Separators at the front are dropped here, although validation refuses such
// a path, so this function is no replacement for the check.
TEST(VirtualPath, NormalFormUsesBackslashes) {
    EXPECT_EQ(normalizeVirtualPath(L"  data/sub/File.TXT \t"), L"data\\sub\\File.TXT");
    EXPECT_EQ(normalizeVirtualPath(L"//a/b"), L"a\\b");
    EXPECT_EQ(normalizeVirtualPath(L""), L"");
}

// A component is lowercased, written as UTF-16 with the low byte first, and then as Base64. "abc"
// is the bytes 61 00 62 00 63 00, which give "YQBiAGMA". "data" has 8 bytes and needs one "=",
// escaped as %3D. The "/" between components stays, so one inside the Base64 text has to be
// replaced.
TEST(VirtualPath, ServerPathEncodesEachComponent) {
    EXPECT_EQ(toServerPath(L"data"), L"ZABhAHQAYQA%3D");
    EXPECT_EQ(toServerPath(L"abc"), L"YQBiAGMA");
    EXPECT_EQ(toServerPath(L"Models.pck"), L"bQBvAGQAZQBsAHMALgBwAGMAawA%3D");
    EXPECT_EQ(toServerPath(L" data/Models.pck "), L"ZABhAHQAYQA%3D/bQBvAGQAZQBsAHMALgBwAGMAawA%3D");
    // Base64 "/" becomes "~" and "+" is escaped: U+03FF is /wM=, three U+00FB are +wD7APsA.
    EXPECT_EQ(toServerPath(L"\u03FF"), L"~wM%3D");
    EXPECT_EQ(toServerPath(L"\u00FB\u00FB\u00FB"), L"%2BwD7APsA");
}

// Latin spellings that differ only in case share one server path, while Cyrillic ones stay apart.
TEST(VirtualPath, ServerPathFoldsLatinCaseOnly) {
    EXPECT_EQ(toServerPath(L"DATA\\MODELS.PCK"), toServerPath(L"data/models.pck"));
    EXPECT_NE(toServerPath(L"Папка"), toServerPath(L"папка"));
    EXPECT_THROW(toServerPath(L"../x"), LauncherError);
}

TEST(VirtualPath, LocalPathStaysBelowBase) {
    using platform::Path;
    const Path base = Path(L"game") / Path(L"element");
    EXPECT_EQ(toLocalPath(base, L"data/models.pck"), base / Path(L"data") / Path(L"models.pck"));
    // The base is normalised too: game/x/../element becomes game/element before the path is added.
    EXPECT_EQ(toLocalPath(Path(L"game") / Path(L"x") / Path(L"..") / Path(L"element"), L"a"), base / Path(L"a"));
    EXPECT_EQ(platform::widePath(toLocalPath(base, L"Папка\\файл.txt").filename()), L"файл.txt");
    EXPECT_THROW(toLocalPath(base, L"..\\..\\evil"), LauncherError);
}

// The local path is what joining the components with std::filesystem and
// normalising gave, character for character, for the bases a launcher runs
// from (absolute, relative, with "..", a trailing separator, a drive, a
// server, non-ASCII names) and for paths that must be refused.
TEST(VirtualPath, LocalPathIsTheStandardLibrarysJoin) {
    const std::vector<std::wstring> bases = {
        L"game/element", L"game\\x\\..\\element", L"element", L"element/", L"/home/игрок/PW/element",
        L"C:\\Games\\PW\\element", L"C:/Games/PW/element/", L"C:element", L"\\\\server\\share\\PW\\element",
        L"..\\PW\\element", L".", L""};
    // Four of these are valid and six are refused, so the twelve bases give 48 joins to compare
    // and 72 calls that must throw. "a..b" is valid, because only a component that is exactly ".."
    // climbs.
    const std::vector<std::wstring> paths = {L"data/models.pck", L"\\configs\\skills.txt", L"x64//game.dll",
                                             L"Папка\\файл.txt", L" userdata/a.cfg ", L"a..b\\c", L"..\\..\\evil",
                                             L"C:\\evil", L"\\\\server\\x", L"a/./b"};
    for (const std::wstring& base : bases) {
        for (const std::wstring& path : paths) {
            SCOPED_TRACE(toUtf8(base + L" + " + path));
            // validateVirtualPath decides which result is expected, so this test shows that
            // toLocalPath agrees with it, not that the verdict is right.
            bool valid = true;
            try {
                validateVirtualPath(path);
            } catch (const LauncherError&) {
                valid = false;
            }
            if (!valid) {
                EXPECT_THROW(toLocalPath(platform::Path(base), path), LauncherError);
                continue;
            }
            std::filesystem::path expected = platform::fsPath(base);
            const std::wstring normal = normalizeVirtualPath(path);
            for (std::size_t start = 0, end; start <= normal.size(); start = end + 1) {
                // The last component has no separator after it, so the end is capped at the
                // length. Without the cap, npos + 1 would wrap to 0 and the loop would never end.
                // For "data\models.pck" the ends are 4 and 15, and the next start, 16, stops it.
                end = std::min(normal.find(L'\\', start), normal.size());
                // Appending an empty component would add a separator to the end of the path.
                if (end > start) expected /= platform::fsPath(normal.substr(start, end - start));
            }
            // Compared as text, because path equality on Windows treats both kinds of slash as the
            // same and would hide a difference.
            EXPECT_EQ(platform::widePath(toLocalPath(platform::Path(base), path)),
                      platform::widePath(expected.lexically_normal()));
        }
    }
}

}  // namespace
