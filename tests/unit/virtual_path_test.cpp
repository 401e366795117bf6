#include <gtest/gtest.h>

#include "core/error.h"
#include "core/text.h"
#include "core/virtual_path.h"
#include "platform/files.h"

namespace {

std::string validationError(const std::wstring& path) {
    try {
        validateVirtualPath(path);
        return "";
    } catch (const LauncherError& e) {
        return e.what();
    }
}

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

TEST(VirtualPath, FirstFailingCheckDecides) {
    // A colon is refused before the components are looked at.
    EXPECT_EQ(validationError(L"..\\c:x"), "drive/ADS virtual path is forbidden");
    // Components are checked in order, each check in order.
    EXPECT_EQ(validationError(L"con.\\a|b"), "ambiguous Windows path component");
    EXPECT_EQ(validationError(L"a|b\\con"), "invalid character in virtual path");
}

TEST(VirtualPath, NormalFormUsesBackslashes) {
    EXPECT_EQ(normalizeVirtualPath(L"  data/sub/File.TXT \t"), L"data\\sub\\File.TXT");
    EXPECT_EQ(normalizeVirtualPath(L"//a/b"), L"a\\b");
    EXPECT_EQ(normalizeVirtualPath(L""), L"");
}

TEST(VirtualPath, ServerPathEncodesEachComponent) {
    EXPECT_EQ(toServerPath(L"data"), L"ZABhAHQAYQA%3D");
    EXPECT_EQ(toServerPath(L"abc"), L"YQBiAGMA");
    EXPECT_EQ(toServerPath(L"Models.pck"), L"bQBvAGQAZQBsAHMALgBwAGMAawA%3D");
    EXPECT_EQ(toServerPath(L" data/Models.pck "), L"ZABhAHQAYQA%3D/bQBvAGQAZQBsAHMALgBwAGMAawA%3D");
    // Base64 "/" becomes "~" and "+" is escaped: U+03FF is /wM=, three U+00FB are +wD7APsA.
    EXPECT_EQ(toServerPath(L"\u03FF"), L"~wM%3D");
    EXPECT_EQ(toServerPath(L"\u00FB\u00FB\u00FB"), L"%2BwD7APsA");
}

TEST(VirtualPath, ServerPathFoldsLatinCaseOnly) {
    EXPECT_EQ(toServerPath(L"DATA\\MODELS.PCK"), toServerPath(L"data/models.pck"));
    EXPECT_NE(toServerPath(L"Папка"), toServerPath(L"папка"));
    EXPECT_THROW(toServerPath(L"../x"), LauncherError);
}

TEST(VirtualPath, LocalPathStaysBelowBase) {
    const std::filesystem::path base = std::filesystem::path("game") / "element";
    EXPECT_EQ(toLocalPath(base, L"data/models.pck"), base / "data" / "models.pck");
    EXPECT_EQ(toLocalPath(std::filesystem::path("game") / "x" / ".." / "element", L"a"), base / "a");
    EXPECT_EQ(platform::widePath(toLocalPath(base, L"Папка\\файл.txt").filename()), L"файл.txt");
    EXPECT_THROW(toLocalPath(base, L"..\\..\\evil"), LauncherError);
}

}  // namespace
