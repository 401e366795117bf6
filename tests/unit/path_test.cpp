// platform::Path against the standard library's path, operation by
// operation, on the shapes of path the launcher builds and checks. The same
// table runs natively (POSIX rules: "\" is an ordinary character) and in the
// Windows build under Wine (drive letters, servers, both separators), so each
// build holds our rules to its own system's std::filesystem.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/text.h"
#include "platform/path.h"
#include "platform/std_filesystem.h"

namespace {

using platform::Path;

// Each entry sits on an edge of the rules. "C:" is a drive alone, "C:a" is relative to that drive
// and "C:\" is its root, but under POSIX rules all three are plain names. ".profile" has a stem
// and no extension, while "archive.tar.gz" splits at the last dot into "archive.tar" and ".gz".
const std::vector<std::wstring> kPaths = {
    L"", L"a", L"a/b", L"a\\b", L"a/b/", L"a\\b\\", L"a//b", L"a\\\\b//", L"a/\\b", L"/", L"\\", L"/a", L"//a",
    L"///a", L"//", L"///", L"\\\\", L"\\/", L"C:", L"C:a", L"C:\\", L"C:/", L"C:\\\\", L"C:\\a\\b", L"C:/a\\b/",
    L"c:\\Games\\PW\\element", L"\\\\server", L"\\\\server\\share\\x", L"//server/share", L"\\\\\\x", L".", L"..",
    L"./a", L"a/.", L"a/./", L"./", L"a/..", L"a/../..", L"../a", L"../../x", L"a/./b/../c", L"a\\.\\b\\..\\c",
    L"/..", L"/../a", L"\\..\\a", L"C:\\..\\a", L"C:..", L"C:..\\a", L"x/y/../../..", L"a/b/../", L"a/b/..",
    L".././..", L"../a/../..", L"a/../../b/", L"game/x/../element", L"element\\configs\\..\\..\\..\\evil",
    L".profile", L"a/.profile", L"archive.pck", L"element/configs.pck", L"archive.tar.gz", L"a.b/c", L"name.",
    L"..a", L"a/..b", L"Папка/файл.txt", L"C:\\Игры\\PW\\element\\Папка\\файл.txt", L"/home/игрок/PW/element",
    L"elementclient_64.exe", L"d:file.txt",
};

// The standard path's native text is narrow on POSIX; making it wide allows a direct comparison
// with Path's text on both systems.
std::wstring wide(const std::filesystem::path& p) { return platform::widePath(p); }

TEST(Path, DecomposesAsTheStandardPath) {
    for (const std::wstring& text : kPaths) {
        SCOPED_TRACE(toUtf8(text));
        const Path ours(text);
        const std::filesystem::path theirs = platform::fsPath(text);
        // Texts are compared, not path objects: path equality holds "a/b" and "a//b" to be the
        // same and would hide a difference in separators.
        EXPECT_EQ(ours.parent_path().native(), wide(theirs.parent_path()));
        EXPECT_EQ(ours.filename().native(), wide(theirs.filename()));
        EXPECT_EQ(ours.stem().native(), wide(theirs.stem()));
        EXPECT_EQ(ours.extension().native(), wide(theirs.extension()));
        EXPECT_EQ(ours.has_filename(), theirs.has_filename());
        EXPECT_EQ(ours.has_root_name(), theirs.has_root_name());
        EXPECT_EQ(ours.has_root_directory(), theirs.has_root_directory());
        EXPECT_EQ(ours.is_absolute(), theirs.is_absolute());
        EXPECT_EQ(ours.lexically_normal().native(), wide(theirs.lexically_normal()));
        // Feeds a result back in, so a parent must itself be a well-formed path; at a root such as
        // "/" the parent stays "/".
        EXPECT_EQ(ours.parent_path().parent_path().native(), wide(theirs.parent_path().parent_path()));
    }
}

TEST(Path, JoinsAsTheStandardPath) {
    const std::vector<std::wstring> lefts = {L"",     L"a",  L"a/", L"a\\", L"/",  L"C:",           L"C:\\x",
                                             L"C:x",  L"D:", L"..", L"a/b/..", L"\\\\server\\s", L"\\\\server",
                                             L"Папка"};
    // An absolute right side replaces the left. Under Windows rules "\b" keeps the drive of the
    // left, so "C:\x" gives "C:\b", and "d:b" on another drive replaces it whole. An empty right
    // side adds a separator: "a" becomes "a/".
    const std::vector<std::wstring> rights = {L"",   L"b",  L"b/c", L"b\\c", L"/b",   L"\\b", L"C:",   L"C:b",
                                              L"C:\\b", L"D:\\b", L"d:b", L"..", L"./", L"файл.txt", L"\\\\srv\\b"};
    for (const std::wstring& left : lefts) {
        for (const std::wstring& right : rights) {
            SCOPED_TRACE(toUtf8(left + L" / " + right));
            const Path joined = Path(left) / Path(right);
            const std::filesystem::path expected = platform::fsPath(left) / platform::fsPath(right);
            EXPECT_EQ(joined.native(), wide(expected));
            EXPECT_EQ(joined.lexically_normal().native(), wide(expected.lexically_normal()));
            // The append changes its left side in place, so it starts from a fresh copy; both
            // operators must agree on the text.
            Path appended(left);
            appended /= Path(right);
            EXPECT_EQ(appended.native(), joined.native());
        }
    }
}

TEST(Path, ComparesAsTheStandardPath) {
    const std::vector<std::wstring> paths = {L"a/b", L"a\\b", L"a//b", L"a/b/", L"a/c", L"a", L"/a/b", L"C:\\a",
                                             L"C:/a", L"c:\\a", L"C:a", L"", L"b", L"a/b/c", L"Папка/файл"};
    // Only the sign of compare has a meaning, its size may differ between the two, so both results
    // are reduced to -1, 0 or 1.
    const auto sign = [](int value) { return (value > 0) - (value < 0); };
    for (const std::wstring& left : paths) {
        for (const std::wstring& right : paths) {
            SCOPED_TRACE(toUtf8(left + L" <> " + right));
            EXPECT_EQ(sign(Path(left).compare(Path(right))),
                      sign(platform::fsPath(left).compare(platform::fsPath(right))));
            // Equality goes element by element: "a/b" equals "a//b", but not "a/b/", whose
            // trailing separator adds an empty last element.
            EXPECT_EQ(Path(left) == Path(right), platform::fsPath(left) == platform::fsPath(right));
        }
    }
}

}  // namespace
