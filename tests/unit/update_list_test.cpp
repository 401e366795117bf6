/*
 * Checks how a published update list becomes path and digest entries. The input goes through three
 * stages, each with its own errors: zlib decoding, UTF-16 decoding, then line parsing. The helpers
 * build that input in reverse, from text to UTF-16 bytes to a compressed stream, and flatten the
 * result for comparison. A faulty digest costs one line, while a forbidden path fails the whole
 * list.
 */
#include <gtest/gtest.h>

#include "core/error.h"
#include "core/text.h"
#include "core/update_list.h"
#include "core/zlib.h"
#include "support/error_of.h"

namespace {

// Upper case, the form in which digests are stored, so results can be compared with it directly.
const std::wstring kDigest = L"0123456789ABCDEF0123456789ABCDEF";

Bytes utf16Le(const std::wstring& text, bool bom) {
    Bytes bytes = bom ? Bytes{0xFF, 0xFE} : Bytes{};
    const Bytes body = toUtf16LeBytes(text);
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

UpdateList parse(const std::wstring& text, bool bom = false) { return parseUpdateList(deflateZlib(utf16Le(text, bom))); }

std::string parseError(const std::wstring& text) {
    return errorOf([&] { parseUpdateList(deflateZlib(utf16Le(text, false))); });
}

// Joins the entries in list order, so one comparison covers their number, order, paths and
// digests.
std::string describe(const UpdateList& list) {
    std::string s;
    for (const auto& e : list) s += toUtf8(e.path) + "=" + toUtf8(e.md5) + ";";
    return s;
}

TEST(UpdateList, LineEndsAndByteOrderMarkDoNotChangeTheEntries) {
    // A Cyrillic folder and a character outside the BMP check that the text
    // is decoded as UTF-16 (a surrogate pair) and not byte by byte.
    const std::wstring lines[] = {L"data/models.pck=" + kDigest, L"Папка\\\U0001F600.txt = " + kDigest,
                                  L"x64/elementclient_64.exe=" + kDigest};
    const std::wstring crlf = lines[0] + L"\r\n" + lines[1] + L"\r\n" + lines[2] + L"\r\n";
    const std::wstring lf = lines[0] + L"\n" + lines[1] + L"\n" + lines[2];
    // The run of CR, CRLF and LF makes empty lines, which must add no entries. The last line here
    // has no line end and still counts.
    const std::wstring cr = lines[0] + L"\r" + lines[1] + L"\r\r\n\n" + lines[2];

    // Parsed with the mark: if it were left in, the first path would begin with U+FEFF and the
    // check below would fail.
    const UpdateList expected = parse(crlf, true);
    ASSERT_EQ(expected.size(), 3u);
    EXPECT_EQ(expected[0].path, L"data\\models.pck");
    EXPECT_EQ(expected[1].path, L"Папка\\\U0001F600.txt");
    EXPECT_EQ(expected[2].path, L"x64\\elementclient_64.exe");
    EXPECT_EQ(describe(parse(lf, false)), describe(expected));
    EXPECT_EQ(describe(parse(cr, true)), describe(expected));
}

// Blanks around the digest are trimmed and hex letters are raised to upper case. The rows with an
// inner blank, a g and a Cyrillic letter are 32 characters long, so length alone cannot reject
// them.
TEST(UpdateList, DigestMustBe32HexCharacters) {
    struct Case {
        const wchar_t* digest;
        const wchar_t* stored;  // null: the line is dropped
    };
    const Case cases[] = {
        {L"0123456789abcdef0123456789abcdef", L"0123456789ABCDEF0123456789ABCDEF"},
        {L"  d41d8cd98f00b204e9800998ecf8427e\t", L"D41D8CD98F00B204E9800998ECF8427E"},
        {L"0123456789abcdef0123456789abcde", nullptr},    // 31
        {L"0123456789abcdef0123456789abcdef0", nullptr},  // 33
        {L"0123456789abcdef0123456789abcdeg", nullptr},
        {L"0123456789abcdef 123456789abcdef", nullptr},
        {L"0123456789ABCDEF0123456789ABCDE\u0424", nullptr},  // a non-ASCII letter
        {L"", nullptr},
    };
    for (const auto& c : cases) {
        // The good second line shows that dropping a bad one does not end the parsing.
        const UpdateList list = parse(std::wstring(L"a.txt=") + c.digest + L"\nb.txt=" + kDigest);
        const std::string text = toUtf8(c.digest);
        if (c.stored == nullptr) {
            EXPECT_EQ(describe(list), "b.txt=" + toUtf8(kDigest) + ";") << text;
        } else {
            ASSERT_EQ(list.size(), 2u) << text;
            EXPECT_EQ(list[0].md5, c.stored) << text;
        }
    }
}

TEST(UpdateList, LinesWithoutPathOrEqualsAreSkipped) {
    // The last digest text is c.txt= plus 32 characters, 38 in all, so it fails on length. Lines
    // whose path is empty after trimming are skipped before any path check could raise an error.
    const UpdateList list = parse(L"\n   \n=" + kDigest + L"\n  \t= " + kDigest + L"\nno equals sign\n" +
                                  L"[section]\n  data/a.txt  =  " + kDigest + L"  \nb.txt=c.txt=" + kDigest);
    // Only the part after the first "=" is the digest, so the last line is dropped.
    EXPECT_EQ(describe(list), "data\\a.txt=" + toUtf8(kDigest) + ";");
    EXPECT_TRUE(parse(L"").empty());
    EXPECT_TRUE(parse(L"\uFEFF", false).empty());
}

// The bad line stands between good ones, so neither its position nor the valid entries around it
// may rescue the list. Windows ignores a trailing dot, so data. and data would name the same
// folder, and it reserves con even with an extension.
TEST(UpdateList, OneUnacceptablePathFailsTheWholeList) {
    struct Case {
        const wchar_t* path;
        const char* error;
    };
    const Case cases[] = {
        {L"data/../x", "unsafe virtual path component"},
        {L"/data/a.txt", "absolute/UNC virtual path is forbidden"},
        {L"C:/Windows/a.dll", "drive/ADS virtual path is forbidden"},
        {L"data/con.txt", "reserved Windows device name in virtual path"},
        {L"data./a", "ambiguous Windows path component"},
        {L"a|b", "invalid character in virtual path"},
    };
    for (const auto& c : cases) {
        const std::wstring good = L"data/models.pck=" + kDigest + L"\n";
        EXPECT_EQ(parseError(good + c.path + L"=" + kDigest + L"\n" + good), c.error) << toUtf8(c.path);
        // The path is judged before the digest: a bad digest does not hide it.
        EXPECT_EQ(parseError(good + c.path + L"=nothex"), c.error) << toUtf8(c.path);
    }
}

// Nothing is merged, even for the same path with another digest or another case; code that uses
// the list has to decide which entry counts.
TEST(UpdateList, DuplicatesStayInListOrder) {
    const std::wstring other = L"FEDCBA9876543210FEDCBA9876543210";
    const UpdateList list = parse(L"a.txt=" + kDigest + L"\nb.txt=" + kDigest + L"\nA.TXT=" + other);
    EXPECT_EQ(describe(list), "a.txt=" + toUtf8(kDigest) + ";b.txt=" + toUtf8(kDigest) + ";A.TXT=" +
                                  toUtf8(other) + ";");
    const UpdateList same = parse(L"a.txt=" + kDigest + L"\na.txt=" + other);
    ASSERT_EQ(same.size(), 2u);
    EXPECT_EQ(same[1].md5, other);
}

TEST(UpdateList, BodyMustBeAZlibStreamOfWholeUtf16) {
    const std::wstring text = L"x/a.txt=" + kDigest;
    Bytes odd = utf16Le(text, false);
    // One extra byte still compresses well, so the error comes from the UTF-16 stage.
    odd.push_back('\n');
    EXPECT_EQ(errorOf([&] { parseUpdateList(deflateZlib(odd)); }), "UTF-16 list has odd byte count");
    // A list published without compression is refused by the decoder.
    EXPECT_EQ(errorOf([&] { parseUpdateList(utf16Le(text, true)); }), "unsupported zlib compression method");
    // The path starts with x on purpose: 0x78 is a valid first zlib byte, so the method check
    // passes. The header 0x7800 is 30720, which leaves 30 when divided by 31 instead of 0. With
    // the mark in front, the first byte FF already names an unknown method.
    EXPECT_EQ(errorOf([&] { parseUpdateList(utf16Le(text, false)); }), "invalid zlib header checksum");
    EXPECT_EQ(errorOf([] { parseUpdateList(Bytes{}); }), "zlib stream too short");
}

TEST(UpdateList, DecodedSizeIsLimitedTo64MiB) {
    // Spaces: a line that trims to nothing, so only the size matters.
    const auto spaces = [](std::size_t bytes) {
        Bytes b(bytes);
        // Every second byte stays zero, which makes each pair a UTF-16 space.
        for (std::size_t i = 0; i < bytes; i += 2) b[i] = ' ';
        return deflateZlib(b);
    };
    // Exactly 64 MiB is accepted. The next size adds 2 bytes and not 1, to keep the count even and
    // leave the limit as the sole reason for failure.
    EXPECT_TRUE(parseUpdateList(spaces(67108864)).empty());
    EXPECT_EQ(errorOf([&] { parseUpdateList(spaces(67108866)); }), "zlib output limit exceeded");
}

}  // namespace
