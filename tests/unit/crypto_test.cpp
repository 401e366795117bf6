/*
 * Checks the platform's SHA-256 and ECDSA P-256 calls against fixed vectors, altered inputs and
 * freshly generated keys. The hex constants are decoded by fromHex during static initialisation
 * and shared by the P-256 tests: one digest, two public keys, a signature under each, and the
 * secret of the first. Hashing goes through sha256Of, which takes one context from update to
 * finish, except where a test must control the pieces or the context itself. A signature that does
 * not match is reported by a false return, while failed signing and hashing raise, and errorOf
 * turns what was raised into text to compare.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto.h"
#include "platform/error.h"
#include "support/error_of.h"

namespace {

using platform::P256KeyPair;
using platform::P256PublicKey;
using platform::P256Signature;
using platform::Sha256Digest;

// Two digits make one byte, so "7c" gives 0x7C. The constants below are built before main, where a
// throw ends the program, so a constant of the wrong length stops the run before any test starts.
template <std::size_t N>
std::array<std::uint8_t, N> fromHex(const std::string& hex) {
    std::array<std::uint8_t, N> out{};
    if (hex.size() != 2 * N) throw std::invalid_argument("hex of the wrong length: " + hex);
    for (std::size_t i = 0; i < N; ++i)
        out[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return out;
}

std::string toHex(const Sha256Digest& digest) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : digest) {
        // High nibble first: 0xBA gives 'b', then 'a'.
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

Sha256Digest sha256Of(const std::string& text) {
    platform::Sha256Context ctx;
    platform::sha256Update(ctx, text.data(), text.size());
    return platform::sha256Finish(ctx);
}

// The lengths are 0, 3 and 56 bytes. With 56 bytes, the padding byte and the 8-byte length no
// longer fit in the 64-byte block (56 + 9 = 65), so the padding spills into a second one.
TEST(Sha256, StandardVectors) {
    const std::pair<std::string, const char*> vectors[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& [input, digest] : vectors) EXPECT_EQ(toHex(sha256Of(input)), digest) << '"' << input << '"';
}

TEST(Sha256, MillionAsInUnevenPieces) {
    const std::string a(1000000, 'a');
    // Pieces that straddle the 64-byte blocks in every way, empty ones too.
    const std::size_t pieces[] = {0, 1, 63, 64, 65, 7, 0, 128, 1000, 3};
    platform::Sha256Context ctx;
    std::size_t done = 0;
    // i advances even when a piece is empty, so the zeros in the list cannot stall the loop. One
    // round of pieces is 1331 bytes; after 751 rounds 419 bytes remain, and std::min cuts the last
    // piece from 1000 to 91.
    for (std::size_t i = 0; done < a.size(); ++i) {
        const std::size_t n = std::min(pieces[i % std::size(pieces)], a.size() - done);
        platform::sha256Update(ctx, a.data() + done, n);
        done += n;
    }
    EXPECT_EQ(toHex(platform::sha256Finish(ctx)), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// A move hands the hash state over whole. The emptied context must raise on both calls, and those
// failures must not disturb the new owner, which still gives the digest of "abc".
TEST(Sha256, MovedFromContextRaises) {
    platform::Sha256Context from;
    platform::Sha256Context to(std::move(from));
    EXPECT_EQ(errorOf([&] { platform::sha256Update(from, "a", 1); }), "BCryptHashData failed");
    EXPECT_EQ(errorOf([&] { platform::sha256Finish(from); }), "BCryptFinishHash failed");
    platform::sha256Update(to, "abc", 3);
    EXPECT_EQ(toHex(platform::sha256Finish(to)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Made once with the openssl command-line tool: two keys, each signing
// sha256("Vornela launcher manifest"). The first key's signature has an s
// with a leading zero byte, which a DER conversion must pad back to 32.
const std::string kMessage = "Vornela launcher manifest";
const auto kDigest = fromHex<32>("7cec15abff6a0768b4d3af4372951d884f5ee3a437f67bb8f171b9498cc5f43d");
const auto kSecret = fromHex<32>("337304cb1b80fe55fe2e3f48806cf6a841ba87f886b6bd2552738fa2f23a865f");
// Public keys are X then Y and signatures are r then s, 32 bytes each, with no DER wrapping. The
// tests below rely on byte 32 being where the second half starts.
const auto kKey = fromHex<64>(
    "140d3e6493ce2001b2f86c3eac856dc7b90aa7d9226444c352f3dbe32ee1c15c"
    "6ff19c89faea49bc37b3587554448276b673182556503b85c70b8ef68d601026");
const auto kSignature = fromHex<64>(
    "fdca104892fb4828ec90ddf651b850ce64497f23e3a5c23973921d0cb8c5a464"
    "0024f522c9bc3ce1536d909c1f8b28a6f52fc6bb81394ac5086340fcc353454a");
const auto kOtherKey = fromHex<64>(
    "f9c14bbbf934ea22584ad16bc5283212c3a198591c6cd3612937866fafeb8857"
    "c3cb2e9867504b9219586059063198a84f14a47dbd83cfa5b8625e7c94646f14");
const auto kOtherSignature = fromHex<64>(
    "2c3fb410e762a8e82d2f87bf2e0ccb20bc59a1fd062e731347b8d0355aa048ee"
    "ccacef0a2c716ef58018c8583833e3b4fe73d23a28159f512ee51ba08f005652");
// The order n of the curve's base point.
const auto kOrder = fromHex<32>("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");

TEST(P256, KnownAnswersVerify) {
    // Asserted first: if the digest were wrong, the two failures after it would say nothing about
    // verification.
    ASSERT_EQ(sha256Of(kMessage), kDigest);
    EXPECT_TRUE(platform::p256Verify(kKey, kDigest, kSignature));
    EXPECT_TRUE(platform::p256Verify(kOtherKey, kDigest, kOtherSignature));
}

TEST(P256, AnythingChangedDoesNotVerify) {
    Sha256Digest digest = kDigest;
    // Flips the lowest bit of the last byte, 0x3D to 0x3C.
    digest[31] ^= 1;
    EXPECT_FALSE(platform::p256Verify(kKey, digest, kSignature));

    // The first three offsets fall in r and the last three in s. Each change leaves both numbers
    // in range (byte 32 goes from 0x00 to 0x10), so the refusal has to come from the arithmetic
    // and not from a range check.
    for (std::size_t at : {0u, 1u, 31u, 32u, 33u, 63u}) {
        P256Signature changed = kSignature;
        changed[at] ^= 0x10;
        EXPECT_FALSE(platform::p256Verify(kKey, kDigest, changed)) << "byte " << at;
    }

    // Each key's signature under the other key.
    EXPECT_FALSE(platform::p256Verify(kOtherKey, kDigest, kSignature));
    EXPECT_FALSE(platform::p256Verify(kKey, kDigest, kOtherSignature));
}

// Both r and s must lie between 1 and n - 1, so zero and n are the nearest values outside on
// either side. The answer must be a plain false, not an exception.
TEST(P256, MalformedSignaturesDoNotVerify) {
    struct Case {
        const char* what;
        std::array<std::uint8_t, 32> r, s;
    };
    std::array<std::uint8_t, 32> r{}, s{}, zero{};
    std::copy(kSignature.begin(), kSignature.begin() + 32, r.begin());
    std::copy(kSignature.begin() + 32, kSignature.end(), s.begin());
    // Except where both are zero, the other half is genuine, so only the named half can cause the
    // refusal.
    const Case cases[] = {
        {"r zero", zero, s},
        {"s zero", r, zero},
        {"both zero", zero, zero},
        {"r the order", kOrder, s},
        {"s the order", r, kOrder},
    };
    for (const Case& c : cases) {
        P256Signature signature{};
        std::copy(c.r.begin(), c.r.end(), signature.begin());
        std::copy(c.s.begin(), c.s.end(), signature.begin() + 32);
        EXPECT_FALSE(platform::p256Verify(kKey, kDigest, signature)) << c.what;
    }
}

TEST(P256, KeysOffTheCurveDoNotVerify) {
    // X of the signing key with another Y: a verifier that took the point
    // from X alone would accept the genuine signature.
    P256PublicKey otherY = kKey;
    // For one X the curve has just two Y values, Y and p - Y, so turning the last byte from 0x26
    // into 0x27 takes the point off the curve.
    otherY[63] ^= 1;
    P256PublicKey zero{};
    P256PublicKey ones;
    ones.fill(0xFF);  // both coordinates above the field's prime
    for (const P256PublicKey& key : {otherY, zero, ones})
        EXPECT_FALSE(platform::p256Verify(key, kDigest, kSignature));
}

TEST(P256, SignsWithAKnownKey) {
    // ECDSA uses a fresh number for each signature, so the result is checked by verifying it and
    // not by comparing it with kSignature.
    const P256Signature signature = platform::p256Sign({kSecret, kKey}, kDigest);
    EXPECT_TRUE(platform::p256Verify(kKey, kDigest, signature));
    EXPECT_FALSE(platform::p256Verify(kOtherKey, kDigest, signature));
}

TEST(P256, GeneratedKeysSignAndVerify) {
    const P256KeyPair first = platform::p256Generate();
    const P256KeyPair second = platform::p256Generate();
    // A generator that returned one fixed pair would still sign and verify, so the two pairs are
    // compared as well.
    EXPECT_NE(first.secret, second.secret);
    EXPECT_NE(first.publicKey, second.publicKey);

    const P256Signature signature = platform::p256Sign(first, kDigest);
    EXPECT_TRUE(platform::p256Verify(first.publicKey, kDigest, signature));
    EXPECT_FALSE(platform::p256Verify(second.publicKey, kDigest, signature));
    Sha256Digest digest = kDigest;
    digest[0] ^= 0x80;
    EXPECT_FALSE(platform::p256Verify(first.publicKey, digest, signature));
}

TEST(P256, SecretOfAnotherKeyIsRefused) {
    // A signature made anyway would be for a public key nobody holds. Both
    // halves are genuine keys, so only their pairing is wrong.
    EXPECT_EQ(errorOf([] { platform::p256Sign({kSecret, kOtherKey}, kDigest); }), "BCryptSignHash failed");
    // Zero is outside the range 1 to n - 1 of a valid secret, and has to fail in signing just as a
    // mismatched pair does.
    platform::P256SecretKey zero{};
    EXPECT_EQ(errorOf([&] { platform::p256Sign({zero, kKey}, kDigest); }), "BCryptSignHash failed");
}

TEST(P256, ThreadsVerifyAndHashAtOnce) {
    // The providers open lazily; the first uses may come from several threads.
    std::vector<std::thread> threads;
    // Each thread writes only its own element, so the counters need no lock; they are read after
    // the joins.
    std::vector<int> good(8, 0);
    for (std::size_t t = 0; t < good.size(); ++t)
        threads.emplace_back([&good, t] {
            for (int i = 0; i < 20; ++i)
                if (sha256Of(kMessage) == kDigest && platform::p256Verify(kKey, kDigest, kSignature)) ++good[t];
        });
    for (auto& th : threads) th.join();
    for (int n : good) EXPECT_EQ(n, 20);
}

}  // namespace
