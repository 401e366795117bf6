/*
 * Pins the text conversions and small parsers that other code builds on: UTF-8, the two legacy
 * code pages, UTF-16 bytes, trimming, ASCII case and decimal numbers. Conversions are mostly run
 * in both directions, with expected bytes spelled out so that two matching mistakes cannot cancel
 * out. Malformed input is tried as well, to fix what is refused and what is replaced.
 */
#include <gtest/gtest.h>

#include "core/bytes.h"
#include "core/text.h"
#include "platform/text.h"

namespace {

// Takes int so that bytes above 0x7F can be listed without a narrowing error where char is signed.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (const int b : list) s.push_back(static_cast<char>(b));
    return s;
}

// Strict mode refuses the whole input; lenient mode succeeds, keeps the good text before the
// damage and marks the damage with U+FFFD. ED A0 80 would decode to U+D800, and F4 90 80 80 to
// U+110000, one past the last code point.
TEST(Utf8, StrictRejectsMalformedSequences) {
    const std::string bad[] = {
        bytes({0xC0, 0xAF}),              // overlong "/"
        bytes({0xED, 0xA0, 0x80}),        // encoded surrogate
        bytes({0xE2, 0x82}),              // truncated
        bytes({0xF4, 0x90, 0x80, 0x80}),  // above U+10FFFF
        bytes({0x80}),                    // lone continuation
        bytes({0xFF}),
    };
    for (const auto& input : bad) {
        std::wstring out;
        EXPECT_FALSE(platform::utf8ToWide("ok" + input, out, true)) << "input byte " << int(uint8_t(input[0]));
        EXPECT_TRUE(platform::utf8ToWide("ok" + input, out, false));
        EXPECT_EQ(out.substr(0, 2), L"ok");
        EXPECT_NE(out.find(L'\xFFFD'), std::wstring::npos);
    }
}

TEST(Utf8, RoundTripsCyrillicAndAstralText) {
    const std::wstring text = L"Сервер Ё ё \u00E9 \u4E2D";
    std::string narrow;
    ASSERT_TRUE(platform::wideToUtf8(text, narrow));
    EXPECT_EQ(narrow.substr(0, 4), bytes({0xD0, 0xA1, 0xD0, 0xB5}));
    std::wstring back;
    ASSERT_TRUE(platform::utf8ToWide(narrow, back, true));
    EXPECT_EQ(back, text);

    const std::string emoji = bytes({0xF0, 0x9F, 0x98, 0x80});
    ASSERT_TRUE(platform::utf8ToWide(emoji, back, true));
    // Compared as UTF-16 because wchar_t may hold this character as one unit or as a surrogate
    // pair, depending on the platform.
    EXPECT_EQ(toUtf16(back), std::u16string(u"\U0001F600"));
    EXPECT_EQ(toUtf8(back), emoji);
}

// Two bytes per Chinese character and one for ASCII, so five bytes become three characters.
TEST(CodePages, Cp936RoundTrip) {
    std::wstring wide;
    ASSERT_TRUE(platform::cp936ToWide(bytes({0xD6, 0xD0, 0xCE, 0xC4, 'a'}), wide));
    EXPECT_EQ(wide, L"\u4E2D\u6587a");
    std::string narrow;
    ASSERT_TRUE(platform::wideToCp936(wide, narrow));
    EXPECT_EQ(narrow, bytes({0xD6, 0xD0, 0xCE, 0xC4, 'a'}));
}

// The letters from C0 up follow Unicode order: D1 is 0x11 past C0, giving U+0421. A8, B8 and B9
// lie outside that run and need entries of their own.
TEST(CodePages, AnsiIsWindows1251) {
    std::wstring wide;
    ASSERT_TRUE(platform::ansiToWide(bytes({0xD1, 0xE5, 0xF0, 0xE2, 0xE5, 0xF0, 0xA8, 0xB8, 0xB9}), wide));
    EXPECT_EQ(wide, L"СерверЁё№");
    std::string back;
    ASSERT_TRUE(platform::wideToAnsi(wide, back));
    EXPECT_EQ(back, bytes({0xD1, 0xE5, 0xF0, 0xE2, 0xE5, 0xF0, 0xA8, 0xB8, 0xB9}));
}

// Blanks inside the text stay. Non-ASCII letters keep their case in both directions.
TEST(Text, TrimUsesUnicodeSpacesAndCaseIsAsciiOnly) {
    EXPECT_EQ(trimWide(L"\u3000\u00A0 \t a b \r\n\u2003"), L"a b");
    EXPECT_EQ(trimWide(L"\uFEFFa"), L"\uFEFFa");  // the BOM is not white space
    EXPECT_EQ(trimWide(L" \t "), L"");
    EXPECT_EQ(asciiLower(L"ABCxyzЖЁ"), L"abcxyzЖЁ");
    EXPECT_EQ(asciiUpper(L"abcЖё"), L"ABCЖё");
}

// The low byte comes first: U+0416 gives 16 04. U+1F600 is split into D83D and DE00, each stored
// the same way.
TEST(Text, Utf16LittleEndianBytes) {
    EXPECT_EQ(toUtf16LeBytes(L"aЖ"), (Bytes{0x61, 0x00, 0x16, 0x04}));
    EXPECT_EQ(toUtf16LeBytes(fromUtf16(u"\U0001F600")), (Bytes{0x3D, 0xD8, 0x00, 0xDE}));
    EXPECT_EQ(fromUtf16(toUtf16(L"Сервер")), L"Сервер");
}

// Blanks may lead but not follow, and digits must be ASCII. On failure the output value is not
// checked, so callers should rely on the returned flag.
TEST(Text, ParseDecimalInt32) {
    struct Case {
        const wchar_t* text;
        bool ok;
        std::int32_t value;
    };
    const Case cases[] = {
        {L"15", true, 15},          {L"  -3", true, -3},        {L"+7", true, 7},
        {L"2147483647", true, 2147483647}, {L"-2147483648", true, INT32_MIN},
        {L"2147483648", false, 0},  {L"-2147483649", false, 0}, {L"99999999999999999999", false, 0},
        {L"15abc", false, 0},       {L"", false, 0},            {L"-", false, 0},
        {L"1 ", false, 0},          {L"0x10", false, 0},        {L"١٢", false, 0},
    };
    for (const auto& c : cases) {
        std::int32_t value = 12345;
        EXPECT_EQ(parseDecimalInt32(c.text, value), c.ok) << toUtf8(c.text);
        if (c.ok) {
            EXPECT_EQ(value, c.value) << toUtf8(c.text);
        }
    }
}

}  // namespace
