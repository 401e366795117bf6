/*
 * Pins the text of a signed release and what follows from it, from parsing to the check of a
 * received body. Formatting and parsing are tested as inverses with one accepted spelling, for
 * releases, times, keys and signatures alike. The verdict cases then sign such a text and vary the
 * key, the clock or the bytes one at a time. The body cases feed pieces through a guard that
 * compares them with the signed size and hash. Refusals that throw are compared by their full
 * message through errorOf, which yields "no error" when nothing was thrown.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/release.h"
#include "core/text.h"
#include "support/error_of.h"
#include "support/release_fixture.h"

namespace {

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Expected digests come from the same platform code as the tested ones, so a fault there could
// cancel out; the literal digests in the round trip below tie it to fixed values.
platform::Sha256Digest sha256(const std::string& text) {
    platform::Sha256Context ctx;
    platform::sha256Update(ctx, text.data(), text.size());
    return platform::sha256Finish(ctx);
}

// The files are listed out of order on purpose, and one is empty, so the formatter has to sort
// them and write a size of 0.
SignedRelease sampleRelease() {
    SignedRelease release;
    release.clientVersion = 3;
    release.launcherVersion = 12;
    release.expires = 1800000000;
    release.files[L"version.ini"] = {11, sha256("Version=3\r\n")};
    release.files[L"element/YwBvAG4AZgBpAGcAcwA=/cwBrAGkAbABsAC4AdAB4AHQA"] = {0, sha256("")};
    release.files[L"update1.list"] = {3, sha256("abc")};
    release.files[L"Launcher.exe"] = {1, sha256("M")};
    return release;
}

// The text a mirror serves is the format players' launchers read: any change
// to it is a change to what every published release means.
TEST(SignedRelease, WritesTheDocumentedTextAndReadsItBack) {
    const std::string text = formatRelease(sampleRelease());
    // Paths sort by character code, so Launcher.exe comes before element/ because capital L is
    // 0x4C and small e is 0x65. The expiry 1800000000 is 08:00 UTC on 15 January 2027.
    EXPECT_EQ(text,
              "vornela-release 1\n"
              "client 3\n"
              "launcher 12\n"
              "expires 2027-01-15T08:00:00Z\n"
              "file 1 08f271887ce94707da822d5263bae19d5519cb3614e0daedc4c7ce5dab7473f1 Launcher.exe\n"
              "file 0 e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855 "
              "element/YwBvAG4AZgBpAGcAcwA=/cwBrAGkAbABsAC4AdAB4AHQA\n"
              "file 3 ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad update1.list\n"
              "file 11 abeffbead86bf89942aa44fd18fd3a0e49095558e04b263b42be767a3bae4257 version.ini\n");

    const SignedRelease back = parseRelease(text);
    EXPECT_EQ(back.clientVersion, 3);
    EXPECT_EQ(back.launcherVersion, 12);
    EXPECT_EQ(back.expires, std::optional<std::int64_t>(1800000000));
    ASSERT_EQ(back.files.size(), 4u);
    const SignedFile* ini = back.find(L"version.ini");
    ASSERT_NE(ini, nullptr);
    EXPECT_EQ(ini->size, 11u);
    EXPECT_EQ(ini->sha256, sha256("Version=3\r\n"));
    EXPECT_EQ(back.find(L"VERSION.INI"), nullptr) << "paths compare exactly";
    // Writing the parsed release again must give the same bytes, since a signature covers the text
    // and not the fields.
    EXPECT_EQ(formatRelease(back), text);
}

TEST(SignedRelease, RefusesEveryOtherText) {
    const std::string head = "vornela-release 1\nclient 3\nlauncher 1\n";
    const std::string hash(64, 'a');
    const struct {
        std::string text, error;
    } cases[] = {
        {"", "signed release, line 1: empty"},
        {"vornela-release 2\nclient 1\nlauncher 1\n", "signed release, line 1: not \"vornela-release 1\""},
        {"vornela-release 1\r\nclient 1\nlauncher 1\n", "signed release, line 1: not \"vornela-release 1\""},
        {"vornela-release 1\nclient 1\n", "signed release, line 2: no client or launcher version"},
        {"vornela-release 1\nclient 1\nlauncher 1", "signed release, line 3: no line end"},
        {"vornela-release 1\nclient -1\nlauncher 1\n", "signed release, line 2: not a version number"},
        {"vornela-release 1\nclient 03\nlauncher 1\n", "signed release, line 2: not a version number"},
        {"vornela-release 1\nclient 2147483648\nlauncher 1\n", "signed release, line 2: not a version number"},
        {"vornela-release 1\nclient 1\nclient 2\nlauncher 1\n", "signed release, line 3: client out of place"},
        {"vornela-release 1\nfile 1 " + hash + " a\nclient 1\nlauncher 1\n",
         "signed release, line 2: file before the versions"},
        {head + "expires 2027-02-30T00:00:00Z\n", "signed release, line 4: not a time as 2027-01-17T12:00:00Z"},
        {head + "file 1 " + hash + " b\nexpires 2027-01-01T00:00:00Z\n", "signed release, line 5: expires out of place"},
        {head + "file 1 " + std::string(64, 'A') + " a\n", "signed release, line 4: not \"file <size> <sha256> <path>\""},
        {head + "file 1 " + hash + "\n", "signed release, line 4: not \"file <size> <sha256> <path>\""},
        {head + "file x " + hash + " a\n", "signed release, line 4: not \"file <size> <sha256> <path>\""},
        {head + "file 1 " + hash + " \n", "signed release, line 4: no path"},
        {head + "file 1 " + hash + " a\r\n", "signed release, line 4: no path"},
        {head + "file 1 " + hash + " b\nfile 1 " + hash + " a\n", "signed release, line 5: paths out of order or repeated"},
        {head + "file 1 " + hash + " a\nfile 1 " + hash + " a\n", "signed release, line 5: paths out of order or repeated"},
        {head + "comment hello\n", "signed release, line 4: unknown line"},
    };
    for (const auto& c : cases) EXPECT_EQ(errorOf([&] { parseRelease(c.text); }), c.error) << c.text;

    // A path may hold spaces and any letters: it runs to the end of the line.
    const SignedRelease spaced = parseRelease(head + "file 2 " + hash + " element/a b  c\n");
    // Both spaces between b and c must survive: a parser that split on runs of blanks would lose
    // one, and the signed path would no longer match.
    EXPECT_NE(spaced.find(L"element/a b  c"), nullptr);
}

TEST(SignedRelease, UtcTimesHaveOneSpelling) {
    // The edges are the epoch itself, the leap day of 2000 (a century year that divides by 400),
    // the last second of a year and the last second that four year digits can write.
    const struct {
        std::int64_t seconds;
        const char* text;
    } times[] = {{0, "1970-01-01T00:00:00Z"},
                 {951782400, "2000-02-29T00:00:00Z"},
                 {1798761599, "2026-12-31T23:59:59Z"},
                 {253402300799, "9999-12-31T23:59:59Z"}};
    for (const auto& t : times) {
        EXPECT_EQ(formatUtcTime(t.seconds), t.text);
        EXPECT_EQ(parseUtcTime(t.text), std::optional<std::int64_t>(t.seconds)) << t.text;
    }
    // Each text has one flaw: a space for the T, no Z, hour 24, month 13, 29 February in a common
    // year, a time before the epoch, a one-digit month, and a sign in the year. The last has the
    // right length, so a number parser that accepts signs would let it through.
    for (const char* bad : {"2026-12-31 23:59:59Z", "2026-12-31T23:59:59", "2026-12-31T24:00:00Z",
                            "2026-13-01T00:00:00Z", "2027-02-29T00:00:00Z", "1969-12-31T23:59:59Z",
                            "2026-1-31T23:59:59Z", "+026-12-31T23:59:59Z"})
        EXPECT_FALSE(parseUtcTime(bad)) << bad;
}

TEST(SignedRelease, KeyAndSignatureFilesParseOnlyInTheirForm) {
    const platform::P256KeyPair a = releaseTestKey('a');
    const std::string publicText = formatPublicKey(a.publicKey);
    EXPECT_EQ(parsePublicKey(publicText), std::optional<platform::P256PublicKey>(a.publicKey));
    // The last character is swapped for CR LF, so a file saved with Windows line ends still
    // parses, while a second line end does not.
    EXPECT_TRUE(parsePublicKey(publicText.substr(0, publicText.size() - 1) + "\r\n"));
    EXPECT_FALSE(parsePublicKey(publicText + "\n"));
    std::string upper = publicText;
    // The first 25 characters stay untouched, so the refusal can come only from the letter case of
    // the rest. The cast to unsigned char is needed because toupper is undefined for negative
    // values.
    for (std::size_t i = 25; i < upper.size(); ++i)
        upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
    EXPECT_FALSE(parsePublicKey(upper)) << "one spelling only";
    EXPECT_FALSE(parsePublicKey(formatSecretKey(a))) << "a secret key is no public key";
    EXPECT_FALSE(parseSecretKey(publicText));
    // The secret key file must give back both halves of the pair, the public key included.
    const std::optional<platform::P256KeyPair> back = parseSecretKey(formatSecretKey(a));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->secret, a.secret);
    EXPECT_EQ(back->publicKey, a.publicKey);

    platform::P256Signature signature{};
    // These bytes were never produced by signing. Parsing judges only the form; whether a
    // signature holds is decided in verifyRelease.
    signature[0] = 0xAB;
    const std::string line = formatReleaseSignature(a.publicKey, signature);
    // 18 is the length of the algorithm name with its space, and 17 that of a 16-character key id
    // with its space.
    EXPECT_EQ(line.substr(0, 18 + 17), "ecdsa-p256-sha256 " + releaseKeyId(a.publicKey) + " ");
    EXPECT_EQ(parseReleaseSignature(line), std::optional<platform::P256Signature>(signature));
    // substr(17) begins at the space after the algorithm name, so nothing but that name differs.
    EXPECT_FALSE(parseReleaseSignature("ecdsa-p256-sha512" + line.substr(17)));
    // Two characters come off and a line end goes back on, which leaves the line one character
    // short.
    EXPECT_FALSE(parseReleaseSignature(line.substr(0, line.size() - 2) + "\n"));
    EXPECT_FALSE(parseReleaseSignature(""));
}

// What a launcher concludes from the two files a mirror served.
TEST(SignedRelease, OnlyAReleaseABuiltInKeySignedIsTrustedUntilItExpires) {
    const platform::P256KeyPair a = releaseTestKey('a'), b = releaseTestKey('b');
    SignedRelease release = sampleRelease();
    // The expiry serves as the current time below: a release is still trusted in that very second
    // and expired one second later.
    const std::int64_t expires = *release.expires;
    const std::string text = formatRelease(release);
    const std::string byA = releaseSignatureOf(text, a);

    SignedRelease out;
    EXPECT_EQ(verifyRelease(bytesOf(text), bytesOf(byA), {a.publicKey}, expires, out), ReleaseVerdict::Trusted);
    EXPECT_EQ(out.clientVersion, 3);
    // Either key of a launcher that knows both: a rotation.
    EXPECT_EQ(verifyRelease(bytesOf(text), bytesOf(releaseSignatureOf(text, b)), {a.publicKey, b.publicKey},
                            expires, out),
              ReleaseVerdict::Trusted);

    EXPECT_EQ(verifyRelease(bytesOf(text), bytesOf(byA), {a.publicKey}, expires + 1, out), ReleaseVerdict::Expired);
    // With the clock at 0 the release cannot have expired, so this verdict and the ones after it
    // rest on the key and signature alone.
    EXPECT_EQ(verifyRelease(bytesOf(text), bytesOf(byA), {b.publicKey}, 0, out), ReleaseVerdict::Unsigned);
    // An empty key list matches no signature, so nothing is trusted by default.
    EXPECT_EQ(verifyRelease(bytesOf(text), bytesOf(byA), {}, 0, out), ReleaseVerdict::Unsigned);
    std::string changed = text;
    // "Client 3" would not even parse, yet the verdict is Unsigned and no parse error is thrown:
    // the signature is checked before the text is read.
    changed[changed.find("client 3")] = 'C';
    EXPECT_EQ(verifyRelease(bytesOf(changed), bytesOf(byA), {a.publicKey}, 0, out), ReleaseVerdict::Unsigned);
    std::string tampered = text;
    // This text would parse without complaint, so only the signature can reveal the change.
    tampered.replace(tampered.find("client 3"), 8, "client 4");
    EXPECT_EQ(verifyRelease(bytesOf(tampered), bytesOf(byA), {a.publicKey}, 0, out), ReleaseVerdict::Unsigned);
    // A signature file that cannot be parsed counts as no signature and does not throw.
    EXPECT_EQ(verifyRelease(bytesOf(text), bytesOf("garbage"), {a.publicKey}, 0, out), ReleaseVerdict::Unsigned);

    // Signed, but not a release this launcher can read: no verdict to trust.
    const std::string unreadable = "vornela-release 2\n";
    EXPECT_EQ(errorOf([&] {
                  verifyRelease(bytesOf(unreadable), bytesOf(releaseSignatureOf(unreadable, a)), {a.publicKey}, 0, out);
              }),
              "signed release, line 1: not \"vornela-release 1\"");

    // Without an expires line the release has no end, so even the largest possible time leaves it
    // trusted.
    release.expires.reset();
    const std::string forever = formatRelease(release);
    EXPECT_EQ(verifyRelease(bytesOf(forever), bytesOf(releaseSignatureOf(forever, a)), {a.publicKey},
                            INT64_MAX, out),
              ReleaseVerdict::Trusted);
}

TEST(SignedBody, PassesOnlyTheBytesTheReleaseSigned) {
    SignedRelease release;
    release.files[L"element/p"] = {5, sha256("hello")};
    std::string passed;
    // Plays one download against a fresh check: the announced size if there is one, then the
    // pieces, then finish. The first throw ends the run, so later pieces are not fed and passed
    // keeps what got through until then.
    const auto run = [&](const std::vector<std::string>& pieces, std::optional<std::uint64_t> declared) {
        passed.clear();
        return errorOf([&] {
            SignedBody check(&release, L"element/p");
            BodySink inner;
            inner.piece = [&](const std::uint8_t* data, std::size_t size) {
                passed.append(reinterpret_cast<const char*>(data), size);
            };
            const BodySink sink = check.guard(inner);
            if (declared) sink.declared(*declared);
            for (const std::string& piece : pieces)
                sink.piece(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size());
            check.finish();
        });
    };
    EXPECT_EQ(run({"he", "llo"}, 5), "no error");
    EXPECT_EQ(passed, "hello");
    // After "hel" the count is 3, and "lo!" would make it 6 of 5. The whole piece is held back,
    // not trimmed to fit, and "more" is never fed.
    EXPECT_EQ(run({"hel", "lo!", "more"}, std::nullopt), "element/p: the body is longer than the 5 bytes of the signed release");
    EXPECT_EQ(passed, "hel") << "the piece that runs past the signed size never reaches the payload";
    // A wrong announced size is refused before any piece arrives, hence the empty payload.
    EXPECT_EQ(run({"hello"}, 6), "element/p: the server announces 6 bytes, the signed release 5");
    EXPECT_EQ(passed, "");
    // With no announced size, a short body can be noticed only in finish.
    EXPECT_EQ(run({"hell"}, std::nullopt), "element/p: 4 bytes came, the signed release has 5");
    // The length is right, so only the hash tells, and that is known in finish. Pieces are handed
    // on as they come, so a receiver must not use them before finish returns.
    EXPECT_EQ(run({"jello"}, 5), "element/p does not match the signed release (SHA-256)");

    // An unlisted path fails in the constructor, before any body is asked for.
    EXPECT_EQ(errorOf([&] { SignedBody(&release, L"element/q"); }), "element/q is not listed in the signed release");
    // No release, nothing to check: a build without keys.
    SignedBody unchecked(nullptr, L"anything");
    // Announcing 1 GiB and then giving one byte shows that neither size nor hash is compared when
    // the release is null.
    unchecked.declared(1u << 30);
    unchecked.piece(reinterpret_cast<const std::uint8_t*>("x"), 1);
    EXPECT_EQ(errorOf([&] { unchecked.finish(); }), "no error");
}

}  // namespace
