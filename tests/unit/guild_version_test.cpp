// The guild icon version file: body to text, and the number found in it.

#include <gtest/gtest.h>

#include <string>

#include "core/text.h"
#include "guild/guild_icons.h"
#include "support/temp_dir.h"

namespace {

Bytes utf16Le(const std::wstring& text, bool mark) {
    Bytes out = mark ? Bytes{0xFF, 0xFE} : Bytes{};
    const Bytes body = toUtf16LeBytes(text);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

TEST(GuildIconVersion, BodiesGiveTheirNumber) {
    const std::pair<Bytes, std::int32_t> cases[] = {
        {bytesOf("12"), 12},
        {bytesOf("  12 \r\n"), 12},
        {bytesOf("\xEF\xBB\xBF" "12"), 12},
        {bytesOf("\xEF\xBB\xBF  12\r\n"), 12},
        {utf16Le(L"12", true), 12},
        {utf16Le(L" \t12\r\n", true), 12},
        {Bytes{0xFF, 0xFE, '1', 0, '2', 0, '7'}, 12},  // an odd last byte is dropped
        {bytesOf("12 icons, built on Monday"), 12},
        {bytesOf("-3"), -3},
        {bytesOf("GuildIconsVersion=12"), 12},
        {bytesOf("[GuildIcons]\r\nComment=latest set\r\nGuildIconsVersion = 12\r\n"), 12},
        {bytesOf("Version=abc\nIconVersion=12"), 12},       // a key without a number is passed over
        {bytesOf("IconVersion=9\nGuildIconVer=12"), 12},    // GuildIconVer comes first
        {bytesOf("Version=7\r\nGuildIconVer=12"), 7},
        {bytesOf("version=5"), 5},                            // keys match exactly: found as bare digits
        {bytesOf("icons v12 (build 7)"), 12},
        {bytesOf("Версия иконок: 12"), 12},
        {bytesOf("\xC2\xE5\xF0\xF1\xE8\xFF 12"), 12},        // CP1251 text: U+FFFD, then 12
        {bytesOf("no digits here"), -1},
        {bytesOf(""), -1},
        {bytesOf("99999999999"), -1},                        // past the signed 32-bit range everywhere
        {bytesOf("v99999999999 and 5"), -1},                 // the first run of digits decides
    };
    for (const auto& [body, version] : cases) {
        SCOPED_TRACE(std::string(body.begin(), body.end()));
        EXPECT_EQ(parseIconVersion(iconVersionText(body)), version);
    }
}

TEST(GuildIconVersion, TextOfTheBody) {
    EXPECT_EQ(iconVersionText(utf16Le(L"Версия 12", true)), L"Версия 12");
    EXPECT_EQ(iconVersionText(bytesOf("\xEF\xBB\xBF" "12")), L"\xFEFF" L"12");
    EXPECT_EQ(iconVersionText(bytesOf("a\xFF" "b")), L"a\xFFFD" L"b");
    EXPECT_EQ(iconVersionText({}), L"");
    EXPECT_EQ(iconVersionText({0xFF, 0xFE}), L"");
}

}  // namespace
